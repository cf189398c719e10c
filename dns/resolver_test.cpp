#include "dns/resolver.h"

#include <gtest/gtest.h>

#include "component/resolver/hosts_table.h"
#include "dns/resolver_testing.h"

namespace nimbra::dns {
namespace {

using testing::Dnsmasq;
using testing::IP;
using testing::Probe;
using IPs = resolver::IPs;

// Matches a listed name and the names below it, only at a label boundary: with "a.test" listed,
// "x.a.test" matches and "xa.test" does not. The comparison is case sensitive and expects names
// without a trailing dot.
class SuffixMatcher final : public constant::DomainMatcher {
 public:
  explicit SuffixMatcher(std::vector<std::string> names) : names_(std::move(names)) {}
  bool MatchDomain(std::string_view d) const override {
    for (const auto& n : names_)
      if (d == n || d.ends_with("." + n)) return true;
    return false;
  }

 private:
  std::vector<std::string> names_;
};

class Net10Matcher final : public constant::IpMatcher {
 public:
  // The family check has to come first, because to_v4 has no valid result for an IPv6 address;
  // such an address simply never matches.
  bool MatchIp(const net::IP& ip) const override { return ip.is_v4() && ip.to_v4().to_bytes()[0] == 10; }
};

NameServer UDP(const std::string& addr) { return testing::NS("udp", addr); }

// Two callers ask q at once while the probe holds the exchange back; the
// second joins before the held exchange goes on.
std::vector<Result<msg::Msg>> TwoAtOnce(std::shared_ptr<Resolver> r, std::shared_ptr<Probe> probe, msg::Msg q) {
  return task::RunSync<std::vector<Result<msg::Msg>>>([&]() -> Task<std::vector<Result<msg::Msg>>> {
    auto ex = co_await asio::this_coro::executor;
    // Results are stored in the order the callers finish, which need not be the order they were
    // started in.
    auto out = std::make_shared<std::vector<Result<msg::Msg>>>();
    auto wg = std::make_shared<task::WaitGroup>();
    for (int i = 0; i < 2; ++i) {
      wg->Add(1);
      // Everything is passed as a parameter and nothing is captured: parameters are copied into
      // the coroutine frame, while captures would die with this temporary lambda as soon as the
      // statement ends.
      task::Spawn(ex, [](std::shared_ptr<Resolver> r, msg::Msg q, decltype(out) out, decltype(wg) wg) -> Task<void> {
        auto a = co_await r->ExchangeContext(task::Context(), q);
        out->push_back(std::move(a));
        wg->Done();
      }(r, q, out, wg));
    }
    // Each post gives the spawned callers a turn on the executor. The limit of 1000 turns lets a
    // test fail, not spin forever, if no exchange ever reaches the probe.
    for (int i = 0; i < 1000 && probe->waiting.load() == 0; ++i) co_await asio::post(ex, asio::use_awaitable);
    // The gate must open before the wait below, since the callers report Done only after the held
    // exchange has ended.
    probe->gate.Set();
    co_await wg->Wait();
    co_return *out;
  });
}

// The upstreams shared by every test: a main server, a fallback server that
// answers every name with 9.9.9.9 and a policy server answering 7.7.7.7.
class ResolverTest : public ::testing::Test {
 protected:
  // Without dnsmasq the pointers stay null and ok_ stays false, which SetUp turns into a skip.
  static void SetUpTestSuite() {
    if (!Dnsmasq::Available()) return;
    testing::InstallDirectDialer();
    main_ = new Dnsmasq();
    fallback_ = new Dnsmasq();
    policy_ = new Dnsmasq();
    // HTTPS record: priority 1, root target, alpn "h2", ech de:ad:be:ef.
    const std::string https = "000100" "0001000302" "6832" "00050004deadbeef";
    ok_ = main_->Start({"--address=/example.test/1.2.3.4", "--address=/example.test/2001:db8::4",
                        "--address=/inside.test/10.0.0.1", "--address=/v6only.test/2001:db8::6",
                        "--address=/fbonly.test/1.2.3.5", "--address=/ready.test/1.2.3.7",
                        "--txt-record=txtonly.test,x", "--local=/test/",
                        "--address=/v6only.other/2001:db8::7",
                        "--dns-rr=ech.test,65," + https},
                       "ready.test") &&
          fallback_->Start({"--address=/#/9.9.9.9"}, "ready.test") &&
          policy_->Start({"--address=/#/7.7.7.7"}, "ready.test");
  }
  // Also correct after a skipped suite, because deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    delete main_;
    delete fallback_;
    delete policy_;
    main_ = fallback_ = policy_ = nullptr;
  }
  void SetUp() override {
    // Availability is checked before ok_, since a missing dnsmasq leaves ok_ false too and would
    // otherwise be reported as a failure.
    if (!Dnsmasq::Available()) GTEST_SKIP() << "dnsmasq is not installed (apt-get install dnsmasq)";
    ASSERT_TRUE(ok_) << "dnsmasq did not start";
  }

