/*
 * Runs ParseProxyGroup on short YAML mappings and checks the resulting group, the error text and
 * what happened to the provider table. The fixture builds fresh proxy and provider tables for each
 * test, and its helpers parse the text, cast the result to the expected group type and read back
 * names, JSON fields or the health check. Within one test the provider table carries over from one
 * parse to the next, so groups with proxies need distinct names unless their entry is erased. A
 * fake provider records the health-check registrations it receives.
 */
#include "adapter/outboundgroup/parser.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/outbound/direct.h"
#include "adapter/outboundgroup/groups.h"
#include "adapter/provider/provider.h"
#include "adapter/proxy.h"
#include "common/yaml/yaml.h"
#include "log/log.h"

namespace nimbra::outboundgroup::parser_test {
namespace {

using VT = constant::provider::VehicleType;

// A provider whose health-check URL the test sets and whose registrations it
// reads back.
class FakeProvider final : public constant::provider::ProxyProvider {
 public:
  // The defaults describe a file provider without a health-check URL. An empty URL makes the
  // parser move on to the next provider when it looks for one to adopt.
  FakeProvider(std::string name, std::vector<constant::ProxyPtr> proxies, std::string hc_url = "",
               VT vt = VT::File)
      : name_(std::move(name)), proxies_(std::move(proxies)), hc_url_(std::move(hc_url)), vt_(vt) {}
  Task<Result<>> Initial() override { co_return Ok(); }
  const std::string& Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Task<Result<>> Update() override { co_return Ok(); }
  // GetProviders decides on this value, so passing Compatible makes the fake look like another
  // group's own provider and be refused in "use".
  VT VehicleType() const override { return vt_; }
  int Count() const override { return int(proxies_.size()); }
  Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return hc_url_; }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  // Appends and never merges, so the size of the list equals the number of calls. Filter comes
  // before interval here, the reverse of AddTestUrlToProviders.
  void RegisterHealthCheckTask(std::string url, const utils::IntRanges<uint16_t>& expected, std::string filter,
                               uint32_t interval) override {
    registered.push_back({std::move(url), expected, std::move(filter), interval});
  }
  void Touch() override {}
  uint32_t Version() const override { return 1; }

  // Filled by position in RegisterHealthCheckTask, so the field order must stay url, expected,
  // filter, interval.
  struct Registration {
    std::string url;
    utils::IntRanges<uint16_t> expected;
    std::string filter;
    uint32_t interval;
  };
  std::vector<Registration> registered;

