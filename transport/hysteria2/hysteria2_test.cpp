// Our Hysteria 2 client against our server over our QUIC transport on
// loopback UDP, with and without Salamander.
#include "transport/hysteria2/hysteria2.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/hysteria2/salamander.h"
#include "transport/hysteria2/testing_server.h"
#include "transport/quic/testing_peer.h"

namespace nimbra::hysteria2 {
namespace {

using quic::testing::ClientTls;
using quic::testing::ServerTls;
using quic::testing::TestPki;
using testing::AcceptLoop;
using testing::ReadAll;

struct Peer {
  quic::ListenerPtr listener;
  std::shared_ptr<ServerOptions> opt = std::make_shared<ServerOptions>();
  std::string salamander;
};

// A loopback socket, under Salamander when the peer uses it.
Task<net::PacketConnPtr> Socket(const Peer& s) {
  auto pc = co_await net::testing::UdpLoopback();
  if (s.salamander.empty()) co_return pc;
  co_return *NewSalamander(pc, s.salamander);
}

Task<Result<quic::ConnectionPtr>> DialQuic(const Peer& s) {
  auto use = co_await Socket(s);
  quic::ClientConfig cc;
  cc.tls = ClientTls({"h3"});
  cc.transport.enable_datagrams = true;
  co_return co_await quic::Dial(task::Context::Background(), use, s.listener->Addr().ip, cc);
}

Task<void> Start(Peer& s) {
  s.opt->authenticate = [](std::string_view a) -> std::optional<std::string> {
    if (a == "alice:pw") return "alice";
    return std::nullopt;
  };
  testing::SetEchoHandlers(*s.opt, "192.0.2.7:53");
  auto use = co_await Socket(s);
  quic::ServerConfig sc;
  sc.tls = ServerTls({"h3"});
  sc.transport.enable_datagrams = true;
  auto l = quic::Listen(use, sc);
  EXPECT_TRUE(l);
  if (!l) co_return;
  s.listener = *l;
  task::Spawn(use->GetExecutor(), AcceptLoop(s.listener, s.opt), "accept");
}

Task<void> TcpAndUdpThrough(std::string salamander) {
  Peer s;
  s.salamander = salamander;
  co_await Start(s);
  NIMBRA_CO_ASSERT(s.listener);
  auto qc = co_await DialQuic(s);
  NIMBRA_CO_ASSERT(qc);
  ClientOptions co{.auth = "alice:pw"};
  auto c = co_await Client::Connect(*qc, co);
  NIMBRA_CO_ASSERT(c);
  EXPECT_TRUE((*c)->UdpEnabled());
  EXPECT_EQ((*c)->SendRate(), 0u);

  for (std::string addr : {"example.com:80", "[2001:db8::1]:443"}) {
    auto t = co_await (*c)->DialTcp(addr);
    NIMBRA_CO_ASSERT(t);
    std::string body(100000, 'x');
    auto w = co_await (*t)->Write(net::AsBytes(body));
    EXPECT_TRUE(w);
    net::CloseWrite(**t);
    std::string back = co_await ReadAll(**t);
    EXPECT_EQ(back, addr + "|" + body);
  }

  auto u = (*c)->ListenUdp();
  NIMBRA_CO_ASSERT(u);
  // One that must travel in fragments (the session's first message), then a
  // small one.
  for (size_t n : {size_t{3000}, size_t{5}}) {
    Bytes payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i);
    auto w = co_await (*u)->Send("198.51.100.1:9", payload);
    NIMBRA_CO_ASSERT(w);
    auto p = co_await (*u)->Receive();
    NIMBRA_CO_ASSERT(p);
    EXPECT_EQ(p->payload, payload);
    EXPECT_EQ(p->address, "192.0.2.7:53");
  }
  Bytes huge(kMaxUdpMessage);
  auto w = co_await (*u)->Send("198.51.100.1:9", huge);
  EXPECT_FALSE(w);
  EXPECT_TRUE(!w && w.error().Is(ErrUdpTooLarge));
  (*c)->Close();
  (void)s.listener->Close();
}

TEST(Hysteria2, TcpAndUdpThroughOurServer) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() { return TcpAndUdpThrough(""); });
}

TEST(Hysteria2, TcpAndUdpWithSalamander) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() { return TcpAndUdpThrough("obfs-pass"); });
}

// A wrong credential gets exactly the answer any other request gets, and no
// proxy stream is served on that connection.
TEST(Hysteria2, WrongPasswordSeesTheMasquerade) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    Peer s;
    co_await Start(s);
    NIMBRA_CO_ASSERT(s.listener);
    auto qc = co_await DialQuic(s);
    NIMBRA_CO_ASSERT(qc);
    ClientOptions co{.auth = "alice:wrong"};
    auto c = co_await Client::Connect(*qc, co);
    NIMBRA_CO_ASSERT(!c);
    EXPECT_TRUE(c.error().Is(ErrAuthFailed)) << c.error().Message();

    // A prober: the failed auth and a plain GET get the same head and body.
    auto qc2 = co_await DialQuic(s);
    NIMBRA_CO_ASSERT(qc2);
    http3::Options ho;
    auto h3 = co_await http3::Session::Client(*qc2, ho);
    NIMBRA_CO_ASSERT(h3);
    std::vector<std::pair<int, std::string>> seen;
    for (bool auth : {true, false}) {
      http3::Request r;
      r.method = auth ? "POST" : "GET";
      r.authority = auth ? "hysteria" : "example.test";
      r.path = auth ? "/auth" : "/index.html";
      if (auth) r.headers = {{"hysteria-auth", "nope"}, {"hysteria-cc-rx", "0"}};
      r.body = false;
      auto st = co_await (*h3)->Open(r);
      NIMBRA_CO_ASSERT(st);
      auto head = co_await (*st)->WaitResponse();
      NIMBRA_CO_ASSERT(head);
      std::string body = co_await ReadAll(**st);
      seen.emplace_back(head->status, body);
      EXPECT_EQ(http3::Find(head->headers, "hysteria-udp"), "");
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0].first, 404);

    // A proxy stream before authentication is not served.
    auto raw = co_await (*qc2)->OpenStream();
    NIMBRA_CO_ASSERT(raw);
    Bytes req = EncodeTcpRequest("example.com:80", 10);
    (void)co_await (*raw)->Write(std::as_bytes(std::span(req)));
    std::string got = co_await ReadAll(**raw);
    EXPECT_EQ(got.find("example.com"), std::string::npos);
    (void)(*qc2)->CloseWithError(0x100, "");
    (void)s.listener->Close();
  });
}