  // T is named explicitly by the callers, because it cannot be deduced from a lambda that still
  // has to convert to std::function.
  template <typename T>
  static T Run(std::function<Task<T>()> f) {
    return task::RunSync<T>(std::move(f));
  }
  // The resolver is captured by reference, so it has to outlive the call; that holds because Run
  // blocks until the result is there.
  static Result<IPs> V4(resolver::Resolver& r, std::string host) {
    return Run<Result<IPs>>([&r, host] { return r.LookupIPv4(task::Context(), host); });
  }
  static Result<IPs> Dual(resolver::Resolver& r, std::string host) {
    return Run<Result<IPs>>([&r, host] { return r.LookupIP(task::Context(), host); });
  }
  // Returns the whole message, so a reply with an error Rcode still counts as a successful
  // exchange. Fqdn adds the trailing dot that tests calling SetQuestion directly write out
  // themselves.
  static Result<msg::Msg> Ask(resolver::Resolver& r, std::string name, uint16_t type) {
    msg::Msg q;
    q.SetQuestion(msg::Fqdn(name), type);
    return Run<Result<msg::Msg>>([&r, q] { return r.ExchangeContext(task::Context(), q); });
  }
  // Questions of the type `held` wait at the probe's gate; with the default TypeNone the tests
  // never need to open it.
  static std::shared_ptr<Probe> ProbeOf(const std::string& addr, uint16_t held = msg::TypeNone) {
    return std::make_shared<Probe>(NewPlainClient(addr, "udp"), held);
  }
  // A port that was just found free has no listener, so exchanges with this address fail.
  static std::string DeadAddress() { return "127.0.0.1:" + std::to_string(testing::FreePort()); }

  static inline Dnsmasq* main_ = nullptr;
  static inline Dnsmasq* fallback_ = nullptr;
  static inline Dnsmasq* policy_ = nullptr;
  static inline bool ok_ = false;
};

TEST_F(ResolverTest, PolicyServersAnswerMatchedNames) {
  Config cfg;
  cfg.MainNameServer = {UDP(main_->Address())};
  cfg.NameServerPolicy = {testing::DomainPolicy("+.policy.test", {UDP(policy_->Address())})};
  auto set = NewResolver(cfg);
  auto matched = V4(*set, "www.policy.test");
  ASSERT_TRUE(matched) << matched.error().Message();
  EXPECT_EQ(*matched, IPs{IP("7.7.7.7")});
  auto other = V4(*set, "example.test");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(*other, IPs{IP("1.2.3.4")});
}

// Entries are tried in the order of the configuration. "a.test" fits the first and second entries
// and gets the first one's name_error; "b.test" fits the second and third and gets refused. Were
// the two domain entries merged into one ahead of the matcher, "b.test" would yield
// not_implemented instead.
TEST_F(ResolverTest, PolicyOrderTrieMatcherTrie) {
  // Fixed-rcode servers tell which entry answered a TXT question.
  Config cfg;
  cfg.MainNameServer = {UDP(main_->Address())};
  auto both = std::make_shared<SuffixMatcher>(std::vector<std::string>{"a.test", "b.test"});
  cfg.NameServerPolicy = {
      testing::DomainPolicy("a.test", {testing::NS("rcode", "name_error")}),
      testing::MatcherPolicy(both, {testing::NS("rcode", "refused")}),
      testing::DomainPolicy("b.test", {testing::NS("rcode", "not_implemented")}),
  };
  auto set = NewResolver(cfg);
  // The matcher sits between the two domain entries, so they remain separate policies.
  EXPECT_EQ(set->Main->Opts().policy.size(), 3u);
  auto a = Ask(*set, "a.test", msg::TypeTXT);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Rcode, msg::RcodeNameError);
  auto b = Ask(*set, "b.test", msg::TypeTXT);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Rcode, msg::RcodeRefused);
}

