/*
 * Feeds inline YAML profiles through the DNS section parser and checks either the resulting
 * settings or the exact error text. The plain cases go through two helpers that chain
 * UnmarshalRawConfig and ParseDNS. The rule-set cases add a fixture whose provider table and
 * rule-set constructor are backed by the same fake providers. That constructor and the fake-IP
 * pool maker are installed through global setters, so the tests that set them also clear them.
 */
#include "config/dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules/common/rule_set.h"

namespace nimbra::config {
namespace {

// NIMBRA_TRY hands a YAML failure straight back, so callers see an unmarshalling error and a DNS
// section error in the same form.
Result<std::shared_ptr<DNS>> DnsOf(const std::string& yaml, const RuleProviderTable& providers = {}) {
  NIMBRA_TRY(RawConfig raw, UnmarshalRawConfig(yaml));
  return ParseDNS(raw, providers);
}

// Success becomes the text "<ok>", so a profile that parses when it should fail shows up as a
// plain string mismatch, and error() is not called on a good result.
std::string ErrorOf(const std::string& yaml, const RuleProviderTable& providers = {}) {
  auto r = DnsOf(yaml, providers);
  return r ? "<ok>" : r.error().Message();
}

TEST(DnsSection, ErrorTable) {
  struct Case {
    std::string yaml;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"dns: {enable: true, nameserver: []}", "if DNS configuration is turned on, NameServer cannot be empty"},
      {"dns: {respect-rules: true}",
       "if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty"},
      {"dns: {proxy-server-nameserver-policy: {a.example: 1.1.1.1}}",
       "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
      {"dns: {default-nameserver: []}", "default nameserver should have at least one nameserver"},
      {"dns: {default-nameserver: [dns.example]}", "default nameserver should be pure IP"},
      {"dns: {default-nameserver: [tls://dns.example]}", "default nameserver should be pure IP"},
      {"dns: {default-nameserver: ['dhcp://eth0']}", "default nameserver should be pure IP"},
      {"dns: {default-nameserver: ['rcode://refused']}", "default nameserver should be pure IP"},
      {"dns: {fake-ip-range: 'fd00::/8'}", "dns.fake-ip-range must be a IPv4 prefix"},
      {"dns: {fake-ip-range6: '10.0.0.0/8'}", "dns.fake-ip-range6 must be a IPv6 prefix"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-range: ''}",
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {"dns: {nameserver-policy: {'x..y': 1.1.1.1}}", "DNS ResoverRule invalid domain: x..y"},
      {"dns: {nameserver-policy: {a.example: {x: 1}}}", "value format error, must be string or array"},
      {"dns: {fallback: [8.8.8.8], fallback-filter: {geoip: false, ipcidr: [10.0.0.0/8, nope]}}",
       "DNS FallbackIP[1] format error: invalid prefix \"nope\": no '/'"},
      {"dns: {fallback: [8.8.8.8], fallback-filter: {geoip: false, domain: [a.example, 'x..y']}}",
       "DNS FallbackDomain[1] format error: invalid domain"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['DOMAIN,a.example,proxy']}",
       "dns.fake-ip-filter[0] [DOMAIN,a.example,proxy] error: invalid action 'proxy', must be 'fake-ip' or "
       "'real-ip'"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['IP-CIDR,10.0.0.0/8,fake-ip']}",
       "dns.fake-ip-filter[0] [IP-CIDR,10.0.0.0/8,fake-ip] error: rule type 'IP-CIDR' not supported, only "
       "domain-based rules allowed"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['RULE-SET,nope,real-ip']}",
       "dns.fake-ip-filter[0] [RULE-SET,nope,real-ip] error: rule-set 'nope' not found"},
      {"dns: {nameserver-policy: {'rule-set:nope': 1.1.1.1}}", "not found rule-set: nope"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
  // profile tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.yaml), c.err) << c.yaml;
}

TEST(DnsSection, DefaultsAndPureIPDefaults) {
  // A profile without a dns section still yields a full settings object, so what follows pins the
  // defaults.
  auto d = DnsOf("");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_FALSE((*d)->enable);
  EXPECT_EQ((*d)->enhanced_mode, constant::DNSMode::Mapping);
  EXPECT_EQ((*d)->fake_ip_range.ToText(), "198.18.0.1/16");
  // IPv6 has no default range, so the prefix stays invalid until a profile sets one.
  EXPECT_FALSE((*d)->fake_ip_range6.IsValid());
  EXPECT_EQ((*d)->nameserver.size(), 2u);
  EXPECT_FALSE((*d)->default_nameserver.empty());
  EXPECT_FALSE((*d)->fake_ip_skipper);
  EXPECT_TRUE((*d)->fallback_ip_filter.empty());  // no fallback list: no filters

  // The accepting side of the "should be pure IP" rows above. A URL passes when its host is an IP
  // literal, whatever the scheme, path or port, and the bracketed IPv6 form counts too. The entry
  // "system" carries no host name and is accepted as well.
  d = DnsOf("dns: {default-nameserver: ['https://1.1.1.1/dns-query', 'tls://[2001:db8::1]:853', system, "
            "'udp://9.9.9.9']}");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ((*d)->default_nameserver.size(), 4u);
}

TEST(DnsSection, PolicyExpansionKeepsDocumentOrder) {
  // Two keys give three entries, because the first key is split at its comma. The names are
  // written b before a on purpose of the check: a table sorted by name would swap them and fail
  // the test.
  auto d = DnsOf(
      "dns:\n  nameserver-policy:\n    'b.example,a.example': [1.1.1.1, 'tls://8.8.8.8']\n"
      "    '+.c.example': 'https://9.9.9.9/q'\n");
  ASSERT_TRUE(d) << d.error().Message();
  const auto& p = (*d)->nameserver_policy;
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].domain, "b.example");
  EXPECT_EQ(p[1].domain, "a.example");
  EXPECT_EQ(p[0].nameservers, p[1].nameservers);  // one list per key
  EXPECT_EQ(p[0].nameservers->size(), 2u);
  EXPECT_EQ(p[2].domain, "+.c.example");
  EXPECT_EQ((*p[2].nameservers)[0].net, "https");
}