// What a peer that never logs in may cost: its connection ends at the
// login deadline, and only so many of its requests run at once.
TEST(Hysteria2, UnauthenticatedPeerIsBounded) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    Peer s;
    s.opt->auth_timeout = std::chrono::milliseconds(1);
    co_await Start(s);
    NIMBRA_CO_ASSERT(s.listener);
    auto qc = co_await DialQuic(s);
    NIMBRA_CO_ASSERT(qc);
    Error why = co_await (*qc)->Done();
    EXPECT_TRUE(why.Is(quic::ErrPeerClosed)) << why.Message();
    (void)s.listener->Close();
  });
  task::RunSyncVoid([]() -> Task<void> {
    Peer s;
    s.opt->max_unauthenticated_requests = 2;
    auto release = std::make_shared<task::Event>();
    auto entered = std::make_shared<std::atomic<int>>(0);
    auto two_in = std::make_shared<task::Event>();
    s.opt->masquerade = [release, entered, two_in](http3::RequestStreamPtr st) -> Task<void> {
      if (entered->fetch_add(1) + 1 == 2) two_in->Set();
      co_await release->Wait();
      co_await NotFound(st);
    };
    co_await Start(s);
    NIMBRA_CO_ASSERT(s.listener);
    auto qc = co_await DialQuic(s);
    NIMBRA_CO_ASSERT(qc);
    http3::Options opts;
    auto h3 = co_await http3::Session::Client(*qc, opts);
    NIMBRA_CO_ASSERT(h3);
    auto get = [&](std::string path) -> Task<Result<http3::RequestStreamPtr>> {
      http3::Request r;
      r.authority = "example.test";
      r.path = std::move(path);
      r.body = false;
      co_return co_await (*h3)->Open(r);
    };
    auto a = co_await get("/a");
    auto b = co_await get("/b");
    NIMBRA_CO_ASSERT(a && b);
    co_await two_in->Wait();
    auto c = co_await get("/c");
    NIMBRA_CO_ASSERT(c);
    auto refused = co_await (*c)->WaitResponse();
    EXPECT_FALSE(refused) << "a third request at once was served";
    release->Set();
    for (auto* st : {&*a, &*b}) {
      auto head = co_await (*st)->WaitResponse();
      NIMBRA_CO_ASSERT(head);
      EXPECT_EQ(head->status, 404);
      // The end of the body comes after the server counted the request out.
      (void)co_await ReadAll(**st);
    }
    // Once those ended, the next one is served again.
    auto d = co_await get("/d");
    NIMBRA_CO_ASSERT(d);
    auto head = co_await (*d)->WaitResponse();
    NIMBRA_CO_ASSERT(head);
    EXPECT_EQ(head->status, 404);
    (void)(*qc)->CloseWithError(0x100, "");
    (void)s.listener->Close();
  });
}

// The send rate each side settles on from its own limit and the other's
// announced receive rate.
TEST(Hysteria2, BandwidthNegotiation) {
  ASSERT_TRUE(TestPki().ok);
  struct Case {
    const char* name;
    uint64_t server_rx;
    bool ignore;
    uint64_t client_up;
    uint64_t want;
  } cases[] = {
      {"server limit below ours", 1'000'000, false, 5'000'000, 1'000'000},
      {"ours below the server's", 9'000'000, false, 2'000'000, 2'000'000},
      {"server unlimited", 0, false, 3'000'000, 3'000'000},
      {"no upload rate set", 1'000'000, false, 0, 0},
      {"server says auto", 1'000'000, true, 3'000'000, 0},
  };
  for (auto& k : cases) {
    task::RunSyncVoid([&k]() -> Task<void> {
      Peer s;
      s.opt->rx = k.server_rx;
      s.opt->ignore_client_bandwidth = k.ignore;
      co_await Start(s);
      NIMBRA_CO_ASSERT(s.listener);
      auto qc = co_await DialQuic(s);
      NIMBRA_CO_ASSERT(qc);
      ClientOptions co{.auth = "alice:pw", .up = k.client_up, .down = 4'000'000};
      // The local controller's hook runs exactly when no Brutal rate results.
      auto hooked = std::make_shared<int>(0);
      co.congestion = [hooked](quic::Connection&) { ++*hooked; };
      auto c = co_await Client::Connect(*qc, co);
      NIMBRA_CO_ASSERT(c);
      EXPECT_EQ((*c)->SendRate(), k.want) << k.name;
      EXPECT_EQ(*hooked, k.want == 0 ? 1 : 0) << k.name;
      (*c)->Close();
      (void)s.listener->Close();
    });
  }
}

}  // namespace
}  // namespace nimbra::hysteria2