TEST_F(ResolverTest, FallbackAndFallbackFilters) {
  Config cfg;
  cfg.MainNameServer = {UDP(main_->Address())};
  cfg.FallbackNameServer = {UDP(fallback_->Address())};
  cfg.FallbackIPFilter = {std::make_shared<Net10Matcher>()};
  cfg.FallbackDomainFilter = {std::make_shared<SuffixMatcher>(std::vector<std::string>{"fbonly.test"})};
  cfg.NameServerPolicy = {testing::DomainPolicy("inside.test", {UDP(main_->Address())})};
  auto set = NewResolver(cfg);
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"example.test", "1.2.3.4"},      // main answer outside every filter
      {"www.inside.test", "9.9.9.9"},   // main answer inside a filter
      {"v6only.other", "9.9.9.9"},      // main server fails (refuses the A question)
      {"txtonly.test", "9.9.9.9"},      // main answer without addresses
      {"v6only.test", "9.9.9.9"},       // no such name for A
      {"fbonly.test", "9.9.9.9"},       // domain filter: fallback only
      {"inside.test", "10.0.0.1"},      // policy: the fallback is never asked
  };
  for (const auto& c : cases) {
    auto r = V4(*set, c.host);
    ASSERT_TRUE(r) << c.host << ": " << r.error().Message();
    EXPECT_EQ(*r, IPs{IP(c.want)}) << c.host;
  }
}

TEST_F(ResolverTest, FailingFallbackErrorIsTheResult) {
  Config cfg;
  cfg.MainNameServer = {UDP(main_->Address())};
  cfg.FallbackNameServer = {UDP(DeadAddress())};
  cfg.FallbackIPFilter = {std::make_shared<Net10Matcher>()};
  auto set = NewResolver(cfg);
  auto trusted = V4(*set, "example.test");
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(*trusted, IPs{IP("1.2.3.4")});
  auto untrusted = V4(*set, "inside.test");
  ASSERT_FALSE(untrusted) << "the main answer must not stand in for a failed fallback";
  EXPECT_TRUE(untrusted.error().Is(ErrAllFailed)) << untrusted.error().Message();
}

