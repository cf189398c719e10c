/*
 * Checks the tunnel both as a running relay over loopback sockets and as a pure route chooser. For
 * whole connections, RunOne spawns Handle with the accepted end of a socket pair, drives the
 * client end itself and returns what the client read. For routing alone, Resolve runs
 * ResolveMetadata and no socket is opened. The tests judge results by the dial counters of the
 * stub proxies, the captured log lines and the fixture's own statistics manager. A test must
 * install its proxies, services and rules before it starts a connection, because the route is
 * chosen from the tables in force at that moment.
 */
#include "tunnel/tunnel.h"

#include <thread>

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "component/resolver/resolver.h"
#include "constant/wrapper.h"
#include "rules/wrapper/wrapper.h"
#include "tunnel/retry.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/testing.h"

namespace nimbra::tunnel::tunnel_test {
namespace {

using namespace std::chrono_literals;
using namespace nimbra::tunnel::testing;
using net::testing::ReadText;
using net::testing::TcpPair;

net::IP Loopback() { return asio::ip::make_address("127.0.0.1"); }

MetadataPtr Meta(std::string host, std::optional<net::IP> ip, uint16_t port,
                 constant::NetWork nw = constant::NetWork::TCP) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = nw;
  m->Type = constant::Type::SOCKS5;
  m->SrcIP = Loopback();
  m->SrcPort = 40000;
  m->Host = std::move(host);
  m->DstIP = ip;
  m->DstPort = port;
  return m;
}

// An echo server for `n` connections on a free loopback port.
Task<void> Echo(std::shared_ptr<asio::ip::tcp::acceptor> acc, int n) {
  for (int i = 0; i < n; i++) {
    // With use_nothrow the error comes back as a value, so closing the acceptor from outside ends
    // this coroutine quietly instead of throwing out of a spawned task.
    auto [ec, s] = co_await acc->async_accept(use_nothrow);
    if (ec) co_return;
    auto c = net::NewTcpConn(std::move(s));
    std::byte buf[4096];
    for (;;) {
      // A failed read, end of stream included, ends this client only. The outer loop then accepts
      // the next one until `n` have been served.
      auto r = co_await c->Read(buf);
      if (!r) break;
      auto w = co_await c->Write(net::ConstBytes(buf, *r));
      if (!w) break;
    }
    (void)c->Close();
  }
}

// Close the acceptor when done so that an unused server ends too.
std::shared_ptr<asio::ip::tcp::acceptor> StartEcho(const Executor& ex, int n = 1) {
  // The constructor already binds and listens, so the port can be read, and a client can connect,
  // before the spawned coroutine reaches its first accept.
  auto acc = std::make_shared<asio::ip::tcp::acceptor>(ex, asio::ip::tcp::endpoint(Loopback(), 0));
  task::Spawn(ex, Echo(acc, n), "echo");
  return acc;
}

// A port nobody listens on.
uint16_t ClosedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(Loopback(), 0));
  // The listener is closed on return, which is what makes a later connect to this port fail. The
  // context is never run, since bind and listen need no event loop.
  return acc.local_endpoint().port();
}

// This coroutine is spawned, so it takes its arguments by value: the shared pointer keeps the
// tunnel alive, and `done` is a copy whose Set must reach the waiting test. `entry` is a plain
// pointer into the tunnel, or null to use the tunnel itself.
Task<void> Handle(std::shared_ptr<Tunnel> t, constant::Tunnel* entry, net::ConnPtr c, MetadataPtr m,
                  task::Event done) {
  constant::Tunnel& to = entry ? *entry : *t;
  co_await to.HandleTCPConn(std::move(c), std::move(m));
  done.Set();
}

// The first write of this layer carries the handshake (and the client's
// early bytes, when there were any).
class HandshakeConn final : public constant::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  // Turns false at the first write even if that write is empty, which is how a handshake without
  // early bytes is completed.
  bool NeedHandshake() const override { return !wrote_; }
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    // This is a plain function that returns the inner task, so the recording happens when Write is
    // called, not when the task is awaited. The flag is set before the outcome is known, so a
    // failed write also counts as the handshake.
    if (!wrote_) {
      wrote_ = true;
      first_write = std::string(net::AsText(b));
    }
    return conn_->Write(b);
  }
  bool wrote_ = false;
  // An empty text means either no write yet or a first write without bytes; `wrote_` tells the two
  // apart.
  std::string first_write;
};

// Stands in for the plain DIRECT stub and wraps each connection it dials, so a test can see what
// the first write to the outbound carried.
class HandshakeProxy final : public TestProxy {
 public:
  // The name must be DIRECT: with an empty rule list the tunnel falls back to that proxy, so these
  // tests need no rule to reach it.
  HandshakeProxy() : TestProxy("DIRECT", constant::AdapterType::Direct) {}
  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const Metadata& m) override {
    // A failed dial returns before `last` is set, so a non-null `last` proves that at least one
    // dial succeeded. A later success overwrites it.
    auto c = co_await TestProxy::DialContext(ctx, m);
    if (!c) co_return c;
    last = std::make_shared<HandshakeConn>(*c);
    constant::ConnPtr out = last;
    co_return out;
  }
  std::shared_ptr<HandshakeConn> last;
};

