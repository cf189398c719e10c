/*
 * Tracks which interface holds the default route and reports changes through a callback. Start
 * subscribes a netlink socket to link, address and route changes, then runs a thread; each wakeup
 * leads to Update, which asks for the route afresh instead of reading the messages. Close wakes
 * the thread through an eventfd and joins it.
 */
#include "component/tun/monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "component/tun/netlink.h"
#include "component/tun/tun_io.h"

namespace nimbra::tun {

Result<> DefaultInterfaceMonitor::Start(std::string skip, Callback cb) {
  skip_ = std::move(skip);
  cb_ = std::move(cb);
  nl_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (nl_ < 0) return Fail(Error::FromErrno(errno, "netlink socket"));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(nl_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    auto e = Error::FromErrno(errno, "netlink bind");
    Close();
    return Fail(e);
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    auto e = Error::FromErrno(errno, "eventfd");
    Close();
    return Fail(e);
  }
  // The socket is already subscribed, so a change after this look is queued for the thread. The
  // callback may therefore first run on the caller's thread.
  Update();
  thread_ = std::thread([this] { Run(); });
  return Ok();
}

void DefaultInterfaceMonitor::Close() {
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
  }
  // Joined before the descriptors close, as the loop still uses them. The callback must not call
  // Close from that thread.
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) ::close(wake_);
  if (nl_ >= 0) ::close(nl_);
  wake_ = nl_ = -1;
}

std::string DefaultInterfaceMonitor::DefaultInterface() const {
  std::lock_guard lock(mu_);
  return current_;
}

void DefaultInterfaceMonitor::Update() {
  std::string name;
  // IPv4 wins; IPv6 is consulted only when it yields no usable interface.
  for (int family : {AF_INET, AF_INET6}) {
    auto idx = netlink::DefaultRouteInterface(family);
    if (!idx || *idx == 0) continue;
    char buf[IF_NAMESIZE] = {};
    if (!if_indextoname(static_cast<unsigned>(*idx), buf) || skip_ == buf) continue;
    name = buf;
    break;
  }
  {
    std::lock_guard lock(mu_);
    if (name == current_) return;
    current_ = name;
  }
  // Called without the lock, so the callback may use DefaultInterface. An empty name means none
  // was found.
  if (cb_) cb_(name);
}

void DefaultInterfaceMonitor::Run() {
  std::vector<char> buf(16384);
  PollLoop(nl_, wake_, [&] {
    // Drain the burst (an overrun shows as an error: look anyway), then look once.
    while (::recv(nl_, buf.data(), buf.size(), 0) > 0) {
    }
    Update();
  });
}

}  // namespace nimbra::tun
