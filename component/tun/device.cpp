/*
 * Opens a TUN interface, gives it addresses and an MTU, and with auto_route steers traffic to it
 * through a separate route table and policy rules. Open clears stale state and runs Configure,
 * which ends in InstallRoutes. Whatever is installed gets recorded in routes_ and rules_, the
 * lists RemoveRules walks to undo it; Close runs that before closing the descriptor, and the
 * destructor calls Close. PlannedRules works from the options alone, without touching the kernel.
 */
#include "component/tun/device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nimbra::tun {

namespace {

cidr::Prefix Whole(int family) {
  if (family == AF_INET) return {boost::asio::ip::address_v4::any(), 0};
  return {boost::asio::ip::address_v6::any(), 0};
}

}  // namespace

// The kernel tries rules by ascending priority, so the offsets from rule_index set the precedence.
// With 9000 the mark rule sits at 9000, the exclusions at 9001, main without default routes at
// 9002 and the device's table at 9003. They must stay within the ten priorities that
// RemoveStaleRules clears.
std::vector<netlink::Rule> PlannedRules(const Options& o) {
  std::vector<netlink::Rule> out;
  for (int family : {AF_INET, AF_INET6}) {
    bool has = family == AF_INET ? !o.inet4_address.empty() : !o.inet6_address.empty();
    // With strict_route a family without addresses still gets its rules, because they lead to the
    // unreachable route InstallRoutes adds for it.
    if (!has && !o.strict_route) continue;
    const uint32_t p = static_cast<uint32_t>(o.rule_index);
    auto rule = [&](uint32_t prio) {
      netlink::Rule r;
      r.family = family;
      r.priority = prio;
      r.table = 254;  // main
      return r;
    };
    if (o.output_mark) {
      auto r = rule(p);
      r.fwmark = o.output_mark;
      out.push_back(r);
    }
    for (const auto& name : o.exclude_interface) {
      auto r = rule(p + 1);
      r.iifname = name;
      out.push_back(r);
    }
    const auto& excl = family == AF_INET ? o.route_exclude4 : o.route_exclude6;
    for (const auto& x : excl) {
      auto r = rule(p + 1);
      r.dst = x;
      out.push_back(r);
    }
    for (const auto& u : o.exclude_uid) {
      auto r = rule(p + 1);
      r.uid = u;
      out.push_back(r);
    }
    for (const auto& sp : o.exclude_src_port) {
      auto r = rule(p + 1);
      r.sport = sp;
      out.push_back(r);
    }
    for (const auto& dp : o.exclude_dst_port) {
      auto r = rule(p + 1);
      r.dport = dp;
      out.push_back(r);
    }
    if (!o.strict_route) {
      // Main without its default routes: local networks stay direct.
      auto r = rule(p + 2);
      r.suppress_prefixlen = 0;
      out.push_back(r);
    }
    auto r = rule(p + 3);
    r.table = static_cast<uint32_t>(o.table_index);
    // No included users means one rule for everybody; otherwise each range gets its own copy at
    // the same priority.
    if (o.include_uid.empty()) out.push_back(r);
    for (const auto& u : o.include_uid) {
      r.uid = u;
      out.push_back(r);
    }
  }
  return out;
}

Result<int> RemoveStaleRules(int table, int rule_index) {
  int removed = 0;
  for (int family : {AF_INET, AF_INET6}) {
    NIMBRA_TRY(auto rules, netlink::RuleList(family));
    for (const auto& r : rules) {
      // The table alone would miss the mark and exclusion rules, which point at main; the priority
      // range catches those.
      bool ours = r.table == static_cast<uint32_t>(table) ||
                  (r.priority >= static_cast<uint32_t>(rule_index) && r.priority < static_cast<uint32_t>(rule_index) + 10);
      if (!ours) continue;
      if (netlink::RuleDel(r)) removed++;
    }
  }
  return removed;
}

Result<int> RemoveStale(int table, int rule_index) {
  // The kernel's own tables (default, main, local) are never flushed.
  if (table <= 0 || (table >= 253 && table <= 255)) return Failf("table {} is not a table of ours", table);
  // Rules first: while they stay, a half-removed table would steer traffic.
  NIMBRA_TRY(int removed, RemoveStaleRules(table, rule_index));
  for (int family : {AF_INET, AF_INET6}) {
    NIMBRA_TRY(int routes, netlink::RouteFlush(family, table));
    removed += routes;
  }
  return removed;
}