TEST_F(ResolverTest, CacheHitAndStaleAnswerRefreshedOnce) {
  auto probe = ProbeOf(main_->Address());
  Resolver::Options o;
  o.main = {probe};
  // Options is copied into the resolver but the cache is a shared pointer, so the test reads and
  // writes the same cache the resolver uses.
  o.cache = newCache(Config{});
  auto r = std::make_shared<Resolver>(o);

  auto first = Ask(*r, "example.test", msg::TypeA);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = Ask(*r, "example.test", msg::TypeA);
  ASSERT_TRUE(second);
  // One exchange for two questions: the second answer came from the cache.
  EXPECT_EQ(probe->calls.load(), 1);
  ASSERT_EQ(second->Answer.size(), 1u);
  EXPECT_LE(second->Answer[0].Ttl, 300u);
  EXPECT_GE(second->Answer[0].Ttl, 1u);

  // An expired entry: answered at once with TTL 1, refreshed once behind.
  msg::Msg stale;
  stale.SetQuestion("stale.example.test.", msg::TypeA);
  stale.Response = true;
  // The three sections get different TTLs, 100, 200 and 300, so the check for 1 below proves that
  // each section was rewritten.
  stale.Answer.push_back(msg::RR::A("stale.example.test.", 100, IP("6.6.6.6")));
  stale.Ns.push_back(msg::RR::A("ns.example.test.", 200, IP("6.6.6.7")));
  stale.Extra.push_back(msg::RR::A("ns.example.test.", 300, IP("6.6.6.8")));
  // Stored with an expiry ten seconds in the past, under the same key the resolver will look up.
  o.cache->SetWithExpire(QuestionKey(stale.Question[0]), std::make_shared<const msg::Msg>(stale),
                         std::chrono::system_clock::now() - std::chrono::seconds(10));
  // Reset so that the count below covers the background refresh alone.
  probe->calls = 0;
  auto answered = Ask(*r, "stale.example.test", msg::TypeA);  // returns after the refresh ran
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->Answer.size(), 1u);
  EXPECT_EQ(answered->Answer[0].As<msg::IPData>()->Ip, IP("6.6.6.6"));
  for (const auto* sec : {&answered->Answer, &answered->Ns, &answered->Extra})
    for (const auto& rr : *sec) EXPECT_EQ(rr.Ttl, 1u);
  EXPECT_EQ(probe->calls.load(), 1);
  auto [fresh, expiry, found] = getMsgFromCache(*o.cache, stale.Question[0]);
  ASSERT_TRUE(found);
  ASSERT_EQ(fresh.Answer.size(), 1u);
  EXPECT_EQ(fresh.Answer[0].As<msg::IPData>()->Ip, IP("1.2.3.4"));
  EXPECT_GT(expiry, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

TEST_F(ResolverTest, ConcurrentIdenticalQuestionsShareOneExchange) {
  auto probe = ProbeOf(main_->Address(), msg::TypeA);
  Resolver::Options o;
  // No cache is set, so a single exchange can only mean that the second caller joined the first
  // one's call.
  o.main = {probe};
  auto r = std::make_shared<Resolver>(o);
  msg::Msg q;
  q.SetQuestion("example.test.", msg::TypeA);
  auto results = TwoAtOnce(r, probe, q);
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0] && results[1]);
  EXPECT_EQ(probe->calls.load(), 1);
  EXPECT_EQ(*results[0], *results[1]);
}

TEST_F(ResolverTest, CallerGivingUpLeavesTheExchangeToFillTheCache) {
  auto probe = ProbeOf(main_->Address(), msg::TypeA);
  Resolver::Options o;
  o.main = {probe};
  o.cache = newCache(Config{});
  auto r = std::make_shared<Resolver>(o);
  msg::Msg q;
  q.SetQuestion("example.test.", msg::TypeA);
  auto answer = Run<Result<msg::Msg>>([&]() -> Task<Result<msg::Msg>> {
    auto ex = co_await asio::this_coro::executor;
    auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
    // Cancels only once the exchange is waiting in the probe, so the caller gives up in the middle
    // of a running exchange and not before it starts.
    task::Spawn(ex, [](std::shared_ptr<Probe> p, task::CancelFunc cancel) -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < 1000 && p->waiting.load() == 0; ++i) co_await asio::post(ex, asio::use_awaitable);
      cancel();
    }(probe, cancel));
    auto out = co_await r->ExchangeContext(ctx, q);
    // Opened only after the caller has returned, so the answer cannot overtake the cancellation.
    // The exchange then finishes without its caller.
    probe->gate.Set();
    co_return out;
  });
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(ErrCanceled)) << answer.error().Message();
  auto [cached, expiry, found] = getMsgFromCache(*o.cache, q.Question[0]);
  ASSERT_TRUE(found) << "the exchange went on and filled the cache";
  EXPECT_EQ(msgToIP(cached), IPs{IP("1.2.3.4")});
}

