#include "config/tun.h"

#include <cstdlib>
#include <string_view>

#include "config/dns.h"
#include "config/hosts.h"
#include "log/log.h"
#include "rules/common/base.h"

namespace nimbra::config {

namespace {

constexpr constant::sniffer::Type kSnifferTypes[] = {constant::sniffer::Type::TLS, constant::sniffer::Type::HTTP,
                                                     constant::sniffer::Type::QUIC};

Result<constant::sniffer::Type> FindSniffer(const std::string& name) {
  const std::string upper = rules::common::ToUpper(name);
  for (auto t : kSnifferTypes) {
    if (constant::sniffer::ToString(t) == upper) return t;
  }
  return Failf("not find the sniffer[{}]", name);
}

bool EnvTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

}  // namespace

void ParseTun(const RawTun& r, const DNS* dns, General& general) {
  Prefix range = dns ? dns->fake_ip_range : Prefix{};
  if (!range.IsValid()) range = *Prefix::FromText("198.18.0.1/16");
  Tun& t = general.inbound.tun;
  t.enable = r.enable;
  t.device = r.device;
  t.stack = r.stack;
  t.dns_hijack = r.dns_hijack;
  t.auto_route = r.auto_route;
  t.auto_detect_interface = r.auto_detect_interface;
  t.mtu = r.mtu;
  t.gso = r.gso;
  t.gso_max_size = r.gso_max_size;
  t.inet4_address = List<Prefix>{Prefix{range.addr, 30}};
  t.inet6_address = r.inet6_address;
  t.iproute2_table_index = r.iproute2_table_index;
  t.iproute2_rule_index = r.iproute2_rule_index;
  t.auto_redirect = r.auto_redirect;
  t.auto_redirect_input_mark = r.auto_redirect_input_mark;
  t.auto_redirect_output_mark = r.auto_redirect_output_mark;
  t.auto_redirect_iproute2_fallback_rule_index = r.auto_redirect_iproute2_fallback_rule_index;
  t.loopback_address = r.loopback_address;
  t.strict_route = r.strict_route;
  t.route_address = r.route_address;
  t.route_address_set = r.route_address_set;
  t.route_exclude_address = r.route_exclude_address;
  t.route_exclude_address_set = r.route_exclude_address_set;
  t.include_interface = r.include_interface;
  t.exclude_interface = r.exclude_interface;
  t.include_uid = r.include_uid;
  t.include_uid_range = r.include_uid_range;
  t.exclude_uid = r.exclude_uid;
  t.exclude_uid_range = r.exclude_uid_range;
  t.exclude_src_port = r.exclude_src_port;
  t.exclude_src_port_range = r.exclude_src_port_range;
  t.exclude_dst_port = r.exclude_dst_port;
  t.exclude_dst_port_range = r.exclude_dst_port_range;
  t.include_android_user = r.include_android_user;
  t.include_package = r.include_package;
  t.exclude_package = r.exclude_package;
  t.include_mac_address = r.include_mac_address;
  t.exclude_mac_address = r.exclude_mac_address;
  t.endpoint_independent_nat = r.endpoint_independent_nat;
  t.udp_timeout = r.udp_timeout;
  t.disable_icmp_forwarding = r.disable_icmp_forwarding;
  t.file_descriptor = r.file_descriptor;
  t.inet4_route_address = r.inet4_route_address;
  t.inet6_route_address = r.inet6_route_address;
  t.inet4_route_exclude_address = r.inet4_route_exclude_address;
  t.inet6_route_exclude_address = r.inet6_route_exclude_address;
  t.recvmsgx = r.recvmsgx;
  t.sendmsgx = r.sendmsgx;
}

Result<std::shared_ptr<Sniffer>> ParseSniffer(const RawSniffer& raw, const RuleProviderTable& providers) {
  auto s = std::make_shared<Sniffer>();
  s->enable = raw.enable;
  s->force_dns_mapping = raw.force_dns_mapping;
  s->parse_pure_ip = raw.parse_pure_ip;
  if (!raw.sniff.empty()) {
    for (const auto& [name, cfg] : raw.sniff) {
      NIMBRA_TRY(auto ports, utils::NewUnsignedRangesFromList<uint16_t>(cfg.ports));
      bool override_dest = cfg.override_destination.value_or(raw.override_destination);
      NIMBRA_TRY(auto type, FindSniffer(name));
      s->sniffers[type] = SnifferConfig{override_dest, std::move(ports)};
    }
  } else {
    if (raw.enable && !raw.sniffing.empty()) log::Warnln("Deprecated: Use Sniff instead");
    NIMBRA_TRY(auto ports, utils::NewUnsignedRangesFromList<uint16_t>(raw.port_whitelist));
    for (const auto& name : raw.sniffing) {
      NIMBRA_TRY(auto type, FindSniffer(name));
      s->sniffers[type] = SnifferConfig{raw.override_destination, ports};
    }
  }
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
    if (v6.is_unspecified() || v6.is_loopback() || v6.is_link_local() || v6.is_multicast()) continue;
    return true;
  }
  return false;
}

}  // namespace nimbra::config
