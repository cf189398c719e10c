/*
 * Copies the profile's TUN section into the general inbound settings, builds the sniffer's
 * settings and probes the host for usable IPv6. ParseTun cannot fail but needs the parsed DNS
 * section beforehand, since the TUN IPv4 address comes from its fake-IP range. ParseSniffer
 * returns the first error it meets, so the order of its steps decides which message a user sees.
 * VerifyIP6 depends on the environment and on InterfaceAddrs, not on the profile.
 */
#include "config/tun.h"

#include <cstdlib>
#include <string_view>

#include "config/dns.h"
#include "config/hosts.h"
#include "log/log.h"
#include "rules/common/base.h"

namespace nimbra::config {

namespace {

// FindSniffer searches this list, so a protocol must be added here before a profile can name it.
constexpr constant::sniffer::Type kSnifferTypes[] = {constant::sniffer::Type::TLS, constant::sniffer::Type::HTTP,
                                                     constant::sniffer::Type::QUIC};

// The name is upper-cased and compared with ToString of the type, so "tls" and "TLS" both match.
// The error quotes the name as it was written.
Result<constant::sniffer::Type> FindSniffer(const std::string& name) {
  const std::string upper = rules::common::ToUpper(name);
  for (auto t : kSnifferTypes) {
    if (constant::sniffer::ToString(t) == upper) return t;
  }
  return Failf("not find the sniffer[{}]", name);
}

// The match is exact: "1", "t" and "True" count, while "yes", "tRUE" or an unset variable give
// false.
bool EnvTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

}  // namespace

void ParseTun(const RawTun& r, const DNS* dns, General& general) {
  // A null dns is allowed and leaves a default-built prefix for the check below to judge.
  Prefix range = dns ? dns->fake_ip_range : Prefix{};
  if (!range.IsValid()) range = *Prefix::FromText("198.18.0.1/16");
  listener::config::Tun& t = general.inbound.tun;
  // The fields are copied one by one, so a new TUN option needs its own line here to reach the
  // listener.
  t.Enable = r.enable;
  t.Device = r.device;
  t.Stack = r.stack;
  t.DNSHijack = r.dns_hijack;
  t.AutoRoute = r.auto_route;
  t.AutoDetectInterface = r.auto_detect_interface;
  t.MTU = r.mtu;
  t.GSO = r.gso;
  t.GSOMaxSize = r.gso_max_size;
  t.Inet4Address = List<Prefix>{Prefix{range.addr, 30}};
  t.Inet6Address = r.inet6_address;
  t.IPRoute2TableIndex = r.iproute2_table_index;
  t.IPRoute2RuleIndex = r.iproute2_rule_index;
  t.AutoRedirect = r.auto_redirect;
  t.AutoRedirectInputMark = r.auto_redirect_input_mark;
  t.AutoRedirectOutputMark = r.auto_redirect_output_mark;
  t.AutoRedirectIPRoute2FallbackRuleIndex = r.auto_redirect_iproute2_fallback_rule_index;
  // Rebuilt element by element, so an absent list stays absent.
  t.LoopbackAddress.Reset();
  // A list that is present but empty has to be made present here, because the loop below adds
  // nothing for it.
  if (r.loopback_address.Present()) t.LoopbackAddress = std::vector<listener::config::IPAddr>{};
  for (const auto& a : r.loopback_address) t.LoopbackAddress.push_back({a.addr});
  t.StrictRoute = r.strict_route;
  t.RouteAddress = r.route_address;
  t.RouteAddressSet = r.route_address_set;
  t.RouteExcludeAddress = r.route_exclude_address;
  t.RouteExcludeAddressSet = r.route_exclude_address_set;
  t.IncludeInterface = r.include_interface;
  t.ExcludeInterface = r.exclude_interface;
  t.IncludeUID = r.include_uid;
  t.IncludeUIDRange = r.include_uid_range;
  t.ExcludeUID = r.exclude_uid;
  t.ExcludeUIDRange = r.exclude_uid_range;
  t.ExcludeSrcPort = r.exclude_src_port;
  t.ExcludeSrcPortRange = r.exclude_src_port_range;
  t.ExcludeDstPort = r.exclude_dst_port;
  t.ExcludeDstPortRange = r.exclude_dst_port_range;
  t.IncludeAndroidUser = r.include_android_user;
  t.IncludePackage = r.include_package;
  t.ExcludePackage = r.exclude_package;
  t.IncludeMACAddress = r.include_mac_address;
  t.ExcludeMACAddress = r.exclude_mac_address;
  t.EndpointIndependentNat = r.endpoint_independent_nat;
  t.UDPTimeout = r.udp_timeout;
  t.DisableICMPForwarding = r.disable_icmp_forwarding;
  t.FileDescriptor = r.file_descriptor;
  t.Inet4RouteAddress = r.inet4_route_address;
  t.Inet6RouteAddress = r.inet6_route_address;
  t.Inet4RouteExcludeAddress = r.inet4_route_exclude_address;
  t.Inet6RouteExcludeAddress = r.inet6_route_exclude_address;
  t.RecvMsgX = r.recvmsgx;
  t.SendMsgX = r.sendmsgx;
}

// A non-empty sniff map takes precedence and the older sniffing list is then ignored. The matcher
// lists are parsed in either case, even with the sniffer disabled.
Result<std::shared_ptr<Sniffer>> ParseSniffer(const RawSniffer& raw, const RuleProviderTable& providers) {
  auto s = std::make_shared<Sniffer>();
  s->enable = raw.enable;
  s->force_dns_mapping = raw.force_dns_mapping;
  s->parse_pure_ip = raw.parse_pure_ip;
  if (!raw.sniff.empty()) {
    for (const auto& [name, cfg] : raw.sniff) {
      // Ports are read before the name is looked up, so an entry wrong in both reports its ports.
      NIMBRA_TRY(auto ports, utils::NewUnsignedRangesFromList<uint16_t>(cfg.ports));
      bool override_dest = cfg.override_destination.value_or(raw.override_destination);
      NIMBRA_TRY(auto type, FindSniffer(name));
      // Names that differ in case alone share one type, so the entry visited later replaces the
      // earlier one.
      s->sniffers[type] = SnifferConfig{override_dest, std::move(ports)};
    }
  } else {
    if (raw.enable && !raw.sniffing.empty()) log::Warnln("Deprecated: Use Sniff instead");
    NIMBRA_TRY(auto ports, utils::NewUnsignedRangesFromList<uint16_t>(raw.port_whitelist));
    for (const auto& name : raw.sniffing) {
      NIMBRA_TRY(auto type, FindSniffer(name));
      // The ranges are copied, not moved, because every listed protocol gets the same whitelist.
      s->sniffers[type] = SnifferConfig{raw.override_destination, ports};
    }
  }
  // Puts the option's key in front of the matcher error, as in "error in force-domain,
  // error:invalid domain".
  auto wrap = [](const Error& e, std::string_view key) {
    return Fail(e.WithText(fmt::format("error in {}, error:{}", key, e.Message())));
  };
  auto force = ParseDomain(raw.force_domain, nullptr, "sniffer.force-domain", providers);
  if (!force) return wrap(force.error(), "force-domain");
  s->force_domain = std::move(*force);
  auto src = ParseIPCIDR(raw.skip_src_address, nullptr, "sniffer.skip-src-address", providers);
  if (!src) return wrap(src.error(), "skip-src-address");
  s->skip_src_address = std::move(*src);
  auto dst = ParseIPCIDR(raw.skip_dst_address, nullptr, "sniffer.skip-dst-address", providers);
  if (!dst) return wrap(dst.error(), "skip-dst-address");
  s->skip_dst_address = std::move(*dst);
  auto skip = ParseDomain(raw.skip_domain, nullptr, "sniffer.skip-domain", providers);
  if (!skip) return wrap(skip.error(), "skip-domain");
  s->skip_domain = std::move(*skip);
  return s;
}

bool VerifyIP6() {
  if (EnvTrue("SKIP_SYSTEM_IPV6_CHECK")) return true;
  auto addrs = InterfaceAddrs();
  if (!addrs) return true;
  for (const auto& raw_ip : *addrs) {
    net::IP ip = net::Unmap(raw_ip);
    if (!ip.is_v6()) continue;
    auto v6 = ip.to_v6();
    // Unique-local addresses are not excluded: fe80::2 is passed over, but fd12::7 makes the
    // answer yes.
    if (v6.is_unspecified() || v6.is_loopback() || v6.is_link_local() || v6.is_multicast()) continue;
    return true;
  }
  return false;
}

}  // namespace nimbra::config