 private:
  std::string name_;
  std::vector<constant::ProxyPtr> proxies_;
  std::string hc_url_;
  VT vt_;
};

class GroupParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The explicit conversions give the initializer list a single element type. The COMPATIBLE
    // adapter has to be in the table because the parser looks it up for every group that names no
    // empty-fallback.
    for (auto a : {constant::ProxyAdapterPtr(outbound::NewDirect()), constant::ProxyAdapterPtr(outbound::NewReject()),
                   constant::ProxyAdapterPtr(outbound::NewCompatible())})
      proxies_[a->Name()] = adapter::NewProxy(a);
    // Profile proxies, by name: HK1, HK2, US1, JP1 (sorted below as the loader does).
    for (const char* n : {"HK1", "US1", "HK2", "JP1"}) {
      // Plain direct outbounds are enough here, since the tests compare only their names.
      outbound::DirectOption o;
      o.Name = n;
      proxies_[n] = adapter::NewProxy(outbound::NewDirectWithOption(o));
      all_proxies_.push_back(n);
    }
    // The parser keeps the order it is given, so the sorted list HK1, HK2, JP1, US1 is what the
    // include-all expectations rest on.
    std::sort(all_proxies_.begin(), all_proxies_.end());
    // The two providers differ in both respects the tests need: "sub" holds JP1 and has a URL,
    // "plain" holds US1 and has none.
    sub_ = std::make_shared<FakeProvider>("sub", std::vector<constant::ProxyPtr>{proxies_["JP1"]},
                                          "http://sub.test/check");
    plain_ = std::make_shared<FakeProvider>("plain", std::vector<constant::ProxyPtr>{proxies_["US1"]});
    providers_["sub"] = sub_;
    providers_["plain"] = plain_;
    all_providers_ = {"plain", "sub"};
  }

  // ASSERT macros need a void function, so a YAML failure is recorded with EXPECT and then
  // returned as an error.
  Result<constant::ProxyAdapterPtr> Parse(std::string_view text) {
    auto node = yaml::Parse(text);
    EXPECT_TRUE(node.has_value()) << text;
    if (!node) return Fail(node.error());
    return ParseProxyGroup(*node, proxies_, providers_, all_proxies_, all_providers_);
  }
  // Returns null both when parsing fails and when the group is of another type, so callers assert
  // on the pointer before using it.
  template <class G>
  std::shared_ptr<G> ParseAs(std::string_view text) {
    auto g = Parse(text);
    // The message is read only on failure, because a successful result holds no error.
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().Message());
    if (!g) return nullptr;
    auto typed = std::dynamic_pointer_cast<G>(*g);
    EXPECT_NE(typed, nullptr);
    return typed;
  }
  // Keeps order and duplicates, which the include-all test depends on.
  static std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p->Name());
    return out;
  }
  // Reads a text field only; a key that is absent or holds another kind of value throws and fails
  // the test.
  static std::string JsonKey(const constant::ProxyAdapter& g, const char* key) {
    auto j = g.MarshalJSON();
    EXPECT_TRUE(j.has_value());
    return std::string(boost::json::parse(*j).as_object().at(key).as_string());
  }
  // Meant for the entries the parser adds itself. A FakeProvider is not a ProviderHandle, so the
  // cast would give null for "sub" or "plain".
  const provider::HealthCheckPtr& OwnCheck(const std::string& name) {
    auto* h = dynamic_cast<provider::ProviderHandle*>(providers_.at(name).get());
    EXPECT_NE(h, nullptr);
    return h->GetHealthCheck();
  }

  ProxyTable proxies_;
  // Passed to the parser by reference, so the compatible providers of earlier groups in the same
  // test stay in it.
  ProviderTable providers_;
  std::vector<std::string> all_proxies_, all_providers_;
  // The same objects as in providers_, kept under their concrete type so that tests can read the
  // recorded registrations.
  std::shared_ptr<FakeProvider> sub_, plain_;
};