TEST_F(ResolverTest, UnsharedFailureRetriedOnceSharedNot) {
  auto lone = ProbeOf(DeadAddress());
  Resolver::Options o;
  o.main = {lone};
  auto r = std::make_shared<Resolver>(o);
  auto failed = Ask(*r, "example.test", msg::TypeTXT);  // returns once the background retry ended
  ASSERT_FALSE(failed);
  // The first attempt plus one background retry; the failure of the retry does not start another.
  EXPECT_EQ(lone->calls.load(), 2);

  auto held = ProbeOf(DeadAddress(), msg::TypeTXT);
  Resolver::Options o2;
  o2.main = {held};
  auto r2 = std::make_shared<Resolver>(o2);
  msg::Msg q;
  q.SetQuestion("example.test.", msg::TypeTXT);
  // Both callers wait on the same failing exchange, and a shared failure is not retried, so the
  // count stays at 1.
  auto results = TwoAtOnce(r2, held, q);
  ASSERT_EQ(results.size(), 2u);
  int fails = !results[0] + !results[1];
  EXPECT_EQ(fails, 2);
  EXPECT_EQ(held->calls.load(), 1);
}

// The dual lookup with the AAAA exchange held back until the lookup returned.
Result<IPs> DualWithHeldIPv6(const std::string& server, const std::string& host) {
  auto probe = std::make_shared<Probe>(NewPlainClient(server, "udp"), msg::TypeAAAA);
  Resolver::Options o;
  o.main = {probe};
  // Short, because the held AAAA exchange makes every lookup through this helper that has to wait
  // for IPv6 use up the full time.
  o.ipv6Timeout = std::chrono::milliseconds(20);
  auto r = std::make_shared<Resolver>(o);
  return task::RunSync<Result<IPs>>([r, probe, host]() -> Task<Result<IPs>> {
    auto out = co_await r->LookupIP(task::Context(), host);
    // Opening the gate after the lookup returned guarantees that IPv6 had no part in the result,
    // and lets the held exchange end.
    probe->gate.Set();
    co_return out;
  });
}

TEST_F(ResolverTest, DualStackWaitsForIPv6AtMostTheTimeout) {
  auto v4only = DualWithHeldIPv6(main_->Address(), "example.test");
  ASSERT_TRUE(v4only) << v4only.error().Message();
  EXPECT_EQ(*v4only, IPs{IP("1.2.3.4")});

  // The A lookup failed and the wait ended first: that failure, not an
  // empty success.
  auto refused = DualWithHeldIPv6(main_->Address(), "v6only.other");
  ASSERT_FALSE(refused) << "got " << refused->size() << " addresses";
  EXPECT_TRUE(refused.error().Is(ErrAllFailed)) << refused.error().Message();
  auto empty = DualWithHeldIPv6(main_->Address(), "txtonly.test");
  ASSERT_FALSE(empty) << "got " << empty->size() << " addresses";
  EXPECT_TRUE(empty.error().Is(resolver::ErrNoAddress)) << empty.error().Message();

  Resolver::Options o;
  o.main = {NewPlainClient(main_->Address(), "udp")};
  // Long enough for both families to arrive; the combined list then has the IPv4 address first.
  o.ipv6Timeout = std::chrono::seconds(5);
  auto r = std::make_shared<Resolver>(o);
  auto both = Dual(*r, "example.test");
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (IPs{IP("1.2.3.4"), IP("2001:db8::4")}));
  // A failed A lookup does not spoil the result when AAAA brings an address.
  auto v6 = Dual(*r, "v6only.test");
  ASSERT_TRUE(v6) << v6.error().Message();
  EXPECT_EQ(*v6, IPs{IP("2001:db8::6")});
  auto none = Dual(*r, "unknown.test");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(resolver::ErrNoAddress));
  auto literal = Dual(*r, "10.0.0.1");
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, IPs{IP("10.0.0.1")});
  // A literal of the other family is an error of its own, distinct from finding no address.
  auto wrong = Run<Result<IPs>>([&] { return r->LookupIPv6(task::Context(), "10.0.0.1"); });
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(resolver::ErrWrongFamily));
}

