/*
 * Checks the raw DNS settings and converts them into one DNS record, stopping at the first error.
 * ParseDNS drives the work: server lists and policies first, then the bootstrap servers and
 * fake-IP ranges, then in fake-ip mode the skipper and pools, and last the fallback filters. The
 * record is handed out when every step has succeeded, so a caller does not see a half-filled one.
 * The pool maker is the one piece of state kept between calls, and it must be installed before a
 * profile in fake-ip mode is parsed.
 */
#include "config/dns.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/json.hpp>
#include <boost/url.hpp>

#include "common/utils/slice.h"
#include "component/trie/split.h"
#include "log/log.h"
#include "rules/common/base.h"
#include "rules/common/ip.h"
#include "rules/parser.h"

namespace nimbra::config {

namespace {

// Guards g_pool_maker, which can be replaced while another thread is parsing.
std::mutex g_pool_mu;
FakeIPPoolMaker g_pool_maker;

bool IsIPText(std::string_view s) { return net::ParseIP(s).has_value(); }

// Changes ASCII letters byte for byte, so the length stays the same and an offset found in the
// lowered text is valid in the original.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = trie::AsciiLower(c);
  return out;
}

// Goes through JSON because that is what ToStringSlice reads. A value it cannot turn into a list
// of texts ends the policy parse with its error.
Result<std::vector<std::string>> TextList(const Node& n) { return utils::ToStringSlice(yaml::ToJson(n)); }

}  // namespace

// Affects later parses; pools that were already made are left alone. An empty function uninstalls
// the maker, and ParseDNS then refuses fake-ip mode.
void SetFakeIPPoolMaker(FakeIPPoolMaker maker) {
  std::lock_guard lock(g_pool_mu);
  g_pool_maker = std::move(maker);
}