// Gives each test a running tunnel with three stub proxies and its own counters. The hooks and
// `entry` below let a test step into the middle of RunOne.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The third value is `default_services`, so every service slot starts empty and a test sees
    // only the lookups it installs itself. The worker count keeps its default.
    t = Tunnel::New(Tunnel::Options{&manager, nullptr, 0});
    direct = std::make_shared<TestProxy>("DIRECT", constant::AdapterType::Direct);
    global = std::make_shared<TestProxy>("GLOBAL", constant::AdapterType::Selector);
    reject = std::make_shared<TestReject>();
    t->UpdateProxies({{"DIRECT", direct}, {"GLOBAL", global}, {"REJECT", reject}}, {});
    // A new tunnel is suspended. Without this call the connections of most tests would wait at the
    // gate instead of being routed.
    t->OnRunning();
  }
  // The UDP workers hold the tunnel alive until they are ended, so dropping `t` alone would not be
  // enough to destroy it.
  void TearDown() override { t->Shutdown(); }

  // Runs one connection: the client writes `send`, reads `expect_len` bytes.
  std::string RunOne(MetadataPtr m, std::string send, size_t expect_len, bool echo = true) {
    std::string got;
    task::RunSyncVoid([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      std::shared_ptr<asio::ip::tcp::acceptor> acc;
      // Port 0 asks for an echo server, and the metadata must be completed before the handler is
      // spawned. Tests that want a refused or rejected connection pass a real port or turn `echo`
      // off.
      if (echo && m->DstPort == 0) {
        acc = StartEcho(ex);
        m->DstPort = acc->local_endpoint().port();
      }
      auto [client, accepted] = co_await TcpPair();
      task::Event done;
      task::Spawn(ex, Handle(t, entry, accepted, m, done), "handle");
      if (!send.empty()) {
        auto w = co_await client->Write(net::AsBytes(send));
        EXPECT_TRUE(w.has_value());
      }
      // The handler ran up to its first wait (it was posted first).
      co_await asio::post(ex, asio::use_awaitable);
      // Runs before the client reads anything, so a connection held at the gate can be released
      // here. Without that, the read below would wait for a reply that cannot come yet.
      after_send();
      // With a length of 0 no reply is expected, and the single read reports how the connection
      // ended, for example "error: EOF" after the tunnel closed it.
      if (expect_len > 0) got = co_await ReadText(*client, expect_len);
      else got = co_await net::testing::ReadOnce(*client);
      // When a reply was expected, the connection is still open here, so the manager still lists
      // it. After the close and the wait below it would be gone.
      on_live();
      (void)client->Close();
      bool finished = co_await net::testing::WaitFor(done);
      EXPECT_TRUE(finished);
      // Ends an echo server that no proxy ever dialled, since its coroutine would otherwise stay
      // in accept.
      if (acc) acc->close();
    });
    return got;
  }

  // Declared before `t` because the tunnel keeps a raw pointer to it: members are destroyed in
  // reverse order, so the manager outlives the fixture's reference to the tunnel.
  statistic::Manager manager;
  std::shared_ptr<Tunnel> t;
  std::shared_ptr<TestProxy> direct, global;
  std::shared_ptr<TestReject> reject;
  // Empty functions rather than null ones, so RunOne can call both hooks without a check.
  std::function<void()> on_live = [] {};
  std::function<void()> after_send = [] {};
  constant::Tunnel* entry = nullptr;  // where RunOne hands its connection (null: the tunnel)
};

TEST_F(TunnelTest, RelaysThroughDirectAndCountsTheConnection) {
  t->UpdateRules({IPRule("127.0.0.1", "DIRECT")}, {}, {});
  LogCapture logs;
  std::string live_json;
  on_live = [&] {
    auto snap = manager.Snapshot();
    // A failing ASSERT returns from the lambda only. `live_json` then stays empty and the text
    // checks after RunOne fail as well.
    ASSERT_EQ(snap.Connections.size(), 1u);
    live_json = snap.Connections[0]->MarshalJSON();
  };
  EXPECT_EQ(RunOne(Meta("", Loopback(), 0), "hello", 5), "hello");
  EXPECT_EQ(direct->dials.load(), 1);
  EXPECT_NE(live_json.find("\"chains\":[\"DIRECT\"]"), std::string::npos) << live_json;
  EXPECT_NE(live_json.find("\"rule\":\"IPCIDR\""), std::string::npos) << live_json;
  EXPECT_NE(live_json.find("\"rulePayload\":\"127.0.0.1/32\""), std::string::npos) << live_json;
  EXPECT_NE(live_json.find("\"upload\":5"), std::string::npos) << live_json;
  EXPECT_NE(live_json.find("\"download\":5"), std::string::npos) << live_json;
  auto [up, down] = manager.Total();
  EXPECT_EQ(up, 5);
  EXPECT_EQ(down, 5);
  EXPECT_EQ(manager.TotalTraffic(true).first, 0);  // DIRECT is not proxied
  EXPECT_TRUE(manager.Snapshot().Connections.empty());                          // left on close
  auto lines = logs.Lines("match IPCIDR(127.0.0.1/32) using DIRECT");
  ASSERT_EQ(lines.size(), 1u);
  // Only the start of the line is compared, because the echo server's port differs from run to
  // run.
  EXPECT_EQ(lines[0].find("[TCP] 127.0.0.1:40000 --> 127.0.0.1:"), 0u) << lines[0];
}

