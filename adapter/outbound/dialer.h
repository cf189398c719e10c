// Dialer options of an adapter and the socket dialer they configure.
//
// The options mirror the outbound dialer's (interface, routing mark, address
// family, fast open, multipath, resolver); the socket dialer here is the
// adapters' own small one: it resolves, tries the addresses in preference
// order and binds interface and mark. Fast open and multipath are carried but
// not applied by it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "component/resolver/resolver.h"
#include "constant/adapters.h"

namespace nimbra::outbound {

struct DialOpt {
  enum class Kind { Interface, RoutingMark, OnlySingleStack, PreferIPv4, PreferIPv6, TFO, MPTCP, Resolver };
  Kind kind = Kind::Interface;
  std::string iface;        // Interface
  int32_t mark = 0;         // RoutingMark
  bool flag = false;        // OnlySingleStack (true: IPv4 only), TFO, MPTCP
  resolver::ResolverPtr resolver;  // Resolver

  static DialOpt Make(Kind k) {
    DialOpt o;
    o.kind = k;
    return o;
  }
  static DialOpt WithInterface(std::string name) {
    auto o = Make(Kind::Interface);
    o.iface = std::move(name);
    return o;
  }
  static DialOpt WithRoutingMark(int32_t m) {
    auto o = Make(Kind::RoutingMark);
    o.mark = m;
    return o;
  }
  static DialOpt WithOnlySingleStack(bool v4) {
    auto o = Make(Kind::OnlySingleStack);
    o.flag = v4;
    return o;
  }
  static DialOpt WithPreferIPv4() { return Make(Kind::PreferIPv4); }
  static DialOpt WithPreferIPv6() { return Make(Kind::PreferIPv6); }
  static DialOpt WithTFO(bool on) {
    auto o = Make(Kind::TFO);
    o.flag = on;
    return o;
  }
  static DialOpt WithMPTCP(bool on) {
    auto o = Make(Kind::MPTCP);
    o.flag = on;
    return o;
  }
  static DialOpt WithResolver(resolver::ResolverPtr r) {
    auto o = Make(Kind::Resolver);
    o.resolver = std::move(r);
    return o;
  }
};
using DialOpts = std::vector<DialOpt>;

// The option record the list builds, applied in order.
struct DialConfig {
  std::string iface;
  int32_t mark = 0;
  enum class Family { Dual, IPv4Only, IPv6Only, PreferIPv4, PreferIPv6 } family = Family::Dual;
  bool tfo = false;
  bool mptcp = false;
  resolver::ResolverPtr resolver;
};
DialConfig ApplyDialOpts(const DialOpts& opts);

std::shared_ptr<constant::Dialer> NewSystemDialer(DialOpts opts);

}  // namespace nimbra::outbound
