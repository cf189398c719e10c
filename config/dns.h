// The DNS section of the live configuration: the nameserver grammar, the
// policy expansion, the default-nameserver check, fake-IP settings and the
// fallback filters. The DNS clients are built later from these records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "config/config.h"
#include "config/matchers.h"
#include "config/types.h"
#include "constant/metadata.h"

namespace nimbra::fakeip {
class Pool;  // built by the fake-IP component
}

namespace nimbra::config {

// One upstream. The proxy adapter is bound by the DNS package when it builds
// its clients, so it is not part of the parsed record.
struct NameServer {
  std::string net;  // "" plain UDP, "tcp", "tls", "quic", "https", "dhcp", "system", "rcode", "tailscale"
  std::string addr;
  std::string proxy_name;  // "RULES": reached according to the rules
  std::map<std::string, std::string> params;
  bool prefer_h3 = false;
  friend bool operator==(const NameServer&, const NameServer&) = default;
};

// A plain key fills `domain`; a geosite or rule-set key fills `matcher`.
struct Policy {
  std::string domain;
  DomainMatcherPtr matcher;
  std::shared_ptr<const std::vector<NameServer>> nameservers;  // shared by the entries of one key
};

struct FakeIPSkipper {
  constant::FilterMode mode = constant::FilterMode::FilterBlackList;
  std::vector<constant::RulePtr> rules;   // rule mode
  std::vector<DomainMatcherPtr> host;     // the other modes
};

struct FakeIPPoolOptions {
  Prefix prefix;
  int size = 1000;
  bool persistence = false;
};
using FakeIPPoolMaker = std::function<Result<std::shared_ptr<fakeip::Pool>>(const FakeIPPoolOptions&)>;
// The fake-IP component installs its constructor at start. While none is
// installed a fake-ip profile with a range fails ("fake-ip pool support is
// not installed") instead of running without pools.
void SetFakeIPPoolMaker(FakeIPPoolMaker maker);

struct DNS {
  bool enable = false;
  bool prefer_h3 = false;
  bool ipv6 = false;
  uint32_t ipv6_timeout = 0;
  bool use_hosts = false;
  bool use_system_hosts = false;
  std::vector<NameServer> nameserver;
  std::vector<NameServer> fallback;
  std::vector<IpMatcherPtr> fallback_ip_filter;
  std::vector<DomainMatcherPtr> fallback_domain_filter;
  std::string listen;
  constant::DNSMode enhanced_mode = constant::DNSMode::Normal;
  std::vector<NameServer> default_nameserver;
  std::string cache_algorithm;
  int cache_max_size = 0;
  Prefix fake_ip_range;  // invalid when unset
  std::shared_ptr<fakeip::Pool> fake_ip_pool;
  Prefix fake_ip_range6;
  std::shared_ptr<fakeip::Pool> fake_ip_pool6;
  std::shared_ptr<FakeIPSkipper> fake_ip_skipper;
  int fake_ip_ttl = 0;
  std::vector<Policy> nameserver_policy;
  std::vector<NameServer> proxy_server_nameserver;
  std::vector<Policy> proxy_server_policy;
  std::vector<NameServer> direct_nameserver;
  bool direct_follow_policy = false;
};

// "system" → "system://"; an IP → "udp://ip" (IPv6 bracketed); no "://" → "udp://" in front.
std::string ParsePureDNSServer(std::string_view server);
// "host" → "host:port"; a host that already has a port keeps it.
Result<std::string> HostWithDefaultPort(std::string_view host, std::string_view default_port);
// Go-style host/port split ("address x: missing port in address", ...).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

Result<std::vector<NameServer>> ParseNameServer(const std::vector<std::string>& servers, bool respect_rules,
                                                bool prefer_h3);
// The list parser the outbounds with DNS server lists of their own use
// (both flags off).
Result<std::vector<NameServer>> ParseNameServerList(const std::vector<std::string>& servers);

Result<std::vector<Policy>> ParseNameServerPolicy(const OrderedMap& policy, const RuleProviderTable& providers,
                                                  bool respect_rules, bool prefer_h3);
Result<std::vector<constant::RulePtr>> ParseFakeIPRules(const std::vector<std::string>& lines,
                                                        const RuleProviderTable& providers);
Result<std::shared_ptr<DNS>> ParseDNS(const RawConfig& raw, const RuleProviderTable& providers);

}  // namespace nimbra::config
