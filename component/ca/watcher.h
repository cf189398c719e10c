// Watches a few files (through their folders, so replaced files are seen)
// and calls back once a changed file has been quiet for a while. One thread
// per watcher, stopped by the destructor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::ca {

class Watcher {
 public:
  // None when the watch cannot be set up (the caller works without reloads).
  static std::unique_ptr<Watcher> Start(std::vector<std::string> files, std::chrono::milliseconds quiet,
                                        std::function<void()> onChange);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  Watcher() = default;
  void Run();

  int inotify_ = -1;
  int stop_ = -1;
  std::chrono::milliseconds quiet_{100};
  std::vector<std::string> names_;  // base names of the watched files
  std::function<void()> on_change_;
  std::thread thread_;
};

}  // namespace nimbra::ca
