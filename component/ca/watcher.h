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
  // May run inside the callback (the callback dropped the last owner): the
  // thread is then left to end by itself after the callback returns.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  struct State;
  Watcher() = default;
  static void Run(const std::shared_ptr<State>& s);

  std::shared_ptr<State> s_;  // shared with the thread, which may outlive this
  std::thread thread_;
};

}  // namespace nimbra::ca