TEST_F(TunnelTest, RejectEndsTheClientWithoutRetry) {
  // The catch-all behind the REJECT rule makes a wrong fall-through visible: it would show up as a
  // DIRECT dial.
  t->UpdateRules({DomainRule("ads.test", "REJECT"), MatchAll("DIRECT")}, {}, {});
  auto got = RunOne(Meta("ads.test", std::nullopt, 80), "GET /", 0, false);
  EXPECT_EQ(got, "error: EOF");
  EXPECT_EQ(reject->dials.load(), 1);
  EXPECT_EQ(direct->dials.load(), 0);
}

TEST_F(TunnelTest, RejectedHandshakeCountsAsDialled) {
  auto r = std::make_shared<TestReject>(true);
  // An update replaces the whole proxy table, so DIRECT and GLOBAL have to be passed again to stay
  // in it.
  t->UpdateProxies({{"DIRECT", direct}, {"GLOBAL", global}, {"REJECT", r}}, {});
  t->UpdateRules({DomainRule("ads.test", "REJECT")}, {}, {});
  LogCapture logs;
  RunOne(Meta("ads.test", std::nullopt, 80), "x", 0, false);
  EXPECT_EQ(r->dials.load(), 1);  // the failed early write is no reason to retry
  EXPECT_TRUE(r->last->closed.load());
  EXPECT_EQ(logs.Lines("match Domain(ads.test) using REJECT").size(), 1u);
  EXPECT_TRUE(logs.Lines("dial REJECT").empty());
}

// A connection that arrives before the first profile runs waits for it and
// is then routed by its rules (the old ones reject); the engine's own
// requests of a staged profile pass at once, routed by the staged tables.
TEST_F(TunnelTest, ConnectionsBeforeTheFirstProfileWaitForIt) {
  struct Case {
    bool engine_request;
    constant::Type type;
    bool at_once;
  };
  // The second row is the telling one: type INNER alone does not open the gate. What counts is
  // entering through EngineRequests, as the third row does.
  const Case cases[] = {
      {false, constant::Type::SOCKS5, false},
      {false, constant::Type::INNER, false},
      {true, constant::Type::INNER, true},
  };
  for (const auto& c : cases) {
    t->UpdateRules({MatchAll("REJECT")}, {}, {});
    // Repeated in each round, because the hook of the round before left the gate open with the
    // staged tables running.
    t->OnSuspend();
    auto staged = Tunnel::BuildTables({{"DIRECT", direct}, {"REJECT", reject}}, {}, {MatchAll("DIRECT")}, nullptr, {},
                                      nullptr);
    t->Stage(staged);
    entry = c.engine_request ? t->EngineRequests() : nullptr;
    int before = direct->dials.load();
    // Stays -1 if the hook never runs, so that case cannot be mistaken for "no dial yet", which is
    // 0.
    int dialed_in_apply = -1;
    after_send = [&] {
      dialed_in_apply = direct->dials.load() - before;
      // The order matters. OnRunning first would release the waiting connection while the
      // rejecting tables were still the running ones.
      t->Install(staged);
      t->OnRunning();
    };
    auto m = Meta("", Loopback(), 0);
    m->Type = c.type;
    EXPECT_EQ(RunOne(m, "ping", 4), "ping") << c.engine_request;
    EXPECT_EQ(direct->dials.load() - before, 1);
    EXPECT_EQ(dialed_in_apply, c.at_once ? 1 : 0) << c.engine_request;
  }
}

// While a profile is staged the running tables decide every connection but
// the engine's own requests; its install switches both in one step.
TEST_F(TunnelTest, AStagedProfileRoutesOnlyTheEnginesRequestsUntilInstalled) {
  t->UpdateRules({MatchAll("REJECT")}, {}, {});
  auto staged =
      Tunnel::BuildTables({{"DIRECT", direct}, {"REJECT", reject}}, {}, {MatchAll("DIRECT")}, nullptr, {}, nullptr);
  t->Stage(staged);
  struct Case {
    bool installed;
    bool engine_request;
    constant::Type type;
    bool direct;  // routed by the staged (now running) rules
  };
  // The installed rows come last because nothing in the loop takes an install back. The last row
  // installs the same tables a second time, which must change nothing.
  const Case cases[] = {
      {false, false, constant::Type::SOCKS5, false},
      {false, false, constant::Type::INNER, false},
      {false, true, constant::Type::INNER, true},
      {true, false, constant::Type::SOCKS5, true},
      {true, true, constant::Type::INNER, true},
  };
  for (const auto& c : cases) {
    if (c.installed) t->Install(staged);
    entry = c.engine_request ? t->EngineRequests() : nullptr;
    int dials = direct->dials.load(), rejects = reject->dials.load();
    auto m = Meta("", Loopback(), 0);
    m->Type = c.type;
    auto got = RunOne(m, "ping", 4);
    EXPECT_EQ(got == "ping", c.direct) << c.installed << c.engine_request << got;
    EXPECT_EQ(direct->dials.load() - dials, c.direct ? 1 : 0);
    EXPECT_EQ(reject->dials.load() - rejects, c.direct ? 0 : 1);
  }
  // Compares pointers: the staged object itself became the running snapshot, not a copy or a
  // rebuilt table.
  EXPECT_EQ(t->Snapshot(), staged);
}