// A rule provider that only answers what the DNS step asks of it.
class FakeProvider final : public constant::provider::RuleProvider {
 public:
  // The behavior is fixed per instance, since it decides whether the parser accepts the provider
  // for a domain list or an address list.
  FakeProvider(std::string name, constant::provider::RuleBehavior b) : name_(std::move(name)), b_(b) {}
  Task<Result<>> Initial() override { co_return Ok(); }
  const std::string& Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  Task<Result<>> Update() override { co_return Ok(); }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }
  constant::provider::RuleBehavior Behavior() const override { return b_; }
  int Count() const override { return 1; }
  // Looks at the host alone and ignores the behavior, so a test gets one name that hits and can
  // use any other as a miss.
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper&) const override {
    return m.Host == "hit.example";
  }
  std::any Strategy() const override { return {}; }

 private:
  std::string name_;
  constant::provider::RuleBehavior b_;
};

// The rule the fixture's constructor returns for a provider name. It derives from constant::Rule
// and offers no MatchDomain of its own, so ParseDomainRuleSet has to wrap it in its adapter, and
// the policy test exercises that path. It shares ownership of the provider, which therefore lives
// as long as the rule.
class RuleSetRule final : public constant::Rule {
 public:
  explicit RuleSetRule(std::shared_ptr<FakeProvider> p, std::string adapter)
      : p_(std::move(p)), adapter_(std::move(adapter)) {}
  const std::string& Adapter() const override { return adapter_; }
  constant::MatchResult Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override {
    return {p_->Match(m, h), adapter_};
  }
  const std::string& Payload() const override { return p_->Name(); }
  std::vector<std::string> ProviderNames() const override { return {p_->Name()}; }
  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }

 private:
  std::shared_ptr<FakeProvider> p_;
  std::string adapter_;
};

class DnsRuleSets : public ::testing::Test {
 protected:
  void SetUp() override {
    using constant::provider::RuleBehavior;
    // One provider for each behavior that the parser treats differently: domain, address and
    // classical.
    for (auto [name, b] : {std::pair{"dom", RuleBehavior::Domain}, std::pair{"ip", RuleBehavior::IPCIDR},
                           std::pair{"cls", RuleBehavior::Classical}}) {
      auto p = std::make_shared<FakeProvider>(name, b);
      // Both maps hold the same object. The parser needs the table of base pointers, while the
      // constructor below needs the concrete type to build a RuleSetRule.
      providers_[name] = p;
      fakes_[name] = p;
    }
    // The lambda captures this fixture, so it must not stay installed after the fixture is gone;
    // TearDown removes it.
    rules::common::SetRuleSetConstructor(
        [this](std::string_view provider, std::string_view adapter, bool, bool) -> Result<constant::RulePtr> {
          auto it = fakes_.find(std::string(provider));
          if (it == fakes_.end()) return Failf("no provider {}", provider);
          return constant::RulePtr(std::make_shared<RuleSetRule>(it->second, std::string(adapter)));
        });
  }
  void TearDown() override { rules::common::SetRuleSetConstructor(nullptr); }

