// Our Hysteria 2 client against our server over our QUIC transport on
// loopback UDP, with and without Salamander.
#include "transport/hysteria2/hysteria2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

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

// A GET of `path` on a visitor's session.
Task<Result<http3::RequestStreamPtr>> Get(std::shared_ptr<http3::Session> h3, std::string path) {
  http3::Request r;
  r.authority = "example.test";
  r.path = std::move(path);
  r.body = false;
  co_return co_await h3->Open(r);
}

// The server started, and a visitor's HTTP/3 session on a new connection.
struct Visitor {
  quic::ConnectionPtr conn;
  std::shared_ptr<http3::Session> h3;
  explicit operator bool() const { return conn && h3; }
};

Task<Visitor> StartAndVisit(Peer& s) {
  Visitor v;
  co_await Start(s);
  if (!s.listener) co_return v;
  auto qc = co_await DialQuic(s);
  EXPECT_TRUE(qc);
  if (!qc) co_return v;
  http3::Options ho;
  auto h3 = co_await http3::Session::Client(*qc, ho);
  EXPECT_TRUE(h3);
  if (!h3) co_return v;
  v.conn = *qc;
  v.h3 = *h3;
  co_return v;
}

// Answers 200 with `size` bytes, in pieces.
Task<void> Serve(http3::RequestStreamPtr st, size_t size) {
  http3::Response r;
  r.headers = {{"content-length", std::to_string(size)}};
  auto w = co_await st->Respond(r);
  if (!w) co_return;
  std::string piece(16 * 1024, 'm');
  for (size_t sent = 0; sent < size; sent += piece.size()) {
    auto n = co_await st->Write(net::AsBytes(std::string_view(piece).substr(0, std::min(piece.size(), size - sent))));
    if (!n) co_return;
  }
}

Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(use_nothrow);
}

// A peer that never logs in is closed at the first-request deadline;
// until it logs in, only so many of its requests run at once, and the
// others wait their turn instead of being refused.
TEST(Hysteria2, VisitorsRequestsWaitTheirTurn) {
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
    auto two_in = std::make_shared<task::Event>();
    auto log = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    s.opt->masquerade = [release, two_in, log, mu](http3::RequestStreamPtr st) -> Task<void> {
      std::string path = st->GetRequest().path;
      {
        std::lock_guard lock(*mu);
        log->push_back("enter " + path);
        if (log->size() == 2) two_in->Set();
      }
      if (path != "/c") co_await release->Wait();
      {
        std::lock_guard lock(*mu);
        log->push_back("leave " + path);
      }
      co_await NotFound(st);
    };
    auto v = co_await StartAndVisit(s);
    NIMBRA_CO_ASSERT(v);
    auto* qc = &v.conn;
    auto* h3 = &v.h3;
    auto a = co_await Get(*h3, "/a");
    auto b = co_await Get(*h3, "/b");
    NIMBRA_CO_ASSERT(a && b);
    co_await two_in->Wait();
    auto c = co_await Get(*h3, "/c");
    NIMBRA_CO_ASSERT(c);
    release->Set();
    for (auto* st : {&*a, &*b, &*c}) {
      auto head = co_await (*st)->WaitResponse();
      NIMBRA_CO_ASSERT(head);
      EXPECT_EQ(head->status, 404);
      (void)co_await ReadAll(**st);
    }
    std::lock_guard lock(*mu);
    auto at = [&](const std::string& e) { return std::find(log->begin(), log->end(), e) - log->begin(); };
    EXPECT_GT(at("enter /c"), std::min(at("leave /a"), at("leave /b"))) << "the third ran beside the two";
    EXPECT_LT(at("enter /c"), static_cast<ptrdiff_t>(log->size()));
    (void)(*qc)->CloseWithError(0x100, "");
    (void)s.listener->Close();
  });
}

// Fifty parallel GETs of a 1 MiB page, as a browser may send them: every
// one is answered in full.
constexpr size_t kPage = 1 << 20;