TEST_F(TunnelTest, InvalidMetadataIsClosedWithAWarning) {
  LogCapture logs;
  // With neither a host nor an address there is nothing to route to, so the connection is closed
  // before any rule or proxy is consulted.
  auto got = RunOne(Meta("", std::nullopt, 80), "", 0, false);
  EXPECT_EQ(got, "error: EOF");
  auto lines = logs.Lines("[Metadata] not valid: &constant.Metadata{NetWork:tcp, Type:Socks5");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(direct->dials.load(), 0);
}

TEST_F(TunnelTest, RetriesTenTimesAgainstAClosedPort) {
  t->UpdateRules({MatchAll("DIRECT")}, {}, {});
  LogCapture logs;
  // The connect is refused each time, and that is not one of the errors that stop the retry, so
  // the attempts run up to the limit and each failure logs its own line.
  auto got = RunOne(Meta("", Loopback(), ClosedPort()), "", 0, false);
  EXPECT_EQ(got, "error: EOF");
  EXPECT_EQ(direct->dials.load(), kMaxDialAttempts);
  auto lines = logs.Lines("[TCP] dial DIRECT (match Match/) 127.0.0.1:40000 --> 127.0.0.1:");
  EXPECT_EQ(lines.size(), static_cast<size_t>(kMaxDialAttempts));
}

TEST_F(TunnelTest, StopErrorsEndTheRetryAtOnce) {
  const ErrorKind* kinds[] = {&resolver::ErrNoAddress, &resolver::ErrWrongFamily, &resolver::ErrIPv6Off,
                              &proxydialer::ErrDialerProxyLoop};
  // With no rules the choice falls to DIRECT with a null rule, which is why the expected failure
  // line has no "(match ...)" part, unlike the one in the retry test.
  t->UpdateRules({}, {}, {});
  for (const auto* k : kinds) {
    direct->dials = 0;
    // The kind is wrapped in another message, as a real dial would do, so the stop check has to
    // recognise it through the wrapping.
    direct->dial_error = Error(*k).Wrap("dial tcp");
    LogCapture logs;
    RunOne(Meta("gone.test", std::nullopt, 80), "", 0, false);
    EXPECT_EQ(direct->dials.load(), 1) << k->text;
    EXPECT_EQ(logs.Lines("[TCP] dial DIRECT gone.test").size(), 0u);
    EXPECT_EQ(logs.Lines("[TCP] dial DIRECT 127.0.0.1:40000 --> gone.test:80 error: dial tcp: ").size(), 1u);
  }
  // This error is built from text alone and carries none of the kinds above, so it has to be
  // recognised by its message. A timeout, by contrast, stays worth another attempt.
  EXPECT_TRUE(ShouldStopRetry(Error::New("dial: reject loopback connection")));
  EXPECT_FALSE(ShouldStopRetry(Error(ErrTimeout)));
}

TEST(Backoff, DrawsBetweenMinAndTheDoubledStepWithinTheMaximum) {
  struct Case {
    int n;
    double r;
    std::chrono::nanoseconds want;
  };
  // The result is 10 ms plus `r` times the distance to 10 ms doubled `n` times, cut at 1000 ms.
  // For n=3, r=0.5 that is 10 + 0.5 * (80 - 10) = 45. The cut comes after the draw: n=7, r=0.999
  // gives about 1279 and so 1000, where cutting the step first would give 999.01. For n=40 the
  // doubled step, about 1.1e19 ns, no longer fits a signed 64-bit count, yet the result must still
  // be the maximum.
  const Case cases[] = {
      {0, 0.0, 10ms}, {0, 0.99, 10ms}, {1, 0.0, 10ms}, {1, 0.5, 15ms},
      {3, 0.5, 45ms}, {7, 0.0, 10ms}, {7, 0.999, 1000ms}, {40, 0.5, 1000ms},
  };
  for (const auto& c : cases) EXPECT_EQ(BackoffFor(c.n, c.r), c.want) << c.n << " " << c.r;
}

TEST_F(TunnelTest, SilentClientStillGetsDialled) {
  auto hs = std::make_shared<HandshakeProxy>();
  t->UpdateProxies({{"DIRECT", hs}, {"GLOBAL", global}}, {});
  t->UpdateRules({}, {}, {});
  std::string got;
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto acc = StartEcho(ex);
    auto m = Meta("", Loopback(), acc->local_endpoint().port());
    auto [client, accepted] = co_await TcpPair();
    task::Event done;
    task::Spawn(ex, Handle(t, nullptr, accepted, m, done), "handle");
    // Nothing is sent until the dial has happened (after the 200 ms peek).
    for (int i = 0; i < 100 && !(hs->last && hs->last->wrote_); i++) co_await net::testing::Sleep(20ms);
    // gtest's ASSERT macros use a plain `return`, which a coroutine does not allow, hence the
    // project's own macro. The wait above gives up after 100 steps of 20 ms, about 2 s.
    NIMBRA_CO_ASSERT(hs->last && hs->last->wrote_);
    auto w = co_await client->Write(net::AsBytes("late"));
    EXPECT_TRUE(w.has_value());
    got = co_await ReadText(*client, 4);
    (void)client->Close();
    co_await net::testing::WaitFor(done);
    acc->close();
  });
  EXPECT_EQ(got, "late");
  EXPECT_EQ(hs->last->first_write, "");  // the handshake went out without early bytes
}