// Expands each key into one Policy per entry, in the order of the mapping, so a key listing two
// domains yields two policies with the same servers.
Result<std::vector<Policy>> ParseNameServerPolicy(const OrderedMap& policy, const RuleProviderTable& providers,
                                                  bool respect_rules, bool prefer_h3) {
  std::vector<Policy> out;
  // A missing policy, or one that is not a mapping, yields an empty list and no error.
  if (!policy.node.IsMapping()) return out;
  for (const auto& [key, value] : policy.node.AsMapping()) {
    NIMBRA_TRY(auto texts, TextList(value));
    NIMBRA_TRY(auto servers, dns::ParseNameServer(texts, respect_rules, prefer_h3));
    // Parsed once per key and shared as const, since all entries of the key point to the same
    // list.
    auto shared = std::make_shared<const std::vector<dns::ParsedNameServer>>(std::move(servers));

    // Used for recognising the prefix alone. The rest of the key keeps its case: GeoSite:CN
    // becomes geosite:CN.
    const std::string lower = Lower(key);
    std::vector<std::string> entries;
    if (key.find(',') != std::string::npos) {
      if (lower.starts_with("geosite:")) {
        for (auto& item : PrefixedItems(key)) entries.push_back("geosite:" + item);
      } else if (lower.starts_with("rule-set:")) {
        for (auto& item : PrefixedItems(key)) entries.push_back("rule-set:" + item);
      } else {
        // Plain split with no trimming. For "a.com,b.com" the comma is at 5, giving "a.com", then
        // pos is 6 and the rest "b.com" ends the loop. A trailing comma leaves an empty entry,
        // which goes to the domain check like the others.
        size_t pos = 0;
        for (;;) {
          size_t comma = key.find(',', pos);
          entries.push_back(key.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
          if (comma == std::string::npos) break;
          pos = comma + 1;
        }
      }
    } else if (lower.starts_with("geosite:")) {
      // 8 is the length of "geosite:", as 9 is that of "rule-set:" below. Writing the prefix back
      // in lower case lets the loop that follows compare it exactly.
      entries.push_back("geosite:" + key.substr(8));
    } else if (lower.starts_with("rule-set:")) {
      entries.push_back("rule-set:" + key.substr(9));
    } else {
      entries.push_back(key);
    }

    for (auto& e : entries) {
      Policy p;
      p.nameservers = shared;
      // The prefix is tested again per entry, so a plain comma list may mix domains with
      // lower-case geosite: or rule-set: items.
      if (e.starts_with("rule-set:")) {
        NIMBRA_TRY(p.matcher, ParseDomainRuleSet(std::string_view(e).substr(9), "dns.nameserver-policy", providers));
      } else if (e.starts_with("geosite:")) {
        NIMBRA_TRY(auto m, rules::common::NewGEOSITE(std::string_view(e).substr(8), "dns.nameserver-policy"));
        p.matcher = std::move(m);
      } else {
        // Just the validity flag is used; the domain is stored as the profile wrote it.
        if (!trie::ValidAndSplitDomain(e).second) return Failf("DNS ResoverRule invalid domain: {}", e);
        p.domain = e;
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Reads filter lines as rules whose target is the action, fake-ip or real-ip. Order is kept, and
// errors name the line by its index from 0 along with its text.
Result<std::vector<constant::RulePtr>> ParseFakeIPRules(const std::vector<std::string>& lines,
                                                        const RuleProviderTable& providers) {
  using constant::RuleType;
  using constant::provider::RuleBehavior;
  std::vector<constant::RulePtr> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto rp = rules::common::ParseRulePayload(line, true);
    // Lowered before the check, so Real-IP is accepted, and the lowered form is also what the rule
    // gets as its target.
    const std::string action = rules::common::ToLower(rp.target);
    if (action != "fake-ip" && action != "real-ip") {
      return Failf("dns.fake-ip-filter[{}] [{}] error: invalid action '{}', must be 'fake-ip' or 'real-ip'", i, line,
                   action);
    }
    // A rule-set has to be resolved against the providers first: an unknown name and an empty
    // table entry both count as not found. IP sets are refused, while classical ones pass with a
    // warning that just their domain rules match.
    if (rp.type == "RULE-SET") {
      auto it = providers.find(rp.payload);
      if (it == providers.end() || !it->second) {
        return Failf("dns.fake-ip-filter[{}] [{}] error: rule-set '{}' not found", i, line, rp.payload);
      }
      RuleBehavior b = it->second->Behavior();
      if (b == RuleBehavior::IPCIDR) {
        return Failf("dns.fake-ip-filter[{}] [{}] error: rule-set behavior is {}, must be domain or classical", i,
                     line, constant::provider::ToString(b));
      }
      if (b == RuleBehavior::Classical) {
        log::Warnln("%s provider is %s, only matching domain rules in fake-ip-filter", it->second->Name(),
                    constant::provider::ToString(b));
      }
    }
    auto rule = rules::ParseRule(rp.type, rp.payload, action, rp.params, nullptr);
    if (!rule) {
      return Fail(rule.error().WithText(
          fmt::format("dns.fake-ip-filter[{}] [{}] error: {}", i, line, rule.error().Message())));
    }
    // Judges the type of the rule that was built, not the word in the profile. The list is closed:
    // a new domain-based rule type is refused until it is added here.
    switch ((*rule)->RuleType()) {
      case RuleType::Domain:
      case RuleType::DomainSuffix:
      case RuleType::DomainKeyword:
      case RuleType::DomainRegex:
      case RuleType::DomainWildcard:
      case RuleType::GEOSITE:
      case RuleType::RuleSet:
      case RuleType::MATCH:
        break;
      default:
        return Failf("dns.fake-ip-filter[{}] [{}] error: rule type '{}' not supported, only domain-based rules allowed",
                     i, line, rp.type);
    }
    out.push_back(std::move(*rule));
  }
  return out;
}

namespace {

// A literal IP, as a bootstrap server must be (it cannot be resolved first).
bool IsPureIPServer(const dns::ParsedNameServer& ns) {
  if (auto hp = dns::SplitHostPort(ns.addr); hp && IsIPText(hp->first)) return true;
  auto parsed = boost::urls::parse_uri_reference(ns.addr);
  if (!parsed) return true;
  // The host comes without the brackets of an IPv6 literal, as the IP parser needs it.
  std::string host(parsed->encoded_host_address());
  if (IsIPText(host)) return true;
  if (auto hp = dns::SplitHostPort(std::string(parsed->encoded_host_and_port())); hp && IsIPText(hp->first)) return true;
  return false;
}

// Appends to the two filter lists of the record: geoip and ipcidr to the IP filters, domain and
// geosite to the domain filters. An error can leave some filters added, which does no harm because
// ParseDNS then drops the record.
Result<> ParseFallbackFilter(const RawFallbackFilter& ff, DNS& dns) {
  if (ff.geoip) {
    auto m = rules::common::NewGEOIP(ff.geoip_code, "dns.fallback-filter.geoip", false, true);
    if (!m) {
      return Fail(m.error().WithText(fmt::format("load GeoIP dns fallback filter error, {}", m.error().Message())));
    }
    dns.fallback_ip_filter.push_back((*m)->DnsFallbackFilter());
  }
  if (!ff.ipcidr.empty()) {
    auto set = std::make_shared<cidr::IpCidrSet>();
    for (size_t i = 0; i < ff.ipcidr.size(); ++i) {
      if (auto r = set->AddIpCidrForString(ff.ipcidr[i]); !r) {
        return Fail(r.error().Wrapf("DNS FallbackIP[{}] format error", i));
      }
    }
    // Runs after the last range is added and before the matcher takes the set; a range added later
    // would miss the merge.
    NIMBRA_TRY_VOID(set->Merge());
    // The line list and the provider table are empty, so the matchers come from the set alone. The
    // domain case below does the same with its trie.
    NIMBRA_TRY(auto ms, ParseIPCIDR({}, set, "dns.fallback-filter.ipcidr", {}));
    dns.fallback_ip_filter.insert(dns.fallback_ip_filter.end(), ms.begin(), ms.end());
  }
  if (!ff.domain.empty()) {
    auto tree = std::make_unique<trie::DomainTrie<trie::Empty>>();
    for (size_t i = 0; i < ff.domain.size(); ++i) {
      if (auto r = tree->Insert(ff.domain[i], trie::Empty{}); !r) {
        return Fail(r.error().Wrapf("DNS FallbackDomain[{}] format error", i));
      }
    }
    NIMBRA_TRY(auto ms, ParseDomain({}, std::move(tree), "dns.fallback-filter.domain", {}));
    dns.fallback_domain_filter.insert(dns.fallback_domain_filter.end(), ms.begin(), ms.end());
  }
  if (!ff.geosite.empty()) {
    // Logged once per parse, however many entries there are, and the entries still take effect.
    log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
    for (size_t i = 0; i < ff.geosite.size(); ++i) {
      auto m = rules::common::NewGEOSITE(ff.geosite[i], "dns.fallback-filter.geosite");
      if (!m) return Fail(m.error().Wrapf("DNS FallbackGeosite[{}] format error", i));
      dns.fallback_domain_filter.push_back(std::move(*m));
    }
  }
  return Ok();
}

}  // namespace

// A disabled section is still parsed in full, so bad text in it fails the profile. Turning DNS off
// lifts just the demand for a nameserver.
Result<std::shared_ptr<DNS>> ParseDNS(const RawConfig& raw, const RuleProviderTable& providers) {
  const RawDNS& c = raw.dns;
  if (c.enable && c.nameserver.empty()) {
    return Failf("if DNS configuration is turned on, NameServer cannot be empty");
  }
  if (c.respect_rules && c.proxy_server_nameserver.empty()) {
    return Failf("if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty");
  }
  auto dns = std::make_shared<DNS>();
  DNS& d = *dns;
  d.enable = c.enable;
  d.prefer_h3 = c.prefer_h3;
  d.ipv6 = c.ipv6;
  d.ipv6_timeout = c.ipv6_timeout;
  d.use_hosts = c.use_hosts;
  d.use_system_hosts = c.use_system_hosts;
  d.listen = c.listen;
  d.enhanced_mode = c.enhanced_mode;
  d.cache_algorithm = c.cache_algorithm;
  d.cache_max_size = c.cache_max_size;

  NIMBRA_TRY(d.nameserver, dns::ParseNameServer(c.nameserver, c.respect_rules, c.prefer_h3));
  NIMBRA_TRY(d.fallback, dns::ParseNameServer(c.fallback, c.respect_rules, c.prefer_h3));
  NIMBRA_TRY(d.nameserver_policy, ParseNameServerPolicy(c.nameserver_policy, providers, c.respect_rules, c.prefer_h3));
  // Parsed with respect_rules off even when the profile turns it on; the direct and default
  // servers are treated the same way.
  NIMBRA_TRY(d.proxy_server_nameserver, dns::ParseNameServer(c.proxy_server_nameserver, false, c.prefer_h3));
  NIMBRA_TRY(d.proxy_server_policy,
             ParseNameServerPolicy(c.proxy_server_nameserver_policy, providers, false, c.prefer_h3));
  // Tests the parsed lists, so a policy needs at least one plain proxy server nameserver to stand
  // beside it.
  if (!d.proxy_server_policy.empty() && d.proxy_server_nameserver.empty()) {
    return Failf("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set");
  }
  NIMBRA_TRY(d.direct_nameserver, dns::ParseNameServer(c.direct_nameserver, false, c.prefer_h3));
  d.direct_follow_policy = c.direct_nameserver_follow_policy;

  // Omitting the key keeps the built-in servers; an explicit empty list is what ends up here.
  if (c.default_nameserver.empty()) return Failf("default nameserver should have at least one nameserver");
  NIMBRA_TRY(d.default_nameserver, dns::ParseNameServer(c.default_nameserver, false, c.prefer_h3));
  for (const auto& ns : d.default_nameserver) {
    // A system entry is accepted without the check for a literal address.
    if (ns.net == "system") continue;
    if (!IsPureIPServer(ns)) return Failf("default nameserver should be pure IP");
  }

  // Checked in every DNS mode. An empty text leaves the prefix invalid, which the pool step below
  // reads as not wanted.
  if (!c.fake_ip_range.empty()) {
    NIMBRA_TRY(d.fake_ip_range, Prefix::FromText(c.fake_ip_range));
    if (!d.fake_ip_range.Is4()) return Failf("dns.fake-ip-range must be a IPv4 prefix");
  }
  if (!c.fake_ip_range6.empty()) {
    NIMBRA_TRY(d.fake_ip_range6, Prefix::FromText(c.fake_ip_range6));
    if (d.fake_ip_range6.Is4()) return Failf("dns.fake-ip-range6 must be a IPv6 prefix");
  }

  if (c.enhanced_mode == constant::DNSMode::FakeIP) {
    std::unique_ptr<trie::DomainTrie<trie::Empty>> host;
    // Names of fallback servers are collected to join the fake-IP filter in the modes that use
    // matchers; literal addresses need no entry. Without fallback servers the trie stays null.
    if (!d.fallback.empty()) {
      host = std::make_unique<trie::DomainTrie<trie::Empty>>();
      for (const auto& ns : d.fallback) {
        if (IsIPText(ns.addr)) continue;
        (void)host->Insert(ns.addr, trie::Empty{});  // server URLs are not domains; skipped
      }
    }
    auto skipper = std::make_shared<FakeIPSkipper>();
    skipper->mode = c.fake_ip_filter_mode;
    // One of the two lists of the skipper is filled, depending on the mode, so its readers must
    // look at mode first.
    if (c.fake_ip_filter_mode == constant::FilterMode::FilterRule) {
      NIMBRA_TRY(skipper->rules, ParseFakeIPRules(c.fake_ip_filter, providers));
    } else {
      NIMBRA_TRY(skipper->host, ParseDomain(c.fake_ip_filter, std::move(host), "dns.fake-ip-filter", providers));
    }
    d.fake_ip_skipper = std::move(skipper);
    d.fake_ip_ttl = c.fake_ip_ttl;

    // One range is enough: a profile may run with IPv4, IPv6 or both.
    if (!d.fake_ip_range.IsValid() && !d.fake_ip_range6.IsValid()) {
      return Failf("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
    }
    FakeIPPoolMaker maker;
    {
      // Copies the maker and releases the lock before calling it. A slow maker then blocks nobody,
      // and one that calls SetFakeIPPoolMaker does not deadlock on this non-recursive mutex.
      std::lock_guard lock(g_pool_mu);
      maker = g_pool_maker;
    }
    if (!maker) return Failf("fake-ip pool support is not installed");
    const bool persist = raw.profile.store_fake_ip;
    if (d.fake_ip_range.IsValid()) {
      // Each valid range gets a pool of its own, both with size 1000 and the persistence setting
      // from the profile section.
      NIMBRA_TRY(d.fake_ip_pool, maker(FakeIPPoolOptions{d.fake_ip_range, 1000, persist}));
    }
    if (d.fake_ip_range6.IsValid()) {
      NIMBRA_TRY(d.fake_ip_pool6, maker(FakeIPPoolOptions{d.fake_ip_range6, 1000, persist}));
    }
  }

  // Filters are read just when there are fallback servers. Otherwise a malformed filter goes
  // unreported and no GeoIP matcher is built.
  if (!c.fallback.empty()) NIMBRA_TRY_VOID(ParseFallbackFilter(c.fallback_filter, d));
  return dns;
}

}  // namespace nimbra::config
