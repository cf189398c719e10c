/*
 * Drives the four group kinds through their constructors and checks which member each one picks.
 * Two sorts of member feed the groups: fakes whose liveness and delay a test sets directly, and
 * real adapters that dial a loopback HTTP server, so that measured delays and failed dials are
 * genuine. Both reach a group through a provider whose list can be replaced, and the provider's
 * version number tells the group that its members changed. Tests that dial or run health checks
 * are coroutines run to completion inside a synchronous test body. For the real adapters, provider
 * and group must share one test URL, because liveness is recorded per URL.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio.hpp>

#include "adapter/outboundgroup/groups.h"
#include "adapter/proxy.h"
#include "common/net/tcp.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::outboundgroup::groups_test {
namespace {

namespace ba = boost::asio;
using constant::AdapterType;
using VT = constant::provider::VehicleType;

// A loopback HTTP server answering every request head with 204 after a delay.
class DelayServer {
 public:
  // Port 0 lets the system pick a free port, which is read back before the thread starts, so
  // Port() is valid as soon as the object exists. The thread starts in the body, after every field
  // it uses has been initialised.
  explicit DelayServer(int delay_ms) : delay_(delay_ms), acc_(io_, {ba::ip::make_address("127.0.0.1"), 0}) {
    port_ = acc_.local_endpoint().port();
    th_ = std::thread([this] { Loop(); });
  }
  ~DelayServer() { Stop(); }
  // The loop blocks in accept, so a throwaway connection wakes it. The flag must be set before
  // that connect: otherwise the loop could take the connection as a client and wait for a request,
  // while the socket stays open until this function returns and the join never ends. The acceptor
  // is closed after the join because the thread still uses it until then. Afterwards nothing
  // listens on the port, and a second call returns at once since the thread is no longer joinable.
  void Stop() {
    if (!th_.joinable()) return;
    stop_ = true;
    boost::system::error_code ec;
    ba::ip::tcp::socket poke(io_);
    poke.connect({ba::ip::make_address("127.0.0.1"), port_}, ec);
    th_.join();
    acc_.close(ec);
  }
  uint16_t Port() const { return port_; }

 private:
  // Serves one connection at a time and one request per connection; the socket closes at the end
  // of the iteration. A peer that connects and sends nothing holds the loop in the read until it
  // closes, so a test must close its dialled connections before the server stops.
  void Loop() {
    while (!stop_) {
      ba::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acc_.accept(s, ec);
      if (ec || stop_) return;
      std::string buf;
      char tmp[512];
      // The search covers the whole buffer, not just the latest read, so a terminator split over
      // two reads is still found.
      while (buf.find("\r\n\r\n") == std::string::npos) {
        size_t n = s.read_some(ba::buffer(tmp), ec);
        if (ec) break;
        buf.append(tmp, n);
      }
      // The peer left before finishing its request; drop it and accept the next one.
      if (ec) continue;
      // The delay falls between the request and the answer, so it shows up in a measured round
      // trip but not in the time to connect.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_));
      ba::write(s, ba::buffer(std::string("HTTP/1.1 204 No Content\r\n\r\n")), ec);
    }
  }
  int delay_;
  // Declared before the acceptor because the acceptor is constructed from it, and members are
  // initialised in declaration order.
  ba::io_context io_;
  ba::ip::tcp::acceptor acc_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// A DIRECT-like member that always reaches one loopback port.
class FixedTarget final : public outbound::Base {
 public:
  FixedTarget(std::string name, uint16_t port, AdapterType type = AdapterType::Http)
      : Base(Settings(std::move(name), type)), port_(port) {}
  // Static because it runs to build the argument of the base constructor, before any object exists
  // to call it on.
  static outbound::BaseSettings Settings(std::string name, AdapterType type) {
    outbound::BaseSettings s;
    s.Name = std::move(name);
    s.Type = type;
    s.UDP = true;
    return s;
  }
  // Ignores the destination, so a test URL without a port, or a name that doesn't resolve, still
  // reaches the loopback server. The counter goes up before the dial and therefore counts failed
  // attempts too.
  Task<Result<constant::ConnPtr>> DialContext(task::Context, const constant::Metadata&) override {
    dials++;
    auto c = co_await net::DialTcp(net::AddrPort(net::ParseIP("127.0.0.1").value(), port_.load()));
    if (!c) co_return Fail(c.error());
    co_return outbound::NewConn(*c, *this);
  }
  std::atomic<uint16_t> port_;
  std::atomic<int> dials{0};
};

// A member whose liveness and delay the test sets.
class FakeProxy final : public constant::Proxy {
 public:
  FakeProxy(std::string name, bool alive, uint16_t delay, AdapterType type = AdapterType::Http)
      : name_(std::move(name)), type_(type), alive(alive), delay(delay) {}
  std::string Addr() const override { return ""; }
  Result<> Close() override { return Ok(); }
  // Fails even while the proxy is marked alive, so a group keeps choosing this member and collects
  // dial failures. The text deliberately differs from "connection refused", which a group handles
  // by another path.
  Task<Result<constant::ConnPtr>> DialContext(task::Context, const constant::Metadata&) override {
    dials++;
    co_return Fail(Error::New("dial " + name_ + ": i/o timeout"));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context, const constant::Metadata&) override {
    co_return Fail(Error::New("no udp"));
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  const std::string& Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view) const override { return alive.load(); }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  // A dead member reports the maximum delay whatever its set delay is, so a comparison by delay
  // never favours it over a measured live one.
  uint16_t LastDelayForTestUrl(std::string_view) const override { return alive ? delay.load() : constant::kMaxDelay; }
  // Answers at once from the set values, without waiting or network traffic, and leaves liveness
  // as it was. A health check over fakes therefore changes nothing about them.
  Task<Result<uint16_t>> URLTest(task::Context, std::string, const utils::IntRanges<uint16_t>&) override {
    if (!alive) co_return Fail(Error::New("timeout"));
    co_return delay.load();
  }

  std::string name_;
  AdapterType type_;
  // Public and atomic so that a test can flip them between two choices of the same group.
  std::atomic<bool> alive;
  std::atomic<uint16_t> delay;
  std::atomic<int> dials{0};
};

// A provider holding fixed proxies; its health check tests them for one URL.
class TestProvider final : public constant::provider::ProxyProvider {
 public:
  TestProvider(std::string name, std::vector<constant::ProxyPtr> ps, VT vt = VT::File)
      : name_(std::move(name)), vt_(vt), ps_(std::move(ps)) {}
  Task<Result<>> Initial() override { co_return Ok(); }
  const std::string& Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Task<Result<>> Update() override { co_return Ok(); }
  VT VehicleType() const override { return vt_; }
  int Count() const override { return int(Proxies().size()); }
  // The counter rises before the tests run, so it counts checks started. Results are dropped here;
  // a real adapter records its own delay and liveness. Proxies() returns a copy, so the lock is
  // not held while a test is suspended and a Replace in between doesn't disturb the loop.
  Task<void> HealthCheck() override {
    checks++;
    for (const auto& p : Proxies()) (void)co_await p->URLTest(task::Context::Background(), url, {});
  }
  std::string HealthCheckURL() const override { return url; }
  std::vector<constant::ProxyPtr> Proxies() const override {
    std::lock_guard lk(mu_);
    return ps_;
  }
  void RegisterHealthCheckTask(std::string, const utils::IntRanges<uint16_t>&, std::string, uint32_t) override {}
  void Touch() override { touches++; }
  uint32_t Version() const override { return version.load(); }
  // The version moves after the new list is in place, so a reader that sees the new number and
  // then asks for the proxies gets the new list. Without the increment a group would have no sign
  // that its members changed.
  void Replace(std::vector<constant::ProxyPtr> ps) {
    std::lock_guard lk(mu_);
    ps_ = std::move(ps);
    version++;
  }

  // Empty unless a test sets it. With real adapters it has to equal the group's URL, or the group
  // would look up liveness for a URL that was never tested.
  std::string url;
  std::atomic<int> checks{0}, touches{0};
  std::atomic<uint32_t> version{1};

 private:
  std::string name_;
  VT vt_;
  mutable std::mutex mu_;
  std::vector<constant::ProxyPtr> ps_;
};

std::shared_ptr<FakeProxy> Fake(std::string n, bool alive = true, uint16_t d = 100,
                                AdapterType t = AdapterType::Http) {
  return std::make_shared<FakeProxy>(std::move(n), alive, d, t);
}
// The stand-by proxy a group returns when it has no members. Inside this namespace the plain name
// means this function and hides the group class of the same name. Its delay is 0, lower than any
// member's here, so a group that kept it as a candidate would go on preferring it.
constant::ProxyPtr Fallback() { return Fake("COMPATIBLE", true, 0, AdapterType::Compatible); }

std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->Name());
  return out;
}

GroupCommonOption Opt(std::string name, std::string url = "http://test.invalid/") {
  GroupCommonOption o;
  o.Name = std::move(name);
  o.URL = std::move(url);
  return o;
}

// An empty address argument leaves that field at its default, which lets a test build a
// destination with a host only, an address only, or neither.
constant::Metadata Dest(std::string host, std::string dst_ip = "", std::string src = "") {
  constant::Metadata m;
  m.Host = std::move(host);
  if (!dst_ip.empty()) m.DstIP = net::ParseIP(dst_ip).value();
  if (!src.empty()) m.SrcIP = net::ParseIP(src).value();
  m.DstPort = 80;
  return m;
}

// --- group base --------------------------------------------------------------

TEST(GroupBase, FiltersOrderExclusionsAndFallback) {
  // Patterns are separated by a backquote, and their order sets the order of the result: with HK
  // before US, the list US1, HK1, US2 becomes HK1, US1, US2. The two X entries come from different
  // providers and are different objects, so dropping one of them in the two-pattern case goes by
  // name.
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> providers;  // names per provider
    std::string filter, exclude_filter, exclude_type;
    std::vector<std::string> want;
  } cases[] = {
      {"grouped by first pattern", {{"US1", "HK1", "US2"}}, "HK`US", "", "", {"HK1", "US1", "US2"}},
      {"reordered over providers", {{"US-a", "HK-a"}, {"HK-b"}}, "HK`US", "", "", {"HK-a", "HK-b", "US-a"}},
      {"one pattern keeps repeats", {{"X"}, {"X"}}, "X", "", "", {"X", "X"}},
      {"two patterns drop repeats", {{"X"}, {"X"}}, "X`Y", "", "", {"X"}},
      {"case-sensitive filter", {{"hk1", "HK2"}}, "HK", "", "", {"HK2"}},
      {"exclude filter", {{"HK1", "HK-old"}}, "", "old", "", {"HK1"}},
      {"nothing left", {{"US1"}}, "JP", "", "", {"COMPATIBLE"}},
  };
  for (const auto& c : cases) {
    std::vector<constant::provider::ProxyProviderPtr> ps;
    for (const auto& names : c.providers) {
      std::vector<constant::ProxyPtr> px;
      for (const auto& n : names) px.push_back(Fake(n));
      // These providers have the default File vehicle, for which the group's filter applies; the
      // next test covers the Compatible vehicle, where it doesn't.
      ps.push_back(std::make_shared<TestProvider>("p", px));
    }
    auto o = Opt("g");
    o.Filter = c.filter;
    o.ExcludeFilter = c.exclude_filter;
    o.ExcludeType = c.exclude_type;
    auto g = NewSelector(o, Fallback(), ps);
    ASSERT_TRUE(g) << c.what;
    EXPECT_EQ(Names((*g)->GetProxies(false)), c.want) << c.what;
  }
}

TEST(GroupBase, ExcludeTypeCompatibleProviderAndCache) {
  auto compat = std::make_shared<TestProvider>(
      "g", std::vector<constant::ProxyPtr>{Fake("d", true, 1, AdapterType::Direct), Fake("v", true, 1, AdapterType::Vmess),
                                           Fake("other")},
      VT::Compatible);
  auto o = Opt("g");
  // Matches no member, so the list would be empty if the filter were applied to this provider.
  o.Filter = "nomatch";
  o.ExcludeType = "vmess|direct";
  auto g = NewSelector(o, Fallback(), {compat});
  ASSERT_TRUE(g);
  // The group's own list is not filtered, but type exclusion applies.
  EXPECT_EQ(Names((*g)->GetProxies(false)), std::vector<std::string>{"other"});

  o.ExcludeType = "vmess| direct";  // the blank is part of the item
  auto g2 = NewSelector(o, Fallback(), {compat});
  // The item with the leading blank matches no type, so d stays and v alone is excluded.
  EXPECT_EQ(Names((*g2)->GetProxies(false)), (std::vector<std::string>{"d", "other"}));

  // Empty results are not cached; a provider update brings members back.
  auto p = std::make_shared<TestProvider>("p", std::vector<constant::ProxyPtr>{Fake("US1")});
  auto o3 = Opt("h");
  o3.Filter = "HK";
  auto g3 = NewSelector(o3, Fallback(), {p});
  EXPECT_EQ(Names((*g3)->GetProxies(true)), std::vector<std::string>{"COMPATIBLE"});
  // GetProxies(true) passes the use on to the provider once. The later call with false asks for
  // the list without marking use.
  EXPECT_EQ(p->touches.load(), 1);
  p->Replace({Fake("HK9")});
  EXPECT_EQ(Names((*g3)->GetProxies(false)), std::vector<std::string>{"HK9"});
}

TEST(GroupBase, BadPatternFailsConstruction) {
  auto o = Opt("g");
  // The first pattern is valid and the second is not, so one bad pattern anywhere in the list is
  // enough to fail. The provider is empty, which shows that the patterns are compiled at
  // construction and not when a member is first matched.
  o.ExcludeFilter = "ok`(unclosed";
  auto g = NewSelector(o, Fallback(), {std::make_shared<TestProvider>("p", std::vector<constant::ProxyPtr>{})});
  EXPECT_FALSE(g);
}

TEST(GroupBase, FailureCountingStartsHealthCheck) {
  task::RunSyncVoid([]() -> Task<void> {
    auto a = Fake("a", true, 10);
    auto d = Fake("direct", true, 10, AdapterType::Direct);
    auto p = std::make_shared<TestProvider>("p", std::vector<constant::ProxyPtr>{a});
    auto pd = std::make_shared<TestProvider>("pd", std::vector<constant::ProxyPtr>{d});
    auto g = *NewFallback(Opt("g"), Fallback(), {p});
    auto gd = *NewFallback(Opt("gd"), Fallback(), {pd});
    auto ex = co_await asio::this_coro::executor;
    // Waits at least 100 ms in 50 short steps, giving work that a failed dial started on this
    // executor a chance to run before the counters are read. The lambda is a local of the
    // enclosing coroutine, so its captures outlive each awaited call.
    auto settle = [&]() -> Task<void> {
      for (int i = 0; i < 50; ++i) {
        asio::steady_timer t(ex, std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    constant::Metadata m = Dest("example.com");
    for (int i = 0; i < 5; ++i) {
      auto r = co_await gd->DialContext(task::Context::Background(), m);
      EXPECT_FALSE(r);
    }
    co_await settle();
    EXPECT_EQ(gd->FailedTimes(), 0);  // Direct members never count
    EXPECT_EQ(pd->checks.load(), 0);

    // Four failures stay below the limit: the count reads 4 and no check has run. The fifth starts
    // one check, after which the count is back at 0.
    for (int i = 0; i < 4; ++i) (void)co_await g->DialContext(task::Context::Background(), m);
    co_await settle();
    EXPECT_EQ(g->FailedTimes(), 4);
    EXPECT_EQ(p->checks.load(), 0);
    (void)co_await g->DialContext(task::Context::Background(), m);
    co_await settle();
    EXPECT_EQ(p->checks.load(), 1);
    EXPECT_EQ(g->FailedTimes(), 0);

    // "connection refused" checks at once, uncounted.
    g->OnDialFailed(ex, AdapterType::Http, Error::New("dial tcp: connection refused"), [&]() -> Task<void> {
      // The group's own health check is handed in, so the provider's counter goes from 1 to 2 when
      // it runs.
      return g->HealthCheck();
    });
    co_await settle();
    EXPECT_EQ(p->checks.load(), 2);
    EXPECT_EQ(g->FailedTimes(), 0);
    // The not-supported error never counts.
    g->OnDialFailed(ex, AdapterType::Http, Error(outbound::ErrNoSupport), {});
    co_await settle();
    EXPECT_EQ(g->FailedTimes(), 0);
  });
}

TEST(GroupBase, URLTestOfAllMembers) {
  task::RunSyncVoid([]() -> Task<void> {
    auto p = std::make_shared<TestProvider>("p", std::vector<constant::ProxyPtr>{Fake("a", true, 7), Fake("b", false)});
    auto g = *NewSelector(Opt("g"), Fallback(), {p});
    auto r = co_await g->URLTest(task::Context::Background(), "http://x/", {});
    // The ASSERT macros of gtest leave through a plain return, which a coroutine may not contain.
    // A check that must stop the body before a result is dereferenced uses this macro instead.
    NIMBRA_CO_ASSERT(r.has_value());
    // One success is enough for a result, and the member that timed out is left out of the map
    // instead of appearing with a delay.
    EXPECT_EQ(*r, (std::map<std::string, uint16_t>{{"a", 7}}));
    auto p2 = std::make_shared<TestProvider>("p", std::vector<constant::ProxyPtr>{Fake("b", false)});
    auto g2 = *NewSelector(Opt("g"), Fallback(), {p2});
    auto r2 = co_await g2->URLTest(task::Context::Background(), "http://x/", {});
    NIMBRA_CO_ASSERT(!r2.has_value());
    EXPECT_EQ(r2.error().Message(), "get delay: all proxies timeout");
  });
}

// --- select --------------------------------------------------------------------

TEST(SelectGroup, SwitchesBetweenLoopbackMembers) {
  task::RunSyncVoid([]() -> Task<void> {
    DelayServer s1(0), s2(0);
    auto a = std::make_shared<FixedTarget>("A", s1.Port());
    auto b = std::make_shared<FixedTarget>("B", s2.Port());
    auto p = std::make_shared<TestProvider>(
        "p", std::vector<constant::ProxyPtr>{adapter::NewProxy(a), adapter::NewProxy(b)});
    // The group uses the default test URL, which the JSON check further down expects to be
    // reported as an empty text.
    auto o = Opt("sel", DefaultTestURL());
    o.DisableUDP = false;
    auto g = *NewSelector(o, Fallback(), {p});
    EXPECT_EQ(g->Now(), "A");
    constant::Metadata m = Dest("example.com");
    auto c = co_await g->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(c.has_value());
    // The chain starts with the member that made the connection, and the group adds its own name
    // after it.
    EXPECT_EQ((*c)->Chains(), (constant::Chain{"A", "sel"}));
    EXPECT_EQ(a->dials.load(), 1);

    EXPECT_TRUE(g->Set("B"));
    // The failed call must leave the earlier choice alone: the dial that follows still goes to B.
    auto bad = g->Set("nope");
    NIMBRA_CO_ASSERT(!bad.has_value());
    EXPECT_EQ(bad.error().Message(), "proxy not exist");
    auto c2 = co_await g->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(c2.has_value());
    EXPECT_EQ(b->dials.load(), 1);
    EXPECT_EQ(g->Now(), "B");

    g->ForceSet("C");  // not a member: first member until it appears
    EXPECT_EQ(g->Now(), "A");
    auto j = g->MarshalJSON();
    EXPECT_NE(j->find("\"testUrl\":\"\""), std::string::npos) << *j;
    EXPECT_NE(j->find("\"type\":\"Selector\""), std::string::npos);
    (void)(*c)->Close();
    (void)(*c2)->Close();

    auto o2 = Opt("sel2");
    o2.DisableUDP = true;
    auto g2 = *NewSelector(o2, Fallback(), {p});
    EXPECT_FALSE(g2->SupportUDP());
    EXPECT_TRUE(g->SupportUDP());
  });
}

// --- fallback ------------------------------------------------------------------

TEST(FallbackGroup, MovesWhenTheLiveMemberDies) {
  task::RunSyncVoid([]() -> Task<void> {
    DelayServer s1(0), s2(0);
    auto a = std::make_shared<FixedTarget>("A", s1.Port());
    auto b = std::make_shared<FixedTarget>("B", s2.Port());
    auto pa = adapter::NewProxy(a), pb = adapter::NewProxy(b);
    auto p = std::make_shared<TestProvider>("p", std::vector<constant::ProxyPtr>{pa, pb});
    // The URL names no port, yet the tests reach both servers because the adapters ignore the
    // destination and dial their own port.
    const std::string url = "http://127.0.0.1/";
    p->url = url;
    auto g = *NewFallback(Opt("fb", url), Fallback(), {p});
    // Runs the provider's check first so that A has a recorded success before it's expected to be
    // the live member.
    co_await g->HealthCheck();
    EXPECT_EQ(g->Now(), "A");
    constant::Metadata m = Dest("example.com");
    auto c = co_await g->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(c.has_value());
    (void)(*c)->Close();

    s1.Stop();  // A's server goes away
    // Nothing listens on A's port any more, so its test fails and marks it dead for this URL. The
    // switch follows from that record, not from a failed connection.
    co_await g->HealthCheck();
    EXPECT_FALSE(pa->AliveForTestUrl(url));
    EXPECT_EQ(g->Now(), "B");
    auto c2 = co_await g->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(c2.has_value());
    EXPECT_EQ((*c2)->Chains(), (constant::Chain{"B", "fb"}));
    (void)(*c2)->Close();

    // A dead fixed member is dropped in the same call.
    g->ForceSet("A");
    EXPECT_EQ(g->Now(), "B");
    EXPECT_EQ(g->Fixed(), "");
    // Unlike a dead member, a name that matches no member is kept, so it can apply once a provider
    // delivers it.
    g->ForceSet("gone");
    EXPECT_EQ(g->Now(), "B");
    EXPECT_EQ(g->Fixed(), "gone");
  });
}

TEST(FallbackGroup, ChoiceTable) {
  auto a = Fake("A", false), b = Fake("B"), c = Fake("C");
  auto p = std::make_shared<TestProvider>("p", std::vector<constant::ProxyPtr>{a, b, c});
  auto g = *NewFallback(Opt("fb"), Fallback(), {p});
  EXPECT_EQ(g->Now(), "B");
  // C is alive, so the choice wins over the earlier live member B. Once C dies the choice is
  // dropped and the order of the list decides again.
  EXPECT_TRUE(g->Set("C"));
  EXPECT_EQ(g->Now(), "C");
  c->alive = false;
  EXPECT_EQ(g->Now(), "B");
  EXPECT_EQ(g->Fixed(), "");
  // With no live member left, the group returns the first one although it's dead, not the stand-by
  // proxy.
  b->alive = false;
  EXPECT_EQ(g->Now(), "A");
}

// --- choices made before a provider loads -----------------------------------------

// A group over a provider that has loaded nothing yet has only the stand-by
// proxy; that is no choice to keep. Once the provider loads (its version
// moves), the very next connection goes through a member, and a stored
// selection that was not a member yet applies.
TEST(GroupChoice, TheFirstConnectionAfterALoadUsesAMember) {
  using Make = std::function<std::shared_ptr<GroupBase>(constant::provider::ProxyProviderPtr)>;
  // Takes the concrete type because the name has to be stored before the group is handed on as a
  // plain GroupBase, the one type all cases share.
  auto fixed = [](auto g, const char* name) {
    g->ForceSet(name);
    return std::shared_ptr<GroupBase>(g);
  };
  struct Case {
    const char* kind;
    Make make;
    const char* loaded;  // the member chosen once the provider holds [x, relay]; null: any member
  };
  const std::vector<Case> cases = {
      {"url-test", [](auto p) -> std::shared_ptr<GroupBase> { return *NewURLTest(Opt("g"), Fallback(), {p}); },
       "relay"},
      {"url-test fixed before the load", [&](auto p) { return fixed(*NewURLTest(Opt("g"), Fallback(), {p}), "x"); },
       "x"},
      {"fallback", [](auto p) -> std::shared_ptr<GroupBase> { return *NewFallback(Opt("g"), Fallback(), {p}); }, "x"},
      {"fallback fixed before the load",
       [&](auto p) { return fixed(*NewFallback(Opt("g"), Fallback(), {p}), "relay"); }, "relay"},
      {"select", [](auto p) -> std::shared_ptr<GroupBase> { return *NewSelector(Opt("g"), Fallback(), {p}); }, "x"},
      {"select stored before the load",
       [&](auto p) { return fixed(*NewSelector(Opt("g"), Fallback(), {p}), "relay"); }, "relay"},
      {"load-balance sticky-sessions",
       [](auto p) -> std::shared_ptr<GroupBase> {
         return *NewLoadBalance(Opt("g"), Fallback(), {p}, "sticky-sessions");
       },
       nullptr},
      {"load-balance consistent-hashing",
       [](auto p) -> std::shared_ptr<GroupBase> {
         return *NewLoadBalance(Opt("g"), Fallback(), {p}, "consistent-hashing");
       },
       nullptr},
      {"load-balance round-robin",
       [](auto p) -> std::shared_ptr<GroupBase> { return *NewLoadBalance(Opt("g"), Fallback(), {p}, "round-robin"); },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto provider = std::make_shared<TestProvider>("sub", std::vector<constant::ProxyPtr>{});
    auto g = c.make(provider);
    auto m = Dest("example.com", "", "10.0.0.1");
    // Asked several times while empty, as the request channel and the first
    // connections do.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(g->Unwrap(m, true)->Name(), "COMPATIBLE");

    // The faster member second, so the url-test group has a reason to choose.
    provider->Replace({Fake("x", true, 80), Fake("relay", true, 20)});
    // A single call without waiting: a choice held for the url-test group's 10-second window would
    // still be the stand-by proxy here. With relay at 20 ms and x at 80 ms, url-test must name
    // relay, while fallback and select take x, the first in the list.
    auto now = g->Unwrap(m, true)->Name();
    if (c.loaded) EXPECT_EQ(now, c.loaded);
    else EXPECT_TRUE(now == "x" || now == "relay") << now;

    // Emptied and loaded again: nothing of the old lists survives.
    provider->Replace({});
    EXPECT_EQ(g->Unwrap(m, true)->Name(), "COMPATIBLE");
    provider->Replace({Fake("fresh", true, 50)});
    // Names stored earlier, such as x or relay, no longer match a member, so these groups fall
    // back to their normal choice among the new list.
    EXPECT_EQ(g->Unwrap(m, true)->Name(), "fresh");
  }
}

// A reload that hands out a new object under a kept name: the group uses the
// new object, not the one it chose among the old list.
TEST(GroupChoice, AReloadedMemberIsTheNewObject) {
  auto old_relay = Fake("relay", true, 20);
  auto provider = std::make_shared<TestProvider>("sub", std::vector<constant::ProxyPtr>{old_relay});
  auto g = *NewURLTest(Opt("g"), Fallback(), {provider});
  // Compares pointers, not names. Both objects share name and delay, so identity is the one thing
  // that tells the old from the new, and the second call comes well within the 10-second window.
  EXPECT_EQ(g->Fast(true), old_relay);
  auto new_relay = Fake("relay", true, 20);
  provider->Replace({new_relay});
  EXPECT_EQ(g->Fast(true), new_relay);
}

// --- url-test ------------------------------------------------------------------

TEST(URLTestGroup, PicksTheFasterLoopbackMember) {
  task::RunSyncVoid([]() -> Task<void> {
    // The gap of about 145 ms is wide enough that ordinary scheduling noise doesn't reverse the
    // order.
    DelayServer slow(150), fast(5);
    auto a = std::make_shared<FixedTarget>("slow", slow.Port());
    auto b = std::make_shared<FixedTarget>("fast", fast.Port());
    auto p = std::make_shared<TestProvider>(
        "p", std::vector<constant::ProxyPtr>{adapter::NewProxy(a), adapter::NewProxy(b)});
    const std::string url = "http://127.0.0.1/generate";
    p->url = url;
    auto g = *NewURLTest(Opt("auto", url), Fallback(), {p});
    EXPECT_EQ(g->Now(), "slow");  // nothing measured yet: the first member
    // The call to Now() above stored "slow" as the result for 10 seconds. This check measures both
    // members and also resets that stored result, so the next call chooses anew.
    co_await g->GroupHealthCheck();
    EXPECT_EQ(g->Now(), "fast");
    constant::Metadata m = Dest("example.com");
    auto c = co_await g->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(c.has_value());
    EXPECT_EQ((*c)->Chains(), (constant::Chain{"fast", "auto"}));
    (void)(*c)->Close();
    auto r = co_await g->URLTestAll(task::Context::Background(), {});
    NIMBRA_CO_ASSERT(r.has_value());
    EXPECT_EQ(r->size(), 2u);

    // A large tolerance keeps the current member although it is slower.
    auto g2 = *NewURLTest(Opt("auto2", url), Fallback(), {p}, {URLTestWithTolerance(60000)});
    g2->ForceSet("slow");
    EXPECT_EQ(g2->Now(), "slow");
    // Clearing the name forces a new choice, with "slow" as the current member. It would have to
    // trail by more than 60,000 ms to be replaced.
    g2->ForceSet("");
    EXPECT_EQ(g2->Now(), "slow");
  });
}

TEST(URLTestGroup, ToleranceAndWindow) {
  auto cur = Fake("cur", true, 120), other = Fake("other", true, 100);
  // The other member comes first in the list, so cur can't win merely by its position.
  auto p = std::make_shared<TestProvider>("p", std::vector<constant::ProxyPtr>{other, cur});
  auto g = *NewURLTest(Opt("u"), Fallback(), {p}, {URLTestWithTolerance(50)});
  g->ForceSet("cur");
  EXPECT_EQ(g->Now(), "cur");
  g->ForceSet("");  // unfixed: cur stays within the tolerance
  EXPECT_EQ(g->Now(), "cur");
  other->delay = 60;
  EXPECT_EQ(g->Now(), "cur");  // within the 10-second window
  // Storing a name, even an empty one, also drops the result held for the window. Before this line
  // the new delay of 60 was not yet considered; now 120 exceeds 110 and the group switches.
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "other");  // 120 > 60 + 50
  EXPECT_EQ(g->Fixed(), "");

  // Equal delays keep the earlier member; a dead fixed member stays fixed.
  auto x = Fake("x", true, 30), y = Fake("y", true, 30);
  auto p2 = std::make_shared<TestProvider>("p2", std::vector<constant::ProxyPtr>{x, y});
  auto g2 = *NewURLTest(Opt("u2"), Fallback(), {p2});
  EXPECT_EQ(g2->Now(), "x");
  EXPECT_TRUE(g2->Set("y"));
  EXPECT_EQ(g2->Now(), "y");
  y->alive = false;
  // Stored again to drop the held result, since a change of liveness alone doesn't end the window.
  // The group then uses x but keeps y as the fixed name, where a fallback group would clear it.
  g2->ForceSet("y");
  EXPECT_EQ(g2->Now(), "x");
  EXPECT_EQ(g2->Fixed(), "y");
}

TEST(URLTestGroup, UnknownDelaysDoNotWrapTheTolerance) {
  auto a = Fake("a", true, 100), b = Fake("b", true, 50);
  auto p = std::make_shared<TestProvider>("p", std::vector<constant::ProxyPtr>{a, b});
  auto g = *NewURLTest(Opt("u"), Fallback(), {p}, {URLTestWithTolerance(10)});
  // Makes b the current member: a has 100, which is more than 50 + 10.
  EXPECT_EQ(g->Now(), "b");
  // Neither has a usable measurement now (both 65,535): 65,535 + 10 is not 9,
  // so the group keeps b instead of jumping to the first member.
  a->delay = constant::kMaxDelay;
  b->delay = constant::kMaxDelay;
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "b");
}

TEST(URLTestGroup, ToleranceValuesBeyond16BitsAreErrors) {
  EXPECT_EQ(*ParseTolerance(65535), 65535);
  EXPECT_EQ(*ParseTolerance(0), 0);
  // Cut to 16 bits, 70000 would turn into 4464 and -1 into 65535, both of which look like valid
  // tolerances.
  EXPECT_FALSE(ParseTolerance(70000));
  EXPECT_FALSE(ParseTolerance(-1));
}

// --- load-balance ----------------------------------------------------------------

TEST(LoadBalanceGroup, JumpHashKnownValues) {
  // Zero buckets gives 0, which is not a valid index into an empty list, so a caller has to handle
  // that case itself.
  EXPECT_EQ(JumpHash(0, 0), 0);
  EXPECT_EQ(JumpHash(0, 1), 0);
  EXPECT_EQ(JumpHash(1, 1), 0);
  for (uint64_t k = 0; k < 200; ++k) {
    auto b = JumpHash(k, 10);
    EXPECT_GE(b, 0);
    EXPECT_LT(b, 10);
    // Growing the bucket count only moves keys to the new bucket.
    auto b11 = JumpHash(k, 11);
    EXPECT_TRUE(b11 == b || b11 == 10);
  }
}

TEST(LoadBalanceGroup, Keys) {
  // The suffix co.uk counts as a single unit, so the registrable domain has three labels here.
  // Hosts below the same domain share one key and therefore one hashed member.
  EXPECT_EQ(GetKey(Dest("a.example.co.uk")), "example.co.uk");
  EXPECT_EQ(GetKey(Dest("b.a.example.co.uk")), "example.co.uk");
  // A host that is itself an address wins over the destination address.
  EXPECT_EQ(GetKey(Dest("10.1.2.3", "10.9.9.9")), "10.1.2.3");
  EXPECT_EQ(GetKey(Dest("", "10.9.9.9")), "10.9.9.9");
  EXPECT_EQ(GetKey(Dest("com", "10.9.9.9")), "10.9.9.9");  // a suffix alone has no registrable domain
  EXPECT_EQ(GetKey(Dest("")), "");
  // The source address comes first and the destination key follows directly, without a separator.
  EXPECT_EQ(GetKeyWithSrcAndDst(Dest("www.example.com", "", "192.168.1.2")), "192.168.1.2example.com");
}

TEST(LoadBalanceGroup, Strategies) {
  auto a = Fake("A"), b = Fake("B"), c = Fake("C");
  auto p = std::make_shared<TestProvider>("p", std::vector<constant::ProxyPtr>{a, b, c});
  auto m = Dest("www.example.com", "", "10.0.0.1");

  auto rr = *NewLoadBalance(Opt("rr"), Fallback(), {p}, "round-robin");
  std::vector<std::string> seq;
  for (int i = 0; i < 4; ++i) {
    seq.push_back(rr->Unwrap(m, true)->Name());
    (void)rr->IsL3Protocol(m);  // queries do not move the position
  }
  // Unwrap with touch set moves the position, and the fourth call wraps round to A. If the query
  // in the loop moved it as well, members would be skipped.
  EXPECT_EQ(seq, (std::vector<std::string>{"A", "B", "C", "A"}));
  b->alive = false;
  auto rr2 = *NewLoadBalance(Opt("rr2"), Fallback(), {p}, "round-robin");
  seq.clear();
  for (int i = 0; i < 4; ++i) seq.push_back(rr2->Unwrap(m, true)->Name());
  // The dead B is passed over without using up a turn, so A and C alternate evenly.
  EXPECT_EQ(seq, (std::vector<std::string>{"A", "C", "A", "C"}));
  b->alive = true;

  auto ch = *NewLoadBalance(Opt("ch"), Fallback(), {p}, "consistent-hashing");
  auto first = ch->Unwrap(m, true)->Name();
  // This destination has no source address while the first one had, so the equal result also shows
  // that the source plays no part in the key.
  EXPECT_EQ(ch->Unwrap(Dest("other.example.com"), true)->Name(), first);  // same registrable domain
  for (auto& x : {a, b, c}) x->alive = false;
  // With no live member the group returns the first one instead of failing.
  EXPECT_EQ(ch->Unwrap(m, true)->Name(), "A");
  c->alive = true;
  EXPECT_EQ(ch->Unwrap(m, true)->Name(), "C");  // the hashed picks are dead: first live member
  for (auto& x : {a, b, c}) x->alive = true;

  auto st = *NewLoadBalance(Opt("st"), Fallback(), {p}, "sticky-sessions");
  auto s1 = st->Unwrap(m, true);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(st->Unwrap(m, true), s1);
  // The cast is valid because the provider holds nothing but fakes and the group has members, so
  // the stand-by proxy can't be the result.
  std::static_pointer_cast<FakeProxy>(s1)->alive = false;
  auto s2 = st->Unwrap(m, true);
  // Skips the check when the result is the first member and it's dead, since that is the last
  // resort and not a remembered choice. If A was the member just killed and B came back, B is live
  // and must stay; if B was killed and A came back, A is live and must stay too.
  if (s2 != p->Proxies().front() || s2->AliveForTestUrl("")) {
    // Four dead picks fall back to the first member; otherwise a live one sticks.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(st->Unwrap(m, true), s2);
  }
  for (auto& x : {a, b, c}) x->alive = false;
  EXPECT_EQ(st->Unwrap(m, true)->Name(), "A");

  auto bad = NewLoadBalance(Opt("x"), Fallback(), {p}, "Round-Robin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported strategy: Round-Robin");
  // The message carries the rejected name as well, so the kind is what a caller can compare
  // against. The name is matched with regard to case.
  EXPECT_TRUE(bad.error().Is(ErrUnsupportedStrategy));
  auto o = Opt("udp");
  // The answer depends on the option alone, not on whether the members support UDP.
  EXPECT_TRUE((*NewLoadBalance(o, Fallback(), {p}, "round-robin"))->SupportUDP());
  o.DisableUDP = true;
  EXPECT_FALSE((*NewLoadBalance(o, Fallback(), {p}, "round-robin"))->SupportUDP());
}

}  // namespace
}  // namespace nimbra::outboundgroup::groups_test