TEST_F(TunnelTest, EarlyBytesRideWithTheHandshakeAndAreCounted) {
  auto hs = std::make_shared<HandshakeProxy>();
  t->UpdateProxies({{"DIRECT", hs}, {"GLOBAL", global}}, {});
  t->UpdateRules({}, {}, {});
  std::string live_json;
  on_live = [&] {
    auto snap = manager.Snapshot();
    ASSERT_EQ(snap.Connections.size(), 1u);
    live_json = snap.Connections[0]->MarshalJSON();
  };
  EXPECT_EQ(RunOne(Meta("", Loopback(), 0), "hello", 5), "hello");  // echoed once, not twice
  ASSERT_TRUE(hs->last);
  EXPECT_EQ(hs->last->first_write, "hello");
  EXPECT_NE(live_json.find("\"upload\":5"), std::string::npos) << live_json;
  // The early bytes reach the outbound by another way than the relayed ones, so they could be
  // missed (0) or counted twice (10); exactly 5 rules out both.
  EXPECT_EQ(manager.Total().first, 5);
}

// --- routing without connections -------------------------------------------------

Route Resolve(Tunnel& t, MetadataPtr m) {
  // A failed match is reported as a non-fatal test failure and leaves both pointers null. The
  // metadata is shared with the caller, who can afterwards read what the match filled in.
  Route out;
  task::RunSyncVoid([&]() -> Task<void> {
    auto r = co_await t.ResolveMetadata(m);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    if (r) out = *r;
  });
  return out;
}

TEST_F(TunnelTest, RulesAreTriedInOrderWithSkipsAndTheFinalFallback) {
  auto pass = std::make_shared<TestProxy>("PASS", constant::AdapterType::Pass);
  auto group = std::make_shared<TestProxy>("Group", constant::AdapterType::Selector);
  // Choosing this group leads to a proxy of type Pass, which tells the match to go on with the
  // next rule instead of ending it.
  group->member = pass;
  auto noudp = std::make_shared<TestProxy>("NoUDP", constant::AdapterType::Socks5);
  noudp->udp = false;
  auto proxy = std::make_shared<TestProxy>("Proxy", constant::AdapterType::Socks5);
  t->UpdateProxies({{"DIRECT", direct}, {"GLOBAL", global}, {"REJECT", reject}, {"Group", group},
                    {"NoUDP", noudp}, {"Proxy", proxy}},
                   {});
  auto missing = DomainRule("a.test", "Nowhere");
  auto via_group = DomainRule("a.test", "Group");
  auto via_noudp = DomainRule("a.test", "NoUDP");
  auto to_proxy = DomainRule("a.test", "Proxy");
  // Four rules fit a.test, each with a different reason to be taken or skipped, so their order
  // decides the outcome of the first two cases.
  t->UpdateRules({missing, via_group, via_noudp, to_proxy, DomainRule("b.test", "REJECT")},
                 std::make_shared<const SubRuleMap>(SubRuleMap{{"inner", {MatchAll("REJECT")}}}), {});
  LogCapture logs;

  struct Case {
    std::string host;
    constant::NetWork nw;
    std::string special_rules;
    std::string want;
    // Null means that the rule is not compared for this case, not that none is expected. The check
    // for a null rule is made separately, for DIRECT results.
    const constant::Rule* rule;
  };
  // For a.test over TCP the unknown proxy is skipped, the group passes, and NoUDP is taken; over
  // UDP NoUDP is skipped too and Proxy wins. An unknown sub-rule name falls back to the main list,
  // so b.test is still rejected by its own rule.
  const Case cases[] = {
      {"a.test", constant::NetWork::TCP, "", "NoUDP", via_noudp.get()},
      {"a.test", constant::NetWork::UDP, "", "Proxy", to_proxy.get()},
      {"b.test", constant::NetWork::TCP, "", "REJECT", nullptr},
      {"c.test", constant::NetWork::TCP, "", "DIRECT", nullptr},
      {"c.test", constant::NetWork::TCP, "inner", "REJECT", nullptr},
      {"b.test", constant::NetWork::TCP, "unknown", "REJECT", nullptr},
  };
  for (const auto& c : cases) {
    auto m = Meta(c.host, std::nullopt, 80, c.nw);
    m->SpecialRules = c.special_rules;
    auto r = Resolve(*t, m);
    ASSERT_TRUE(r.proxy) << c.host;
    EXPECT_EQ(r.proxy->Name(), c.want) << c.host << " " << c.special_rules;
    if (c.rule) {
      EXPECT_EQ(r.rule.get(), c.rule);
    }
    if (c.want == "DIRECT") {
      EXPECT_EQ(r.rule, nullptr);
    }
  }
  // Once for each of the two a.test cases, since both walk past the group. The NoUDP line below
  // comes from the UDP case alone.
  EXPECT_EQ(logs.Lines("Group match Pass rule").size(), 2u);
  EXPECT_EQ(logs.Lines("NoUDP UDP is not supported").size(), 1u);
  EXPECT_EQ(logs.Lines("[Rule] use inner rules").size(), 1u);
  EXPECT_TRUE(logs.Lines("Nowhere").empty());  // a missing proxy is skipped silently
}

