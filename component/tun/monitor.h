// Network and default-interface monitors over rtnetlink multicast (link,
// address and route groups of both families). One thread of its own waits on
// the netlink socket and an eventfd that Close raises; after each burst of
// messages the main table's default route is looked up again, and the
// callback runs (on that thread) when its interface changed.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/errors/error.h"

namespace nimbra::tun {

class DefaultInterfaceMonitor {
 public:
  // The callback gets the new default interface's name, empty when lost.
  using Callback = std::function<void(const std::string& name)>;
  DefaultInterfaceMonitor() = default;
  ~DefaultInterfaceMonitor() { Close(); }
  // `skip` is never taken as the default interface (the TUN device itself).
  Result<> Start(std::string skip, Callback cb);
  void Close();
  // The default interface now ("" when none).
  std::string DefaultInterface() const;

 private:
  void Run();
  void Update();

  std::string skip_;
  Callback cb_;
  mutable std::mutex mu_;
  std::string current_;
  int nl_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace nimbra::tun