TEST_F(GroupParserTest, ErrorTexts) {
  // The group's own provider would collide with the provider "sub"; "own" is
  // another group's compatible provider.
  providers_["own"] = std::make_shared<FakeProvider>("own", std::vector<constant::ProxyPtr>{}, "", VT::Compatible);
  // The expected texts for bad ranges and patterns come from the functions the parser calls, so
  // the table does not repeat their wording.
  const auto bad_range = utils::NewUnsignedRanges<uint16_t>("abc");
  ASSERT_FALSE(bad_range.has_value());
  const auto bad_regex = CompileFilters("(");
  ASSERT_FALSE(bad_regex.has_value());

  struct Case {
    const char* yaml;
    std::string want;
  };
  // Most errors carry the group name in front, but format, type and strategy errors do not. A bad
  // filter is compiled by the parser only with include-all-proxies and otherwise refused by the
  // group's factory; both ways give the same text. In 'a`(' the backtick separates two patterns
  // and only the second is bad.
  const Case cases[] = {
      {"{name: g}", "format error"},
      {"{type: select, proxies: [DIRECT]}", "format error"},
      {"{name: '', type: select}", "format error"},
      {"{name: g, type: select, proxies: [DIRECT], empty-fallback: NOPE}", "g: empty fallback proxy 'NOPE' not found"},
      {"{name: g, type: select}", "g: `use` or `proxies` missing"},
      {"{name: g, type: select, proxies: [DIRECT], expected-status: abc}", "g: " + bad_range.error().Message()},
      {"{name: g, type: select, use: [nope]}", "g: 'nope' not found"},
      {"{name: g, type: select, use: [sub, own]}", "g: proxy group own can't contains in `use`"},
      {"{name: g, type: select, proxies: [DIRECT, NOPE]}", "g: 'NOPE' not found"},
      {"{name: sub, type: select, proxies: [DIRECT]}", "sub: duplicate provider name"},
      {"{name: g, type: select, proxies: [DIRECT], filter: '('}", "g: " + bad_regex.error().Message()},
      {"{name: g, type: fallback, proxies: [DIRECT], exclude-filter: 'a`('}", "g: " + bad_regex.error().Message()},
      {"{name: g, type: select, include-all-proxies: true, filter: '('}", "g: " + bad_regex.error().Message()},
      {"{name: g, type: relay, proxies: [DIRECT]}",
       "unsupported type: The group [g] with relay type was removed, please using dialer-proxy instead"},
      {"{name: g, type: Select, proxies: [DIRECT]}", "unsupported type: Select"},
      {"{name: g, type: load-balance, proxies: [DIRECT], strategy: Round-Robin}", "unsupported strategy: Round-Robin"},
      // Steps before the type come first, whatever the type.
      {"{name: g, type: relay}", "g: `use` or `proxies` missing"},
      // A tolerance beyond 16 bits is refused, not cut down to a small value.
      {"{name: g, type: url-test, proxies: [DIRECT], tolerance: 70000}", "g: tolerance 70000 out of range 0-65535"},
      {"{name: g, type: url-test, proxies: [DIRECT], tolerance: -1}", "g: tolerance -1 out of range 0-65535"},
      {"{name: g, type: url-test, proxies: [DIRECT], tolerance: 18446744073709551615}",
       "g: tolerance 18446744073709551615 out of range 0-65535"},
      // Negative or oversized seconds would wrap into a huge interval.
      {"{name: g, type: url-test, proxies: [DIRECT], interval: -5}", "g: interval -5 out of range 0-4294967295"},
      {"{name: g, type: url-test, proxies: [DIRECT], timeout: 4294967296}",
       "g: timeout 4294967296 out of range 0-4294967295"},
  };
  for (const auto& c : cases) {
    auto g = Parse(c.yaml);
    ASSERT_FALSE(g.has_value()) << c.yaml;
    EXPECT_EQ(g.error().Message(), c.want) << c.yaml;
    // Most cases share the name "g". Had the relay case left its entry behind, the next one would
    // stop at "duplicate provider name" instead of reaching the type check.
    providers_.erase("g");  // a case that got as far as its own provider
  }
}

TEST_F(GroupParserTest, OwnProxiesBecomeACompatibleProvider) {
  auto sel = ParseAs<Selector>("{name: s, type: select, proxies: [DIRECT]}");
  ASSERT_NE(sel, nullptr);
  ASSERT_TRUE(providers_.contains("s"));
  EXPECT_EQ(providers_["s"]->VehicleType(), VT::Compatible);
  ASSERT_EQ(sel->Providers().size(), 1u);
  // Compares pointers: the group must hold the very provider found in the table, not an equal
  // copy.
  EXPECT_EQ(sel->Providers()[0], providers_["s"]);
  EXPECT_EQ(OwnCheck("s")->URL(), DefaultTestURL());
  // A select group without an interval keeps 0 and does not get the 300 seconds of the other
  // types.
  EXPECT_EQ(OwnCheck("s")->Interval().count(), 0);
  EXPECT_TRUE(OwnCheck("s")->Lazy());
  EXPECT_EQ(Names(sel->Proxies()), (std::vector<std::string>{"DIRECT"}));

  // Other kinds check their own proxies every 300 seconds unless told otherwise.
  auto ut = ParseAs<URLTest>("{name: u, type: url-test, proxies: [DIRECT], lazy: false}");
  ASSERT_NE(ut, nullptr);
  EXPECT_EQ(OwnCheck("u")->Interval().count(), 300);
  EXPECT_FALSE(OwnCheck("u")->Lazy());
  ASSERT_NE(ParseAs<Fallback>("{name: f, type: fallback, proxies: [DIRECT], interval: 60, timeout: 900}"), nullptr);
  // An interval that is given wins over the default, so 60 stays 60.
  EXPECT_EQ(OwnCheck("f")->Interval().count(), 60);
  EXPECT_EQ(OwnCheck("f")->Timeout().count(), 900);

  // The own provider comes before the providers of "use".
  auto mix = ParseAs<Selector>("{name: m, type: select, proxies: [HK1], use: [plain]}");
  ASSERT_NE(mix, nullptr);
  // HK1 comes from the group's own provider and US1 from "plain".
  EXPECT_EQ(Names(mix->Proxies()), (std::vector<std::string>{"HK1", "US1"}));

  // Without "proxies" no provider is added, so a provider's name is free to use.
  ASSERT_NE(ParseAs<Selector>("{name: plain, type: select, use: [sub]}"), nullptr);
  // The entry must still be the original object, since a group with only "use" never writes to the
  // table.
  EXPECT_EQ(providers_["plain"], plain_);
}

