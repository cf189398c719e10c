// A small synchronous rtnetlink client over libmnl: the link, address, route
// and policy-rule operations the TUN device needs, and the default-route
// query of the interface monitor. Each call opens its own socket, so calls
// from different threads never share state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "component/cidr/ipcidr_set.h"

namespace nimbra::tun::netlink {

Result<> LinkSetUp(int index, uint32_t mtu);
Result<> AddrAdd(int index, const cidr::Prefix& p);
// A route of `dst` out of the interface in `table`; `unreachable` makes an
// unreachable route instead (no interface).
Result<> RouteAdd(int table, const cidr::Prefix& dst, int oif, bool unreachable = false);
Result<> RouteDel(int table, const cidr::Prefix& dst, int oif, bool unreachable = false);
// Removes every route of the family in `table`; returns how many went.
Result<int> RouteFlush(int family, int table);

struct Rule {
  int family = 0;  // AF_INET or AF_INET6
  uint32_t priority = 0;
  uint32_t table = 0;        // lookup target; 0 with unreachable
  bool unreachable = false;  // FR_ACT_UNREACHABLE
  bool invert = false;       // "not"
  uint32_t fwmark = 0;
  int suppress_prefixlen = -1;
  std::string iifname;
  std::string oifname;
  cidr::Prefix dst;    // bits -1: any
  // Inclusive ranges; absent: any.
  std::optional<std::pair<uint16_t, uint16_t>> sport, dport;
  std::optional<std::pair<uint32_t, uint32_t>> uid;
  uint8_t ip_proto = 0;
};
Result<> RuleAdd(const Rule& r);
Result<> RuleDel(const Rule& r);
Result<std::vector<Rule>> RuleList(int family);

// The interface index of the main table's default route with the lowest
// metric for the family, 0 when there is none.
Result<int> DefaultRouteInterface(int family);

}  // namespace nimbra::tun::netlink
