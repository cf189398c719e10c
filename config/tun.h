// The TUN and sniffer sections, and the host's IPv6 probe.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "common/errors/error.h"
#include "common/utils/ranges.h"
#include "config/config.h"
#include "config/matchers.h"
#include "constant/sniffer/sniffer.h"

namespace nimbra::config {

struct DNS;

struct SnifferConfig {
  bool override_dest = false;
  utils::IntRanges<uint16_t> ports;  // empty: any port
  friend bool operator==(const SnifferConfig&, const SnifferConfig&) = default;
};

// The settings the sniffing dispatcher runs with.
struct Sniffer {
  bool enable = false;
  std::map<constant::sniffer::Type, SnifferConfig> sniffers;
  std::vector<DomainMatcherPtr> force_domain;
  std::vector<IpMatcherPtr> skip_src_address;
  std::vector<IpMatcherPtr> skip_dst_address;
  std::vector<DomainMatcherPtr> skip_domain;
  bool force_dns_mapping = false;
  bool parse_pure_ip = false;
};

// Fills general.inbound.tun; the TUN IPv4 address is the fake-IP range's
// address (198.18.0.1 when unset) with a /30.
void ParseTun(const RawTun& raw, const DNS* dns, General& general);

Result<std::shared_ptr<Sniffer>> ParseSniffer(const RawSniffer& raw, const RuleProviderTable& providers);

// Whether the host has a global IPv6 address (SKIP_SYSTEM_IPV6_CHECK true:
// yes without looking; an unreadable interface list counts as yes).
bool VerifyIP6();

}  // namespace nimbra::config