TEST_F(TunnelTest, ModesAndSpecialProxyChooseWithoutRules) {
  // This catch-all would turn any answer into REJECT, so a different result proves that the rules
  // were not consulted.
  t->UpdateRules({MatchAll("REJECT")}, {}, {});
  t->SetMode(TunnelMode::Global);
  EXPECT_EQ(Resolve(*t, Meta("x.test", std::nullopt, 1)).proxy, global);
  t->SetMode(TunnelMode::Direct);
  EXPECT_EQ(Resolve(*t, Meta("x.test", std::nullopt, 1)).proxy, direct);
  t->SetMode(TunnelMode::Rule);
  auto m = Meta("x.test", std::nullopt, 1);
  m->SpecialProxy = "DIRECT";
  EXPECT_EQ(Resolve(*t, m).proxy, direct);
  m->SpecialProxy = "Gone";
  // Resolve treats an error as a test failure, so the expected error has to be fetched directly.
  task::RunSyncVoid([&]() -> Task<void> {
    auto r = co_await t->ResolveMetadata(m);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().Message(), "proxy Gone not found");
    }
  });
}

TEST_F(TunnelTest, LazyResolutionRunsOnceAndFeedsLaterRules) {
  std::atomic<int> lookups{0};
  Services s;
  s.resolve_ip = [&lookups](task::Context, std::string host, resolver::ResolverPtr) -> Task<Result<net::IP>> {
    lookups++;
    if (host == "known.test") co_return asio::ip::make_address("10.0.0.7");
    co_return Fail(Error(resolver::ErrNoAddress).Wrap(host));
  };
  t->SetServices(s);
  auto proxy = std::make_shared<TestProxy>("Proxy", constant::AdapterType::Socks5);
  t->UpdateProxies({{"DIRECT", direct}, {"GLOBAL", global}, {"Proxy", proxy}}, {});
  // The first rule needs the address and then misses, so the second can match without another
  // lookup only if the result was kept in the metadata.
  auto first = IPRule("10.9.9.9", "Proxy");
  auto second = IPRule("10.0.0.7", "Proxy");
  t->UpdateRules({first, second}, {}, {});
  LogCapture logs;

  auto m = Meta("known.test", std::nullopt, 80);
  auto r = Resolve(*t, m);
  EXPECT_EQ(r.rule.get(), second.get());
  EXPECT_EQ(lookups.load(), 1);
  ASSERT_TRUE(m->DstIP);
  EXPECT_EQ(m->DstIP->to_string(), "10.0.0.7");
  EXPECT_EQ(logs.Lines("[DNS] known.test --> 10.0.0.7").size(), 1u);

  lookups = 0;
  auto u = Meta("unknown.test", std::nullopt, 80);
  r = Resolve(*t, u);
  EXPECT_EQ(r.proxy, direct);
  // A failure has to be remembered for the rest of the match just like an answer, or each further
  // IP rule would repeat the failing lookup.
  EXPECT_EQ(lookups.load(), 1);  // not again for the second IP rule
  EXPECT_EQ(logs.Lines("[DNS] resolve unknown.test error: unknown.test: couldn't find ip").size(), 1u);
}

// A wrapped rule asked again after the lookup it noted counts that
// connection once, with the answer after the lookup.
TEST_F(TunnelTest, WrappedRuleCountsOneEvaluationPerConnection) {
  Services s;
  s.resolve_ip = [](task::Context, std::string host, resolver::ResolverPtr) -> Task<Result<net::IP>> {
    if (host == "known.test") co_return asio::ip::make_address("10.0.0.7");
    co_return Fail(Error(resolver::ErrNoAddress).Wrap(host));
  };
  t->SetServices(s);
  auto miss = rules::wrapper::NewRuleWrapper(IPRule("10.9.9.9", "DIRECT"));
  auto hit = rules::wrapper::NewRuleWrapper(IPRule("10.0.0.7", "DIRECT"));
  t->UpdateRules({miss, hit}, {}, {});

  auto r = Resolve(*t, Meta("known.test", std::nullopt, 80));
  EXPECT_EQ(r.rule.get(), hit.get());
  // The miss rule is the one that gets asked both before and after the lookup. Counting both
  // answers would show two misses here.
  EXPECT_EQ(std::pair(miss->HitCount(), miss->MissCount()), std::pair(uint64_t(0), uint64_t(1)));
  EXPECT_EQ(std::pair(hit->HitCount(), hit->MissCount()), std::pair(uint64_t(1), uint64_t(0)));
}