TEST(Hysteria2, FiftyParallelDownloadsOfAVisitorAllSucceed) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    Peer s;
    s.opt->masquerade = [](http3::RequestStreamPtr st) { return Serve(std::move(st), kPage); };
    auto v = co_await StartAndVisit(s);
    NIMBRA_CO_ASSERT(v);
    auto* qc = &v.conn;
    auto* h3 = &v.h3;
    std::vector<http3::RequestStreamPtr> all;
    for (int i = 0; i < 50; i++) {
      std::string path = "/page" + std::to_string(i);
      auto st = co_await Get(*h3, path);
      NIMBRA_CO_ASSERT(st);
      all.push_back(*st);
    }
    // Read side by side, as a browser does: a client that reads one
    // response at a time would leave the others to fill the connection's
    // flow-control window.
    auto whole = std::make_shared<std::atomic<int>>(0);
    auto left = std::make_shared<std::atomic<int>>(50);
    auto all_read = std::make_shared<task::Event>();
    for (auto& st : all) {
      task::Spawn(
          st->GetExecutor(),
          [](http3::RequestStreamPtr st, std::shared_ptr<std::atomic<int>> whole,
             std::shared_ptr<std::atomic<int>> left, std::shared_ptr<task::Event> done) -> Task<void> {
            auto head = co_await st->WaitResponse();
            if (head) {
              std::string body = co_await ReadAll(*st);
              if (head->status == 200 && body.size() == kPage) whole->fetch_add(1);
            }
            if (left->fetch_sub(1) == 1) done->Set();
          }(st, whole, left, all_read),
          "page reader");
    }
    co_await all_read->Wait();
    EXPECT_EQ(whole->load(), 50);
    (void)(*qc)->CloseWithError(0x100, "");
    (void)s.listener->Close();
  });
}

// A visitor lives by a web server's rules, not a fixed deadline: a
// response still flowing past the login time is delivered whole, and the
// connection is closed once idle. Logging in lifts the rule.
// Long enough for a loaded machine to get a first request in.
constexpr auto kRule = std::chrono::milliseconds(1000);

TEST(Hysteria2, VisitorIsClosedWhenIdleNotWhileServed) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    Peer s;
    s.opt->auth_timeout = kRule;
    s.opt->masquerade = [](http3::RequestStreamPtr st) -> Task<void> {
      http3::Response r;
      auto w = co_await st->Respond(r);
      if (!w) co_return;
      for (int i = 0; i < 4; i++) {
        // Each pause is as long as the rule: the whole response takes
        // several times its length.
        co_await Sleep(kRule);
        auto n = co_await st->Write(net::AsBytes("slow piece\n"));
        if (!n) co_return;
      }
    };
    auto v = co_await StartAndVisit(s);
    NIMBRA_CO_ASSERT(v);
    auto* qc = &v.conn;
    auto* h3 = &v.h3;
    auto st = co_await Get(*h3, "/slow");
    NIMBRA_CO_ASSERT(st);
    auto head = co_await (*st)->WaitResponse();
    NIMBRA_CO_ASSERT(head);
    EXPECT_EQ(head->status, 200);
    std::string body = co_await ReadAll(**st);
    EXPECT_EQ(body.size(), 4 * std::string_view("slow piece\n").size());
    Error why = co_await (*qc)->Done();
    EXPECT_TRUE(why.Is(quic::ErrPeerClosed)) << why.Message();
    EXPECT_NE(why.Message().find("0x100"), std::string::npos) << why.Message();
    (void)s.listener->Close();
  });
  task::RunSyncVoid([]() -> Task<void> {
    Peer s;
    s.opt->auth_timeout = kRule;
    co_await Start(s);
    NIMBRA_CO_ASSERT(s.listener);
    auto qc = co_await DialQuic(s);
    NIMBRA_CO_ASSERT(qc);
    ClientOptions co;
    co.auth = "alice:pw";
    auto c = co_await Client::Connect(*qc, co);
    NIMBRA_CO_ASSERT(c);
    co_await Sleep(3 * kRule);
    EXPECT_TRUE((*c)->Alive());
    auto t = co_await (*c)->DialTcp("example.com:80");
    NIMBRA_CO_ASSERT(t);
    auto w = co_await (*t)->Write(net::AsBytes("ping"));
    EXPECT_TRUE(w);
    (*c)->Close();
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