TEST_F(GroupParserTest, TestUrlFromProvidersOrRegistered) {
  // No "url": the first provider's own health-check URL, nothing registered.
  auto a = ParseAs<URLTest>("{name: a, type: url-test, use: [plain, sub]}");
  ASSERT_NE(a, nullptr);
  // "plain" is asked first but has an empty URL, so the search goes on and adopts the one from
  // "sub".
  EXPECT_EQ(JsonKey(*a, "testUrl"), "http://sub.test/check");
  EXPECT_TRUE(sub_->registered.empty());
  EXPECT_TRUE(plain_->registered.empty());

  // With "url": every provider gets the group's test.
  auto b = ParseAs<URLTest>(
      "{name: b, type: url-test, use: [sub], url: 'http://group.test/', interval: 30, expected-status: '204/200-299', "
      "filter: JP}");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(JsonKey(*b, "testUrl"), "http://group.test/");
  // Exactly one registration, because the group parsed before had no URL and left the list empty.
  ASSERT_EQ(sub_->registered.size(), 1u);
  EXPECT_EQ(sub_->registered[0].url, "http://group.test/");
  // The ranges are parsed again from the same text, so the comparison covers both 204 and the span
  // 200-299.
  EXPECT_EQ(sub_->registered[0].expected, utils::NewUnsignedRanges<uint16_t>("204/200-299").value());
  EXPECT_EQ(sub_->registered[0].filter, "JP");
  EXPECT_EQ(sub_->registered[0].interval, 30u);
  EXPECT_EQ(JsonKey(*b, "expectedStatus"), "204/200-299");

  // Neither: the engine's default test URL (the select group shows it as "").
  auto c = ParseAs<Fallback>("{name: c, type: fallback, use: [plain]}");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(JsonKey(*c, "testUrl"), DefaultTestURL());
  // No expected status was given, and the parser shows blank text as "*".
  EXPECT_EQ(JsonKey(*c, "expectedStatus"), "*");
}