TEST_F(TunnelTest, ProcessLookupFollowsTheFindProcessMode) {
  std::atomic<int> lookups{0};
  Services s;
  s.find_process = [&lookups](std::string network, net::IP, uint16_t port) -> Task<Result<ProcessInfo>> {
    lookups++;
    EXPECT_EQ(network, "tcp");
    // This is the source port set by Meta, not the destination: the local process is found by its
    // own end of the connection.
    EXPECT_EQ(port, 40000);
    co_return ProcessInfo{1000, "/usr/bin/curl"};
  };
  t->SetServices(s);
  auto by_process = std::make_shared<TestRule>(
      constant::RuleType::ProcessName, "curl", "REJECT", [](Metadata& m, const constant::RuleMatchHelper& h) {
        // The helper may be empty when no process lookup is allowed, so a rule must test it before
        // calling. The lookup itself is a coroutine, so this call only asks for it, and the rule
        // is asked again once the answer is in the metadata.
        if (h.FindProcess) h.FindProcess();
        // The service returns only the path /usr/bin/curl, so the REJECT rows also show that the
        // bare name is derived from it.
        return m.Process == "curl";
      });
  t->UpdateRules({by_process, MatchAll("DIRECT")}, {}, {});
  struct Case {
    int32_t mode;
    constant::Type type;
    std::string want;
    int lookups;
  };
  // Off forbids the lookup, and an INNER connection under Strict gets none either. In both rows
  // the process rule cannot match and the catch-all answers DIRECT.
  const Case cases[] = {
      {process::FindProcessMode::Strict, constant::Type::SOCKS5, "REJECT", 1},
      {process::FindProcessMode::Always, constant::Type::SOCKS5, "REJECT", 1},
      {process::FindProcessMode::Off, constant::Type::SOCKS5, "DIRECT", 0},
      {process::FindProcessMode::Strict, constant::Type::INNER, "DIRECT", 0},
  };
  for (const auto& c : cases) {
    lookups = 0;
    t->SetFindProcessMode(process::FindProcessMode(c.mode));
    auto m = Meta("x.test", std::nullopt, 80);
    m->Type = c.type;
    auto r = Resolve(*t, m);
    EXPECT_EQ(r.proxy->Name(), c.want) << c.mode;
    EXPECT_EQ(lookups.load(), c.lookups) << c.mode;
    if (c.lookups) {
      EXPECT_EQ(m->ProcessPath, "/usr/bin/curl");
      EXPECT_EQ(m->Uid, 1000u);
    }
  }
}

// A match whose lazy lookup runs a nested match (a nameserver routed by the
// rules) while an update replaces the tables: neither waits for the other.
TEST_F(TunnelTest, NestedMatchProceedsWhileAnUpdateIsInstalled) {
  auto proxy = std::make_shared<TestProxy>("Proxy", constant::AdapterType::Socks5);
  t->UpdateProxies({{"DIRECT", direct}, {"GLOBAL", global}, {"REJECT", reject}, {"Proxy", proxy}}, {});
  auto outer_rule = IPRule("10.0.0.7", "Proxy");
  t->UpdateRules({outer_rule}, {}, {});
  std::string nested;
  // The lambda ends up in the tunnel's own services, so a strong pointer here would form a cycle
  // and the tunnel would never be destroyed.
  std::weak_ptr<Tunnel> weak = t;
  Services s;
  s.resolve_ip = [weak, &nested](task::Context, std::string, resolver::ResolverPtr) -> Task<Result<net::IP>> {
    auto tun = weak.lock();
    std::thread updater([tun] { tun->UpdateRules({MatchAll("REJECT")}, {}, {}); });
    // The join blocks the thread that runs the outer match until the update is complete. If a
    // match held a lock that updates need, this would hang rather than fail an expectation.
    updater.join();
    // The destination is already an address, so the nested match has no reason to resolve anything
    // and does not enter this service again.
    auto inner = Meta("ns.test", asio::ip::make_address("10.0.0.53"), 53);
    inner->Type = constant::Type::INNER;
    auto r = co_await tun->ResolveMetadata(inner);
    if (r) nested = r->proxy->Name();
    co_return asio::ip::make_address("10.0.0.7");
  };
  t->SetServices(s);
  auto r = Resolve(*t, Meta("outer.test", std::nullopt, 443));
  EXPECT_EQ(r.rule.get(), outer_rule.get());  // the outer match kept its snapshot
  EXPECT_EQ(nested, "REJECT");                 // the nested one saw the new tables
}

// --- metadata steps ------------------------------------------------------------------