TEST_F(ResolverTest, EchFromHttpsRecord) {
  Config cfg;
  cfg.MainNameServer = {UDP(main_->Address())};
  auto set = NewResolver(cfg);
  auto ech = Run<Result<std::vector<uint8_t>>>([&] { return set->ResolveECH(task::Context(), "ech.test"); });
  ASSERT_TRUE(ech) << ech.error().Message();
  // These are the last four bytes of the HTTPS record given to the main server in SetUpTestSuite.
  EXPECT_EQ(*ech, (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
  auto https = Ask(*set, "ech.test", msg::TypeHTTPS);
  ASSERT_TRUE(https);
  EXPECT_EQ(msgToLogString(*https), "[alpn:h2] HTTPS");
  // example.test has addresses but no HTTPS record, which gives the ErrNoECH message.
  auto none = Run<Result<std::vector<uint8_t>>>([&] { return set->ResolveECH(task::Context(), "example.test"); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no ECH config found in DNS records");
}

TEST_F(ResolverTest, SharedClientsAndFacadeOrder) {
  Config cfg;
  cfg.MainNameServer = {UDP(main_->Address())};
  // Same address as the main list, to show that clients are shared between main and policy but not
  // with the bootstrap resolver.
  cfg.DefaultNameserver = {UDP(main_->Address())};
  cfg.NameServerPolicy = {testing::DomainPolicy("policy.test", {UDP(main_->Address())})};
  cfg.DirectNameServer = {UDP(policy_->Address())};
  cfg.DirectFollowPolicy = true;
  auto set = NewResolver(cfg);
  const auto& main = set->Main->Opts();
  ASSERT_EQ(main.policy.size(), 1u);
  auto policy_clients = main.policy[0]->Match("policy.test");
  ASSERT_EQ(policy_clients.size(), 1u);
  EXPECT_EQ(policy_clients[0], main.main[0]) << "equal entries share one client";
  ASSERT_TRUE(main.defaultResolver);
  EXPECT_NE(main.defaultResolver->Opts().main[0], main.main[0]) << "the bootstrap list keeps its own";
  ASSERT_TRUE(set->DirectResolver);
  EXPECT_FALSE(set->ProxyResolver);
  // The direct resolver follows the main policy.
  auto direct = V4(*set->DirectResolver, "policy.test");
  ASSERT_FALSE(direct);  // the main server does not know policy.test
  auto direct_other = V4(*set->DirectResolver, "example.test");
  ASSERT_TRUE(direct_other);
  EXPECT_EQ(*direct_other, IPs{IP("7.7.7.7")});

  // Through the facade: a hosts entry wins over the resolver.
  auto trie = std::make_shared<trie::DomainTrie<resolver::HostValue>>();
  ASSERT_TRUE(trie->Insert("example.test", resolver::NewHostValueByIPs({IP("10.3.3.3")})));
  resolver::SetHostsTable(std::make_shared<resolver::Hosts>(trie));
  auto hosted = Run<Result<IPs>>([&] { return resolver::LookupIPWithResolver(task::Context(), "example.test", set); });
  // The table is emptied before the result is asserted, so a failing check cannot leave the entry
  // behind for later lookups.
  resolver::SetHostsTable(std::make_shared<resolver::Hosts>());
  ASSERT_TRUE(hosted);
  EXPECT_EQ(*hosted, IPs{IP("10.3.3.3")});
  auto resolved = Run<Result<IPs>>([&] { return resolver::LookupIPWithResolver(task::Context(), "example.test", set); });
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, IPs{IP("1.2.3.4")});  // IPv6 is off at start
}

}  // namespace
}  // namespace nimbra::dns
