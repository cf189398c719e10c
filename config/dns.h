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
#include "dns/nameserver.h"

namespace nimbra::fakeip {
class Pool;  // built by the fake-IP component
}

namespace nimbra::config {

// A plain key fills `domain`; a geosite or rule-set key fills `matcher`.
struct Policy {
  std::string domain;
  DomainMatcherPtr matcher;
  std::shared_ptr<const std::vector<dns::ParsedNameServer>> nameservers;  // shared by the entries of one key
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
  std::vector<dns::ParsedNameServer> nameserver;
  std::vector<dns::ParsedNameServer> fallback;
  std::vector<IpMatcherPtr> fallback_ip_filter;
  std::vector<DomainMatcherPtr> fallback_domain_filter;
  std::string listen;
  constant::DNSMode enhanced_mode = constant::DNSMode::Normal;
  std::vector<dns::ParsedNameServer> default_nameserver;
  std::string cache_algorithm;
  int cache_max_size = 0;
  Prefix fake_ip_range;  // invalid when unset
  std::shared_ptr<fakeip::Pool> fake_ip_pool;
  Prefix fake_ip_range6;
  std::shared_ptr<fakeip::Pool> fake_ip_pool6;
  std::shared_ptr<FakeIPSkipper> fake_ip_skipper;
  int fake_ip_ttl = 0;
  std::vector<Policy> nameserver_policy;
  std::vector<dns::ParsedNameServer> proxy_server_nameserver;
  std::vector<Policy> proxy_server_policy;
  std::vector<dns::ParsedNameServer> direct_nameserver;
  bool direct_follow_policy = false;
};

Result<std::vector<Policy>> ParseNameServerPolicy(const OrderedMap& policy, const RuleProviderTable& providers,
                                                  bool respect_rules, bool prefer_h3);
Result<std::vector<constant::RulePtr>> ParseFakeIPRules(const std::vector<std::string>& lines,
                                                        const RuleProviderTable& providers);
Result<std::shared_ptr<DNS>> ParseDNS(const RawConfig& raw, const RuleProviderTable& providers);

}  // namespace nimbra::config