TEST(FixMetadata, IPTextHostsBecomeTheDestination) {
  struct Case {
    std::string host;
    std::optional<std::string> dst;
    std::string want_host;
    std::string want_ip;
  };
  // Address text in the host moves to the destination and leaves the host empty, while a real
  // domain stays beside its address. IPv4-mapped IPv6 forms become plain IPv4, so IPv4 rules can
  // match them.
  const Case cases[] = {
      {"1.2.3.4", std::nullopt, "", "1.2.3.4"},
      {"::ffff:1.2.3.4", std::nullopt, "", "1.2.3.4"},
      {"", "::ffff:10.0.0.1", "", "10.0.0.1"},
      {"example.test", "10.0.0.1", "example.test", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    if (c.dst) m.DstIP = asio::ip::make_address(*c.dst);
    Tunnel::FixMetadata(m);
    EXPECT_EQ(m.Host, c.want_host);
    ASSERT_TRUE(m.DstIP);
    EXPECT_TRUE(m.DstIP->is_v4()) << c.host;
    EXPECT_EQ(m.DstIP->to_string(), c.want_ip);
  }
}

TEST_F(TunnelTest, PreHandleMapsFakeAddressesAndHostAliases) {
  const auto fake = asio::ip::make_address("198.18.0.5");
  const auto mapped = asio::ip::make_address("10.1.1.1");
  Services s;
  s.mapping_enabled = [] { return true; };
  s.is_fake_ip = [](const net::IP& ip) { return ip.to_string().starts_with("198.18."); };
  s.find_host_by_ip = [fake, mapped](const net::IP& ip) -> std::optional<std::string> {
    if (ip == fake) return "fake.test";
    if (ip == mapped) return "mapped.test";
    return std::nullopt;
  };
  s.hosts_search = [](std::string_view host, bool domain_wanted) -> HostsAnswer {
    if (host == "alias.test" && domain_wanted) return {HostValue{true, {}, "real.test"}, true};
    return {};
  };
  t->SetServices(s);

  Metadata m;
  m.DstIP = fake;
  ASSERT_TRUE(t->PreHandleMetadata(m));
  EXPECT_EQ(m.Host, "fake.test");
  // A fake address only stands for its host and leads nowhere, so it is dropped. For the mapped
  // address further down, the destination is real and is kept next to the host found for it.
  EXPECT_FALSE(m.DstIP);
  EXPECT_EQ(m.DNSMode, constant::DNSMode::FakeIP);

  Metadata r;
  r.DstIP = mapped;
  ASSERT_TRUE(t->PreHandleMetadata(r));
  EXPECT_EQ(r.Host, "mapped.test");
  EXPECT_EQ(r.DNSMode, constant::DNSMode::Mapping);
  EXPECT_TRUE(r.DstIP);

  Metadata lost;
  // Lies in the fake range but has no record, so no host can be recovered and the step has to
  // report an error.
  lost.DstIP = asio::ip::make_address("198.18.0.9");
  auto err = t->PreHandleMetadata(lost);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "fake DNS record 198.18.0.9 missing");

  Metadata alias;
  alias.Host = "alias.test";
  ASSERT_TRUE(t->PreHandleMetadata(alias));
  EXPECT_EQ(alias.Host, "real.test");
}

TEST_F(TunnelTest, FakeAddressWithoutRecordIsGivenUp) {
  Services s;
  s.mapping_enabled = [] { return true; };
  // Every address counts as fake while the slot that finds hosts stays empty, so the record is
  // bound to be missing. No sniffer is set either, so no domain can come from the client's bytes
  // and the tunnel gives up without a dial.
  s.is_fake_ip = [](const net::IP&) { return true; };
  t->SetServices(s);
  t->UpdateRules({}, {}, {});
  LogCapture logs;
  auto got = RunOne(Meta("", asio::ip::make_address("198.18.0.9"), 80), "", 0, false);
  EXPECT_EQ(got, "error: EOF");
  EXPECT_EQ(direct->dials.load(), 0);
  EXPECT_EQ(logs.Lines("[Metadata PreHandle] error: fake DNS record 198.18.0.9 missing").size(), 1u);
  EXPECT_EQ(logs.Lines("failed to sniff a domain for connection 127.0.0.1:40000 --> 198.18.0.9:80, give up").size(),
            1u);
}

// A hosts entry gives the dial an address; a fake-IP entry does not.
TEST_F(TunnelTest, HostsEntriesOverrideTheDialTarget) {
  Services s;
  s.hosts_search = [](std::string_view host, bool domain_wanted) -> HostsAnswer {
    // Searches come in two forms, for an alias name or for addresses. These entries answer only
    // the second, so the host itself is not rewritten.
    if (domain_wanted) return {};
    if (host == "local.test") return {HostValue{false, {asio::ip::make_address("127.0.0.1")}, ""}, true};
    if (host == "fake.test") return {HostValue{false, {asio::ip::make_address("198.18.0.1")}, ""}, true};
    return {};
  };
  s.is_fake_ip = [](const net::IP& ip) { return ip.to_string().starts_with("198.18."); };
  t->SetServices(s);
  t->UpdateRules({}, {}, {});
  auto m = Meta("local.test", std::nullopt, 0);
  EXPECT_EQ(RunOne(m, "hi", 2), "hi");
  EXPECT_EQ(m->DNSMode, constant::DNSMode::Hosts);
  EXPECT_EQ(m->Host, "local.test");  // kept for logs and statistics

  // The dial got its own metadata with the host cleared, so the outbound connects to the address
  // from the entry, while the connection's metadata kept the name.
  EXPECT_EQ(direct->last_dial.Host, "");
  EXPECT_EQ(direct->last_dial.DstIP->to_string(), "127.0.0.1");

  // This error also stops the retry at once, so the run ends after one attempt.
  direct->dial_error = Error(resolver::ErrNoAddress);  // no socket towards the fake address
  auto f = Meta("fake.test", std::nullopt, 9);
  RunOne(f, "", 0, false);
  // The mode stays Normal because the entry's address is a fake one: rules may match on it, but it
  // must not replace the host as the dial target.
  EXPECT_EQ(f->DNSMode, constant::DNSMode::Normal);
  EXPECT_EQ(f->DstIP->to_string(), "198.18.0.1");  // the rules saw it
  EXPECT_EQ(direct->last_dial.Host, "fake.test");   // the dial kept the host
}

}  // namespace
}  // namespace nimbra::tunnel::tunnel_test
