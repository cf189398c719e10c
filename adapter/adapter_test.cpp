/*
 * Builds proxies from mapping nodes, runs URL tests and dials through them, and checks the
 * results, mostly against loopback servers that the tests start themselves. The URL-test cases
 * wrap a direct adapter and look at what a measurement leaves in the overall state and in the
 * state kept per URL. The parser cases feed ParseProxy small mappings and compare error texts or
 * properties of the built proxy. Coroutine bodies run to their end inside task::RunSyncVoid and
 * use NIMBRA_CO_ASSERT, because a gtest ASSERT does a plain return, which a coroutine may not
 * contain. The unified-delay switch, the delay hook and the added certificate are not tied to one
 * proxy, so a test that sets them also puts them back.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/outbound/direct.h"
#include "adapter/parser.h"
#include "adapter/proxy.h"
#include "common/net/test_util.h"
#include "common/peers/peers.h"
#include "common/task/spawn.h"
#include "common/yaml/yaml.h"
#include "component/ca/ca.h"
#include "component/proxydialer/proxydialer.h"
#include "component/proxydialer/testing.h"

namespace nimbra::adapter {
namespace {

using namespace std::chrono_literals;
namespace nt = net::testing;

// Answers every HEAD request with `status` after `delay`, keeping the connection.
struct SlowHttpServer {
  asio::ip::tcp::acceptor acc;
  std::string status;
  std::chrono::milliseconds delay;
  // Port 0 lets the system pick a free port, which Url() reads back from the bound acceptor. The
  // acceptor already listens when the constructor returns, so a client may connect before Loop has
  // first run.
  SlowHttpServer(Executor ex, std::string st, std::chrono::milliseconds d)
      : acc(ex, {asio::ip::make_address("127.0.0.1"), 0}), status(std::move(st)), delay(d) {
    task::Spawn(ex, Loop(), "http");
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/gen"; }
  // Runs on through `this` until a test closes `acc`. The pending accept then completes with an
  // error and the coroutine returns without touching a member again.
  Task<void> Loop() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(use_nothrow);
      if (ec) co_return;
      // A task per connection keeps one delayed reply from holding up the next accept.
      task::Spawn(acc.get_executor(), Serve(net::NewTcpConn(std::move(s)), status, delay), "http conn");
    }
  }
  // Static, with its own copies of status and delay, so a connection that is still open does not
  // depend on the server object.
  static Task<void> Serve(net::ConnPtr c, std::string status, std::chrono::milliseconds delay) {
    std::string seen;
    std::array<std::byte, 1024> b;
    for (;;) {
      auto n = co_await c->Read(b);
      if (!n) break;
      seen += net::AsText({b.data(), *n});
      // A read may bring part of a request or several at once, so text collects in `seen` and each
      // blank line ends one request. The 4 is the length of that "\r\n\r\n"; what follows it stays
      // for the next round. Bodies are not handled, which is enough for HEAD.
      while (seen.find("\r\n\r\n") != std::string::npos) {
        seen.erase(0, seen.find("\r\n\r\n") + 4);
        // The wait comes before the reply, so it is a lower bound for the measured delay: with
        // 60ms a test can demand at least 60.
        co_await nt::Sleep(delay);
        // The zero length ends the reply at its head, so the client can send a second request on
        // the same connection, as the unified-delay checks need.
        auto reply = "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n\r\n";
        (void)co_await c->Write(net::AsBytes(reply));
      }
    }
    (void)c->Close();
  }
};

// Dereferences the parse result unchecked, so `s` must be valid range text such as "200-299" or
// "204".
utils::IntRanges<uint16_t> Ranges(std::string_view s) { return *utils::NewUnsignedRanges<uint16_t>(s); }

TEST(Proxy, FreshState) {
  auto p = NewProxy(outbound::NewDirect());
  EXPECT_TRUE(p->Alive());
  EXPECT_TRUE(p->AliveForTestUrl("http://x/"));
  // A URL that was never tested counts as alive and yet reports the maximum delay, so neither
  // answer alone tells whether a measurement exists.
  EXPECT_EQ(p->LastDelayForTestUrl("http://x/"), constant::kMaxDelay);
  auto j = p->MarshalJSON();
  ASSERT_TRUE(j);
  auto v = boost::json::parse(*j).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  // A boost::json object iterates in insertion order, so comparing the vectors pins the order of
  // the keys as well as their presence.
  std::vector<std::string> want = {"alive", "dialer-proxy", "extra", "history", "id", "interface", "mptcp", "name",
                                   "provider-name", "routing-mark", "smux", "tfo", "type", "udp", "uot", "xudp"};
  EXPECT_EQ(keys, want);
  // Checked in the raw text: a proxy without measurements must write an empty array and an empty
  // object, not null.
  EXPECT_NE(j->find("\"history\":[]"), std::string::npos);
  EXPECT_NE(j->find("\"extra\":{}"), std::string::npos);
  EXPECT_EQ(v["name"].as_string(), "DIRECT");
}

TEST(Proxy, URLTestRecordsDelayAndStatus) {
  task::RunSyncVoid([]() -> Task<void> {
    SlowHttpServer srv(co_await asio::this_coro::executor, "204 No Content", 60ms);
    auto p = NewProxy(outbound::NewDirect());
    auto ctx = task::Context::Background();
    auto d = co_await p->URLTest(ctx, srv.Url(), Ranges("200-299"));
    NIMBRA_CO_ASSERT(d.has_value());
    EXPECT_GE(*d, 60);  // the server waited that long before answering
    EXPECT_EQ(p->LastDelayForTestUrl(srv.Url()), *d);
    EXPECT_TRUE(p->AliveForTestUrl(srv.Url()));

    // A status outside the ranges: no error, alive overall, failed for the URL.
    auto d2 = co_await p->URLTest(ctx, srv.Url(), Ranges("200"));
    EXPECT_TRUE(d2.has_value());
    EXPECT_TRUE(p->Alive());
    EXPECT_FALSE(p->AliveForTestUrl(srv.Url()));
    // After a failed test the URL reports the maximum delay again; the 60 or more from the first
    // test does not linger.
    EXPECT_EQ(p->LastDelayForTestUrl(srv.Url()), constant::kMaxDelay);
    auto h = p->DelayHistory();
    NIMBRA_CO_ASSERT(h.size() == 2);
    // The two histories differ for the same request. The server answered, so the overall entry
    // keeps the measured time, while the entry of the URL holds 0, the mark of a failure, because
    // 204 is not within "200".
    EXPECT_NE(h[1].Delay, 0);
    auto extra = p->ExtraDelayHistories();
    EXPECT_EQ(extra[srv.Url()].History.back().Delay, 0);

    // Unified delay measures the second request over the open connection.
    SetUnifiedDelay(true);
    auto d3 = co_await p->URLTest(ctx, srv.Url(), {});
    // Switched back right after the await, since the setting would otherwise carry over into later
    // tests.
    SetUnifiedDelay(false);
    EXPECT_TRUE(d3.has_value());
    srv.acc.close();
  });
}

TEST(Proxy, FailuresKeepTenEntries) {
  task::RunSyncVoid([]() -> Task<void> {
    auto p = NewProxy(outbound::NewDirect());
    std::vector<uint16_t> hooked;
    // The hook holds `hooked` by reference, so it has to be removed before this coroutine ends and
    // the vector goes away.
    SetDelayResultHook([&](const std::string&, const std::string&, uint16_t t) { hooked.push_back(t); });
    auto ftp = co_await p->URLTest(task::Context::Background(), "ftp://x/", {});
    NIMBRA_CO_ASSERT(!ftp.has_value());
    EXPECT_EQ(ftp.error().Message(), "ftp://x/ scheme not Support");
    EXPECT_FALSE(p->AliveForTestUrl("ftp://x/"));
    // Binding to port 0 and closing again yields a port number that nothing listens on, so the
    // dials below fail at once instead of waiting for a timeout.
    asio::ip::tcp::acceptor closed(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
    auto url = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/";
    closed.close();
    for (int i = 0; i < 10; ++i) {
      auto r = co_await p->URLTest(task::Context::Background(), url, {});
      EXPECT_FALSE(r.has_value());
    }
    // Cleared only after the last URL test, so that the hook has seen all eleven results.
    SetDelayResultHook(nullptr);
    auto h = p->DelayHistory();
    // One ftp failure and ten failed dials make eleven tests, but the history stops at ten
    // entries.
    EXPECT_EQ(h.size(), 10u);
    for (const auto& e : h) EXPECT_EQ(e.Delay, 0);
    EXPECT_FALSE(p->Alive());
    // Parentheses matter here: (11, 0) is eleven zeros, while braces would make the two elements
    // 11 and 0. The eleventh call shows that the ftp failure, which never reached a server, is
    // reported too.
    EXPECT_EQ(hooked, std::vector<uint16_t>(11, 0));
  });
}

TEST(Proxy, UrlToMetadataPorts) {
  EXPECT_EQ(UrlToMetadata("https://example.com/x")->DstPort, 443);
  EXPECT_EQ(UrlToMetadata("http://example.com")->DstPort, 80);
  // The brackets belong to the URL form only: the address arrives as an IP without them, and the
  // explicit port replaces the default of the scheme.
  auto v6 = UrlToMetadata("http://[::1]:8080/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(constant::IPString(v6->DstIP), "::1");
  EXPECT_EQ(v6->DstPort, 8080);
}

// Elements of an initializer_list are const, so the nodes are copied into the mapping, in the
// order given.
structure::Node Map(std::initializer_list<std::pair<std::string, structure::Node>> kv) {
  auto n = structure::Node::NewMapping();
  for (auto& [k, v] : kv) n.MutableMapping().Set(k, v);
  return n;
}
structure::Node S(std::string s) { return structure::Node::String(std::move(s)); }

TEST(ParseProxy, TypeErrors) {
  struct Case {
    structure::Node def;
    std::string want;
  };
  // Both the key and its value are matched exactly: "Type" does not count as "type", and "SS" is
  // reported as an unsupported type under the spelling it came in. A type that is not a string
  // gives the same error as one that is absent.
  std::vector<Case> cases = {
      {Map({{"type", structure::Node::Int(5)}, {"name", S("a")}}), "missing type"},
      {Map({{"Type", S("ss")}, {"name", S("a")}}), "missing type"},
      {Map({{"type", S("SS")}, {"name", S("a")}}), "unsupport proxy type: SS"},
      {Map({{"type", S("http")}, {"name", S("a")}}), ""},  // the decoder's unset-fields error
  };
  for (const auto& c : cases) {
    auto r = ParseProxy(c.def);
    ASSERT_FALSE(r);
    // An empty `want` asks only that parsing fails and leaves the wording to the decoder.
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(ParseProxy, BuildsKnownTypes) {
  auto reject = ParseProxy(Map({{"type", S("reject")}, {"name", S("r")}, {"interface-name", S("eth9")},
                                {"routing-mark", structure::Node::Int(7)}}));
  ASSERT_TRUE(reject) << reject.error().Message();
  EXPECT_EQ((*reject)->Type(), constant::AdapterType::Reject);
  // The mapping names eth9, but the reject proxy reports no interface.
  EXPECT_EQ((*reject)->ProxyInfo().Interface, "");
  EXPECT_TRUE((*reject)->Alive());
  EXPECT_TRUE((*reject)->DelayHistory().empty());

  auto http = ParseProxy(Map({{"type", S("http")}, {"name", S("h")}, {"server", S("127.0.0.1")},
                              {"port", S("8080")}, {"smux", structure::Node::Bool(true)}}),
                         {WithProviderName("prov")});
  ASSERT_TRUE(http) << http.error().Message();
  // The port was given as the string "8080", so the decoder has to accept text for a number.
  EXPECT_EQ((*http)->Addr(), "127.0.0.1:8080");
  EXPECT_EQ((*http)->ProxyInfo().ProviderName, "prov");
  // The adapter comes back inside the auto-closing wrapper. The Tracked tests below check when
  // that leads to Close.
  EXPECT_TRUE(dynamic_cast<outbound::AutoCloseProxyAdapter*>((*http)->Adapter().get()));

  auto direct = ParseProxy(Map({{"type", S("direct")}, {"name", S("d")}, {"ip-version", S("IPv6-Prefer")}}));
  ASSERT_TRUE(direct);
  EXPECT_EQ((*direct)->Type(), constant::AdapterType::Direct);

  auto gost = ParseProxy(Map({{"type", S("gost-relay")}, {"name", S("g")}, {"server", S("::1")}, {"port", S("8080")},
                              {"mux", structure::Node::Bool(true)}, {"udp", structure::Node::Bool(true)}}));
  ASSERT_TRUE(gost) << gost.error().Message();
  EXPECT_EQ((*gost)->Type(), constant::AdapterType::GostRelay);
  // The `mux` key of this type shows up as SMUX although the mapping has no `smux` key.
  EXPECT_TRUE((*gost)->ProxyInfo().SMUX);
  EXPECT_TRUE((*gost)->SupportUDP());

  // An ALPN list without "h2" is the profile's mistake; QUIC is this build's gap.
  auto alpn = [](std::vector<std::string> protos) {
    yaml::Sequence seq;
    for (auto& p : protos) seq.push_back(S(p));
    return structure::Node::NewSequence(std::move(seq));
  };
  auto tt = ParseProxy(Map({{"type", S("trusttunnel")}, {"name", S("t")}, {"server", S("tt.example")},
                            {"port", S("443")}, {"alpn", alpn({"h2", "http/1.1"})}}));
  ASSERT_TRUE(tt) << tt.error().Message();
  EXPECT_EQ((*tt)->Type(), constant::AdapterType::TrustTunnel);
  auto no_h2 = ParseProxy(Map({{"type", S("trusttunnel")}, {"name", S("t")}, {"server", S("tt.example")},
                               {"port", S("443")}, {"alpn", alpn({"http/1.1"})}}));
  ASSERT_FALSE(no_h2);
  EXPECT_EQ(no_h2.error().Message(), "require alpn h2");
  EXPECT_FALSE(no_h2.error().Is(ErrProxyTypeNotBuilt));
  // Differs from the refused mapping above by having `quic` and no alpn list. Only construction is
  // checked, so no connection is attempted.
  auto quic = ParseProxy(Map({{"type", S("trusttunnel")}, {"name", S("t")}, {"server", S("tt.example")},
                              {"port", S("443")}, {"quic", structure::Node::Bool(true)}}));
  ASSERT_TRUE(quic) << quic.error().Message();
  EXPECT_EQ((*quic)->Type(), constant::AdapterType::TrustTunnel);
}

// An adapter whose Close the test observes.
class Tracked final : public outbound::Base {
 public:
  // `closes` is borrowed, not owned: the counter must outlive every adapter that points to it.
  Tracked(std::string name, int* closes) : Base(Settings(std::move(name))), closes_(closes) {}
  // Static because it is called while the Base part is still being constructed, when no member may
  // be used yet. CountingDirect borrows it for the same purpose.
  static outbound::BaseSettings Settings(std::string name) {
    outbound::BaseSettings s;
    s.Name = std::move(name);
    return s;
  }
  Result<> Close() override {
    // Counts every call without a guard, so closing twice shows up as 2 instead of passing
    // unnoticed.
    ++*closes_;
    return Ok();
  }

 private:
  int* closes_;
};

// The smallest option struct that MakeProxyBuilder can decode into. Describe is how the decoder
// learns of the fields, so a field added here needs an entry there too.
struct TrackedOption {
  outbound::BasicOption Basic;
  std::string Name;
  static void Describe(structure::Fields<TrackedOption>& f) {
    f.Embed("BasicOption", &TrackedOption::Basic);
    f("Name", &TrackedOption::Name, R"(proxy:"name")");
  }
};

TEST(ParseProxy, AdapterFailingALaterStepIsClosed) {
  // Static because the builder registered below stays in the registry after this test returns, and
  // a local counter would leave it with a dangling address.
  static int closes = 0;
  RegisterProxyType("tracked-test", MakeProxyBuilder<TrackedOption>([](TrackedOption o) {
                      return Result<outbound::ProxyAdapterPtr>(std::make_shared<Tracked>(o.Name, &closes));
                    }));
  // Protocol names are exact and lower case.
  auto smux = Map({{"enabled", structure::Node::Bool(true)}, {"protocol", S("SMUX")}});
  // The adapter itself is built without trouble; the failure comes afterwards, at the multiplexing
  // step. The caller gets only an error and has nothing to close, so ParseProxy has to do it,
  // which the count of 1 confirms.
  auto r = ParseProxy(Map({{"type", S("tracked-test")}, {"name", S("t")}, {"smux", smux}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown protocol: SMUX");
  EXPECT_EQ(closes, 1);

  // Built whole: closed once, when the last owner lets it go.
  closes = 0;
  auto ok = ParseProxy(Map({{"type", S("tracked-test")}, {"name", S("t")}}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(closes, 0);
  // Assigning a failure destroys the proxy that `ok` held, and that was its last owner.
  ok = Fail(Error::New("dropped"));
  EXPECT_EQ(closes, 1);
}

TEST(ParseProxy, SmuxWrapper) {
  struct Case {
    const char* name;
    structure::Node smux;
    bool wrapped;
    bool udp;  // SupportUDP of the result (the inner http proxy has none)
  };
  // The disabled row carries the protocol "nonsense" and still builds, so the name is looked at
  // only when the wrapper is really made. With `only-tcp` the proxy is wrapped, but UDP support
  // falls back to the answer of the inner http proxy, which is false.
  const Case cases[] = {
      {"enabled smux", Map({{"enabled", structure::Node::Bool(true)}, {"protocol", S("smux")}}), true, true},
      {"no protocol is h2mux", Map({{"enabled", structure::Node::Bool(true)}}), true, true},
      {"yamux", Map({{"enabled", structure::Node::Bool(true)}, {"protocol", S("yamux")}}), true, true},
      {"only-tcp keeps the inner UDP answer",
       Map({{"enabled", structure::Node::Bool(true)}, {"protocol", S("smux")}, {"only-tcp", structure::Node::Bool(true)}}),
       true, false},
      {"disabled", Map({{"enabled", structure::Node::Bool(false)}, {"protocol", S("nonsense")}}), false, false},
      {"a boolean is ignored", structure::Node::Bool(true), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseProxy(Map({{"type", S("http")}, {"name", S("h")}, {"server", S("127.0.0.1")}, {"port", S("8080")},
                             {"smux", c.smux}}));
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ((*p)->ProxyInfo().SMUX, c.wrapped);
    EXPECT_EQ((*p)->SupportUDP(), c.udp);
    // The wrapper must not show through: the type stays that of the inner proxy.
    EXPECT_EQ((*p)->Type(), constant::AdapterType::Http);
    // The JSON has to agree with ProxyInfo, so the flag is looked up in both.
    auto json = (*p)->MarshalJSON();
    ASSERT_TRUE(json);
    EXPECT_NE(json->find(c.wrapped ? "\"smux\":true" : "\"smux\":false"), std::string::npos) << *json;
  }
  // A wrongly typed value inside a disabled mapping still fails the proxy.
  auto bad = ParseProxy(Map({{"type", S("http")}, {"name", S("h")}, {"server", S("127.0.0.1")}, {"port", S("8080")},
                             {"smux", Map({{"enabled", structure::Node::Bool(false)}, {"max-streams", S("many")}})}}));
  EXPECT_FALSE(bad);
}

// --- URL test over https -----------------------------------------------------

TEST(Proxy, URLTestOverHttps) {
  namespace tp = peers;
  // GTEST_SKIP returns from the function it stands in, so the check has to be made here and not
  // inside the coroutine.
  if (!tp::Exists("/usr/bin/stunnel4")) GTEST_SKIP() << "stunnel4 is not installed (apt-get install stunnel4)";
  tp::SelfSigned cert;
  // The port number serves only as a suffix that tells this certificate's name apart; nothing
  // listens on it.
  ASSERT_TRUE(tp::MakeSelfSigned("urltest" + std::to_string(tp::FreePort()), &cert));
  task::RunSyncVoid([&]() -> Task<void> {
    SlowHttpServer srv(co_await asio::this_coro::executor, "204 No Content", 60ms);
    tp::Peer stunnel;
    auto port = tp::FreePort();
    // stunnel accepts TLS on `port` and forwards the plain bytes to the HTTP server, so the URL
    // below must carry the stunnel port and not the one from srv.Url().
    NIMBRA_CO_ASSERT(tp::StartStunnel(stunnel, port, srv.acc.local_endpoint().port(), cert));
    auto url = "https://127.0.0.1:" + std::to_string(port) + "/gen";
    auto p = NewProxy(outbound::NewDirect());
    auto ctx = task::Context::Background();

    // Not yet trusted: the handshake fails, so the request really went over TLS.
    auto untrusted = co_await p->URLTest(ctx, url, {});
    NIMBRA_CO_ASSERT(!untrusted.has_value());
    EXPECT_NE(untrusted.error().Message().find("verify"), std::string::npos) << untrusted.error().Message();
    EXPECT_FALSE(p->AliveForTestUrl(url));

    EXPECT_TRUE(ca::AddCertificate(cert.certPem));
    // The same proxy and URL as in the failed attempt, so the added certificate alone makes the
    // difference, and the success has to turn the URL back to alive.
    auto d = co_await p->URLTest(ctx, url, Ranges("204"));
    NIMBRA_CO_ASSERT(d.has_value());
    EXPECT_GE(*d, 60);
    EXPECT_TRUE(p->AliveForTestUrl(url));
    // The second request of unified delay goes over the same TLS session.
    SetUnifiedDelay(true);
    auto d2 = co_await p->URLTest(ctx, url, Ranges("204"));
    SetUnifiedDelay(false);
    // The certificate has to stay in place through both URL tests. It is removed afterwards so
    // that later tests do not trust it.
    ca::ResetCertificate();
    EXPECT_TRUE(d2.has_value());
    EXPECT_TRUE(p->AliveForTestUrl(url));
    srv.acc.close();
  });
}

// --- "dialer-proxy" through the tunnel's proxy table ------------------------

using proxydialer::testing::NoNat;

// A tunnel reduced to its proxy table, which is all a "dialer-proxy" lookup needs. Connections and
// packets handed to it are dropped.
class TableTunnel final : public proxydialer::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr, constant::MetadataPtr) override { co_return; }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTable& NatTable() override { return nat_; }
  proxydialer::ProxyTablePtr Proxies() const override {
    std::lock_guard lk(mu);
    // Returns a copy made under the lock, so a caller keeps a steady snapshot while a test changes
    // `table`.
    return std::make_shared<proxydialer::ProxyTable>(table);
  }
  // Mutable because Proxies() is const and still has to lock. Public so that a test can hold it
  // while editing `table`.
  mutable std::mutex mu;
  proxydialer::ProxyTable table;

 private:
  NoNat nat_;
};

// DIRECT that counts its dials and remembers the last destination.
class CountingDirect final : public outbound::Base {
 public:
  CountingDirect() : Base(Tracked::Settings("hop")) {}
  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override {
    // Recorded before the dial, so a failed one counts too. The fields have no lock; the test
    // reads them only after the dial has been awaited.
    ++dials;
    last = m.RemoteAddress();
    inner_type = m.Type;
    co_return co_await direct_->DialContext(std::move(ctx), m);
  }
  int dials = 0;
  std::string last;
  constant::Type inner_type{};

 private:
  std::shared_ptr<outbound::Direct> direct_ = outbound::NewDirect();
};

TEST(ParseProxy, DialerProxyGoesThroughTheNamedProxy) {
  namespace tp = peers;
  if (!tp::Exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (apt-get install tinyproxy)";
  tp::Peer tinyproxy;
  auto port = tp::FreePort();
  ASSERT_TRUE(tp::StartTinyproxy(tinyproxy, port, false));
  auto tunnel = std::make_shared<TableTunnel>();
  auto hop = std::make_shared<CountingDirect>();
  // Done without the lock, as no dial is running yet.
  tunnel->table["hop"] = NewProxy(hop);
  // The interface would fail a direct socket: the hop ignores this proxy's socket options.
  auto http = ParseProxy(Map({{"type", S("http")}, {"name", S("h")}, {"server", S("127.0.0.1")},
                              {"port", S(std::to_string(port))}, {"dialer-proxy", S("hop")},
                              {"interface-name", S("nimbra-none0")}}),
                         {WithTunnelForAPI(tunnel)});
  ASSERT_TRUE(http) << http.error().Message();
  EXPECT_EQ((*http)->ProxyInfo().DialerProxy, "hop");
  task::RunSyncVoid([&]() -> Task<void> {
    // The finished chain runs from the http proxy through the hop to tinyproxy, and from there to
    // this echo server.
    tp::EchoServer echo(co_await asio::this_coro::executor);
    constant::Metadata m;
    EXPECT_TRUE(m.SetRemoteAddress(echo.Addr()));
    auto c = co_await (*http)->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(c.has_value());
    EXPECT_EQ(hop->dials, 1);
    // The hop is asked for the address of the http proxy's server, not for the echo server: the
    // final target travels inside the HTTP proxy request.
    EXPECT_EQ(hop->last, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(hop->inner_type, constant::Type::INNER);
    std::string text = "via the hop";
    NIMBRA_CO_ASSERT((co_await (*c)->Write(net::AsBytes(text))).has_value());
    EXPECT_EQ(co_await nt::ReadText(**c, text.size()), text);
    (void)(*c)->Close();

    // Looked up at each dial: gone from the table, the dial names it.
    {
      // The inner scope releases the mutex before the next dial. That dial calls Proxies(), which
      // locks the same non-recursive mutex, so holding it across the await would deadlock.
      std::lock_guard lk(tunnel->mu);
      tunnel->table.clear();
    }
    auto gone = co_await (*http)->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(!gone.has_value());
    EXPECT_EQ(gone.error().Message(), "127.0.0.1:" + std::to_string(port) + " connect error: proxyName[hop] not found");
    echo.acc.close();
  });
}

// A proxy whose "dialer-proxy" leads back to itself (the loader refuses such
// loops among the profile's proxies, but a provider's proxy through a group
// is only seen when it dials): the nesting is bounded and the dial fails.
TEST(ParseProxy, DialerProxyLoopFailsInsteadOfRecursing) {
  auto tunnel = std::make_shared<TableTunnel>();
  auto spin = ParseProxy(Map({{"type", S("socks5")}, {"name", S("spin")}, {"server", S("127.0.0.1")},
                              {"port", S("9")}, {"dialer-proxy", S("spin")}}),
                         {WithTunnelForAPI(tunnel)});
  ASSERT_TRUE(spin) << spin.error().Message();
  // This closes the loop: to reach its server, "spin" looks up "spin" in the table and finds
  // itself. The entry can be added after parsing because names are resolved at each dial. From
  // here on the table owns the proxy too, so the test has to clear it at the end to break the
  // ownership cycle.
  tunnel->table["spin"] = *spin;
  task::RunSyncVoid([&]() -> Task<void> {
    constant::Metadata m;
    EXPECT_TRUE(m.SetRemoteAddress("example.test:80"));
    auto c = co_await (*spin)->DialContext(task::Context::Background(), m);
    NIMBRA_CO_ASSERT(!c.has_value());
    EXPECT_TRUE(c.error().Is(proxydialer::ErrDialerProxyLoop)) << c.error().Message();
    EXPECT_NE(c.error().Message().find("proxyName[spin]: dialer-proxy nested too deeply"), std::string::npos)
        << c.error().Message();
  });
  tunnel->table.clear();  // the proxy holds the tunnel
}

// The split-HTTP settings of a VLESS proxy: what is refused when the proxy
// is built, and what builds (HTTP/2, HTTP/3, a download leg, reuse).
TEST(ParseProxy, VlessXhttpSettings) {
  struct Case {
    std::string extra;  // more keys of the proxy mapping
    std::string want;   // the construction error, "" when it builds
  };
  // A `download-settings` mapping counts by its presence: even an empty one clashes with
  // stream-one. The range 5-1 is refused because its lower bound exceeds the upper one, and this
  // already happens at construction, not at the first dial.
  const std::vector<Case> cases = {
      {"xhttp-opts: {mode: stream-up}", ""},
      {"alpn: [h2], xhttp-opts: {reuse-settings: {max-connections: '2', h-keep-alive-period: 30}}", ""},
      {"xhttp-opts: {mode: stream-up, download-settings: {server: 127.0.0.2}}", ""},
      {"xhttp-opts: {download-settings: {port: 8443, alpn: [http/1.1], reuse-settings: {}}}", ""},
      {"alpn: [h3]", ""},
      {"tls: true, alpn: [h3], xhttp-opts: {download-settings: {alpn: [h3], server: 127.0.0.2}}", ""},
      {"xhttp-opts: {mode: stream-one, download-settings: {}}",
       R"(xhttp mode "stream-one" cannot be used with download-settings)"},
      {"xhttp-opts: {mode: sideways}", "xhttp mode sideways is not implemented yet"},
      {"xhttp-opts: {reuse-settings: {max-concurrency: 5-1}}", "invalid max-concurrency: invalid range: 5-1"},
  };
  for (const auto& c : cases) {
    // `extra` is pasted inside the braces of a YAML flow mapping, so it must be a comma-separated
    // list of entries without outer braces.
    auto node = yaml::Parse("{type: vless, name: x, server: 127.0.0.1, port: 443, network: xhttp, "
                            "uuid: b831381d-6324-4d53-ad4f-8cda48b30811, " + c.extra + "}");
    ASSERT_TRUE(node) << c.extra;
    auto r = ParseProxy(*node);
    if (c.want.empty()) {
      // The conditional keeps error() from being called on a result that holds a proxy.
      EXPECT_TRUE(r) << c.extra << ": " << (r ? "" : r.error().Message());
    } else {
      ASSERT_FALSE(r) << c.extra;
      // A substring match, so text that the parser puts around the message does not matter.
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.extra << ": " << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace nimbra::adapter