  RuleProviderTable providers_;
  std::map<std::string, std::shared_ptr<FakeProvider>> fakes_;
};

TEST_F(DnsRuleSets, PolicyAndFilterRuleSets) {
  // The upper-case prefix shows that it is matched without regard to case. The list "dom,cls"
  // gives one policy entry per set, in that order, so entry 0 is the domain provider.
  auto d = DnsOf("dns: {nameserver-policy: {'RULE-SET:dom,cls': 1.1.1.1}}", providers_);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ((*d)->nameserver_policy.size(), 2u);
  ASSERT_TRUE((*d)->nameserver_policy[0].matcher);
  EXPECT_TRUE((*d)->nameserver_policy[0].matcher->MatchDomain("hit.example"));
  EXPECT_FALSE((*d)->nameserver_policy[0].matcher->MatchDomain("miss.example"));

  // An address set cannot decide about a name, so it is refused both as a policy key and in a
  // fake-ip filter rule, each with its own wording.
  EXPECT_EQ(ErrorOf("dns: {nameserver-policy: {'rule-set:ip': 1.1.1.1}}", providers_),
            "rule provider type error, except domain,actual IPCIDR");
  EXPECT_EQ(ErrorOf("dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, "
                    "fake-ip-filter: ['RULE-SET,ip,fake-ip']}",
                    providers_),
            "dns.fake-ip-filter[0] [RULE-SET,ip,fake-ip] error: rule-set behavior is IPCIDR, must be domain or "
            "classical");
  // The opposite mismatch, a domain set in an address list. Passing a null set is allowed, because
  // ParseIPCIDR makes one when the first plain entry needs it.
  auto m = ParseIPCIDR({"rule-set:dom"}, nullptr, "sniffer.skip-dst-address", providers_);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "rule provider type error, except ipcidr,actual Domain");
}

TEST(DnsSection, FakeIPPools) {
  // Without the fake-IP component a fake-ip profile is refused, never run poolless.
  SetFakeIPPoolMaker(nullptr);
  EXPECT_EQ(ErrorOf("dns: {enhanced-mode: fake-ip}"), "fake-ip pool support is not installed");

  std::vector<FakeIPPoolOptions> made;
  // Records each request and reports success with a null pool, so the test sees what the parser
  // asks for without building real pools.
  SetFakeIPPoolMaker([&](const FakeIPPoolOptions& o) -> Result<std::shared_ptr<fakeip::Pool>> {
    made.push_back(o);
    return std::shared_ptr<fakeip::Pool>();
  });
  // Both ranges are in play here: the IPv4 one comes from the default and the IPv6 one from the
  // profile, so two pools are requested, IPv4 first.
  auto d = DnsOf("profile: {store-fake-ip: true}\n"
                 "dns: {enhanced-mode: fake-ip, fake-ip-range6: 'fdfe::1/64', fake-ip-filter: ['+.lan', 'REAL-IP'],\n"
                 "      fake-ip-filter-mode: whitelist}");
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].prefix.ToText(), "198.18.0.1/16");
  EXPECT_EQ(made[0].size, 1000);
  EXPECT_TRUE(made[0].persistence);
  EXPECT_EQ(made[1].prefix.ToText(), "fdfe::1/64");
  ASSERT_TRUE((*d)->fake_ip_skipper);
  EXPECT_EQ((*d)->fake_ip_skipper->mode, constant::FilterMode::FilterWhiteList);
  // Two filter entries but one matcher, as plain domain texts are gathered into a single set.
  ASSERT_EQ((*d)->fake_ip_skipper->host.size(), 1u);
  EXPECT_TRUE((*d)->fake_ip_skipper->host[0]->MatchDomain("x.lan"));

  // In rule mode each filter entry is a whole rule, with the action in its last field. The action
  // is case-insensitive and stored in lower case, so REAL-IP comes back as the adapter "real-ip".
  auto rule_mode = DnsOf("dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, "
                         "fake-ip-filter: ['DOMAIN-SUFFIX,lan,REAL-IP', 'MATCH,fake-ip']}");
  ASSERT_TRUE(rule_mode) << rule_mode.error().Message();
  EXPECT_EQ((*rule_mode)->fake_ip_skipper->rules.size(), 2u);
  EXPECT_EQ((*rule_mode)->fake_ip_skipper->rules[0]->Adapter(), "real-ip");
  // The maker refers to the local vector, so it is removed before that vector goes away.
  SetFakeIPPoolMaker(nullptr);
}

}  // namespace
}  // namespace nimbra::config
