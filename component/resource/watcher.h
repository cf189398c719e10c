// Watches files through their folders (inotify) and reports a change of one
// of them once it has been quiet for the debounce time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/asio/asio.h"
#include "common/errors/error.h"

namespace nimbra::resource {

class FileWatcher {
 public:
  using OnChange = std::function<void(const std::string& path)>;
  // Calls `on_change` on `ex` for every quiet change of one of `paths`.
  static Result<std::shared_ptr<FileWatcher>> New(const Executor& ex, std::vector<std::string> paths,
                                                  OnChange on_change,
                                                  std::chrono::milliseconds debounce = std::chrono::milliseconds(100));
  ~FileWatcher();
  void Close();

  struct Impl;

 private:
  explicit FileWatcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace nimbra::resource