Result<std::unique_ptr<Device>> Device::Open(const Options& o) {
  // Before anything of ours exists: what a crashed run left.
  if (o.auto_route) (void)RemoveStale(o.table_index, o.rule_index);
  std::unique_ptr<Device> d(new Device(o));
  auto r = d->Configure();
  // Close undoes as much as Configure got done. Its own result is dropped so that the caller sees
  // the error that stopped the setup.
  if (!r) {
    (void)d->Close();
    return Fail(r.error());
  }
  return d;
}

Device::~Device() { (void)Close(); }

Result<> Device::Configure() {
  // IFNAMSIZ includes the terminating zero, which the zeroed ifr supplies after the copied name.
  if (o_.name.size() >= IFNAMSIZ) return Failf("interface name too long: {}", o_.name);
  fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return Fail(Error::FromErrno(errno, "open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (o_.gso ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, o_.name.data(), o_.name.size());
  if (ioctl(fd_, TUNSETIFF, &ifr) < 0) return Fail(Error::FromErrno(errno, "create tun interface"));
  if (o_.gso && ioctl(fd_, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0)
    return Fail(Error::FromErrno(errno, "enable tun offload"));
  // The kernel writes back the name it really gave, which differs from the request when that was
  // empty or a pattern like "tun%d".
  o_.name = ifr.ifr_name;
  index_ = static_cast<int>(if_nametoindex(ifr.ifr_name));
  if (index_ == 0) return Fail(Error::FromErrno(errno, "interface index"));
  for (const auto& p : o_.inet4_address) NIMBRA_TRY_VOID(netlink::AddrAdd(index_, p));
  for (const auto& p : o_.inet6_address) NIMBRA_TRY_VOID(netlink::AddrAdd(index_, p));
  // The link must be up before InstallRoutes, as the kernel refuses IPv4 routes through an
  // interface that is down.
  NIMBRA_TRY_VOID(netlink::LinkSetUp(index_, o_.mtu));
  if (o_.auto_route) NIMBRA_TRY_VOID(InstallRoutes());
  return Ok();
}

// Routes go in before the rules, so no traffic is sent to a table still being filled. Each piece
// is recorded only after it succeeded, which lets Close undo a half-finished run.
Result<> Device::InstallRoutes() {
  for (int family : {AF_INET, AF_INET6}) {
    bool has = family == AF_INET ? !o_.inet4_address.empty() : !o_.inet6_address.empty();
    const auto& list = family == AF_INET ? o_.route4 : o_.route6;
    if (has) {
      std::vector<cidr::Prefix> routes = list.empty() ? std::vector<cidr::Prefix>{Whole(family)} : list;
      for (const auto& p : routes) {
        NIMBRA_TRY_VOID(netlink::RouteAdd(o_.table_index, p, index_));
        routes_.emplace_back(p, false);
      }
    } else if (o_.strict_route) {
      // No address of this family: its traffic must not leave some other way.
      NIMBRA_TRY_VOID(netlink::RouteAdd(o_.table_index, Whole(family), 0, true));
      routes_.emplace_back(Whole(family), true);
    }
  }
  for (const auto& r : PlannedRules(o_)) {
    NIMBRA_TRY_VOID(netlink::RuleAdd(r));
    rules_.push_back(r);
  }
  return Ok();
}

// Deletes in reverse, so within a family the rule to the device's table goes before the
// exclusions. A failure does not stop the loop; the last one is returned. Both lists end up empty,
// so a second call does nothing.
Result<> Device::RemoveRules() {
  Result<> last = Ok();
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    auto r = netlink::RuleDel(*it);
    if (!r) last = Fail(r.error().Wrap("remove rule"));
  }
  rules_.clear();
  for (const auto& [p, unreachable] : routes_) {
    // After ReleaseFd the device's routes are left to vanish with the interface, but unreachable
    // routes are not tied to it and need deleting.
    if (!unreachable && fd_ < 0) continue;
    (void)netlink::RouteDel(o_.table_index, p, index_, unreachable);
  }
  routes_.clear();
  return last;
}

Result<> Device::Close() {
  auto r = RemoveRules();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return r;
}

// The caller now has to close the descriptor; Close still removes the rules afterwards.
int Device::ReleaseFd() { return std::exchange(fd_, -1); }

}  // namespace nimbra::tun