TEST_F(GroupParserTest, IncludeAll) {
  // Two patterns matching the same name still list it once, in name order.
  auto f = ParseAs<Selector>("{name: f, type: select, include-all-proxies: true, filter: 'HK`K1`US'}");
  ASSERT_NE(f, nullptr);
  // HK1 matches both "HK" and "K1", HK2 matches "HK", US1 matches "US", and JP1 matches nothing
  // and is left out.
  EXPECT_EQ(Names(f->Proxies()), (std::vector<std::string>{"HK1", "HK2", "US1"}));

  // Nothing matches and no providers: only the empty-fallback proxy.
  auto none = ParseAs<Selector>("{name: none, type: select, include-all-proxies: true, filter: XX}");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(Names(none->Proxies()), (std::vector<std::string>{"COMPATIBLE"}));

  // Own names first, then all of the profile's proxies.
  auto own = ParseAs<Selector>("{name: own, type: select, proxies: [DIRECT], include-all-proxies: true}");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(Names(own->Proxies()), (std::vector<std::string>{"DIRECT", "HK1", "HK2", "JP1", "US1"}));

  // All providers replace the listed ones, in name order.
  auto prov = ParseAs<Selector>("{name: prov, type: select, use: [sub], include-all-providers: true}");
  ASSERT_NE(prov, nullptr);
  // Two providers and no third: without proxies the group adds none of its own. The groups parsed
  // earlier have entries in the table too, but all_providers_ names only "plain" and "sub".
  ASSERT_EQ(prov->Providers().size(), 2u);
  EXPECT_EQ(prov->Providers()[0], plain_);
  EXPECT_EQ(prov->Providers()[1], sub_);

  // "include-all" sets both.
  auto all = ParseAs<Selector>("{name: all, type: select, include-all: true}");
  ASSERT_NE(all, nullptr);
  // The four profile proxies come from the group's own provider, followed by US1 from "plain" and
  // JP1 from "sub". Names are not merged across providers, so those two appear twice.
  EXPECT_EQ(Names(all->Proxies()), (std::vector<std::string>{"HK1", "HK2", "JP1", "US1", "US1", "JP1"}));
}

TEST_F(GroupParserTest, ToleranceAndStrategyFromTheRawMapping) {
  struct Case {
    const char* yaml;
    uint16_t want;
  };
  // 65535 is the largest value accepted; ErrorTexts covers 70000 and -1, which are refused. Text
  // and floats are ignored without an error and leave 0, the same as a missing key.
  const Case cases[] = {
      {"{name: t1, type: url-test, proxies: [DIRECT], tolerance: 50}", 50},
      {"{name: t2, type: url-test, proxies: [DIRECT], tolerance: '50'}", 0},  // text: no effect
      {"{name: t3, type: url-test, proxies: [DIRECT], tolerance: 50.5}", 0},
      {"{name: t4, type: url-test, proxies: [DIRECT], tolerance: 65535}", 65535},
      {"{name: t5, type: url-test, proxies: [DIRECT]}", 0},
  };
  for (const auto& c : cases) {
    auto g = ParseAs<URLTest>(c.yaml);
    ASSERT_NE(g, nullptr) << c.yaml;
    EXPECT_EQ(g->Tolerance(), c.want) << c.yaml;
  }
  // A strategy that is absent or no text falls back to consistent hashing.
  for (const char* y : {"{name: l1, type: load-balance, proxies: [DIRECT]}",
                        "{name: l2, type: load-balance, proxies: [DIRECT], strategy: 7}",
                        "{name: l3, type: load-balance, proxies: [DIRECT], strategy: round-robin}"})
    EXPECT_NE(ParseAs<LoadBalance>(y), nullptr) << y;
}

TEST_F(GroupParserTest, RemovedKeysAreLoggedNotFatal) {
  // Subscribed before parsing, so that the messages logged during the parse are there to be read
  // afterwards.
  auto sub = log::Subscribe();
  auto g = ParseAs<Selector>("{name: rm, type: select, proxies: [DIRECT], routing-mark: 7, dialer-proxy: HK1}");
  ASSERT_NE(g, nullptr);
  std::vector<std::string> errors;
  // Drains what has arrived and stops when nothing is left. Other log levels are dropped so that
  // unrelated messages do not disturb the comparison.
  while (auto e = sub->TryReceive())
    if (e->LogLevel == log::LogLevel::ERROR) errors.push_back(e->Payload);
  log::UnSubscribe(sub);
  // The order follows the parser's checks, not the mapping: routing-mark is tested before
  // dialer-proxy. Comparing the whole list also shows that no interface-name message was logged.
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "The group [rm] with routing-mark configuration was removed, please set it directly on the "
                        "proxy instead",
                        "The group [rm] with dialer-proxy configuration is not allowed, please set it directly on the "
                        "proxy instead"}));
}

}  // namespace
}  // namespace nimbra::outboundgroup::parser_test
