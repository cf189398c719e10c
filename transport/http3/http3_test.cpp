// Our HTTP/3 client against our HTTP/3 server over our QUIC transport on
// loopback UDP, and raw QUIC peers that break the rules.
#include "transport/http3/http3.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/http3/client_transport.h"
#include "transport/http3/qpack.h"
#include "transport/quic/testing_peer.h"

namespace nimbra::http3 {
namespace {

using quic::testing::ClientTls;
using quic::testing::ServerTls;
using quic::testing::TestPki;

struct Pair {
  quic::ListenerPtr listener;
  quic::ConnectionPtr client, server;
};

// `client_keep_alive`: the client's PING period (zero: none).
Task<Pair> Connect(std::chrono::milliseconds client_keep_alive = {}) {
  Pair p;
  quic::TransportConfig tc;
  tc.enable_datagrams = true;
  auto spc = co_await net::testing::UdpLoopback();
  quic::ServerConfig sc;
  sc.tls = ServerTls({"h3"});
  sc.transport = tc;
  auto l = quic::Listen(spc, sc);
  EXPECT_TRUE(l);
  if (!l) co_return p;
  p.listener = *l;
  auto cpc = co_await net::testing::UdpLoopback();
  quic::ClientConfig cc;
  cc.tls = ClientTls({"h3"});
  cc.transport = tc;
  cc.transport.keep_alive_period = client_keep_alive;
  auto c = co_await quic::Dial(task::Context::Background(), cpc, spc->LocalAddr().ip, cc);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (!c) co_return p;
  p.client = *c;
  auto s = co_await p.listener->Accept();
  EXPECT_TRUE(s);
  if (s) p.server = *s;
  co_return p;
}

// Ends both sides and waits until the client has seen it.
Task<void> Finish(Pair& p) {
  (void)p.listener->Close();
  (void)co_await p.client->Done();
}

Task<std::string> ReadAll(net::Conn& c) {
  std::string out;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(ErrEOF)) << n.error().Message();
      break;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

// Echoes the request body with the request's path in a header.
Task<void> EchoHandler(RequestStreamPtr st) {
  std::string body = co_await ReadAll(*st);
  Response resp;
  resp.headers = {{"x-path", st->GetRequest().path}, {"x-method", st->GetRequest().method}};
  auto r = co_await st->Respond(resp);
  EXPECT_TRUE(r);
  auto w = co_await st->Write(net::AsBytes(body));
  EXPECT_TRUE(w);
}

// A connected pair with an HTTP/3 session on each side.
struct Sessions {
  Pair p;
  std::shared_ptr<Session> server, client;
  explicit operator bool() const { return server && client; }
};

Task<Sessions> StartSessions(Options server_opt, Options client_opt, Session::Handler handler,
                             std::chrono::milliseconds client_keep_alive = {}) {
  Sessions s;
  s.p = co_await Connect(client_keep_alive);
  if (!s.p.client || !s.p.server) co_return s;
  auto server = co_await Session::Server(s.p.server, std::move(server_opt), std::move(handler));
  EXPECT_TRUE(server);
  auto client = co_await Session::Client(s.p.client, std::move(client_opt));
  EXPECT_TRUE(client);
  if (server && client) {
    s.server = *server;
    s.client = *client;
  }
  co_return s;
}

TEST(Http3, RequestsWithBodiesBothWays) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    Options so, co;
    auto ss = co_await StartSessions(so, co, EchoHandler);
    NIMBRA_CO_ASSERT(ss);
    auto& p = ss.p;
    for (size_t n : {size_t{0}, size_t{11}, size_t{300000}}) {
      std::string body(n, 'b');
      for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
      Request post;
      post.method = "POST";
      post.authority = "example.test";
      post.path = "/up";
      auto st = co_await ss.client->Open(post);
      NIMBRA_CO_ASSERT(st);
      auto w = co_await (*st)->Write(net::AsBytes(body));
      EXPECT_TRUE(w);
      EXPECT_TRUE((*st)->CloseWrite());
      auto head = co_await (*st)->WaitResponse();
      EXPECT_TRUE(head) << (head ? "" : head.error().Message());
    NIMBRA_CO_ASSERT(head);
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(Find(head->headers, "x-path"), "/up");
      EXPECT_EQ(Find(head->headers, "x-method"), "POST");
      std::string back = co_await ReadAll(**st);
      EXPECT_EQ(back.size(), body.size());
      EXPECT_TRUE(back == body);
    }
    // A request without a body ends with its head.
    Request req;
    req.authority = "example.test";
    req.path = "/get";
    req.body = false;
    auto get = co_await ss.client->Open(req);
    NIMBRA_CO_ASSERT(get);
    auto head = co_await (*get)->WaitResponse();
    NIMBRA_CO_ASSERT(head);
    EXPECT_EQ(Find(head->headers, "x-method"), "GET");
    EXPECT_EQ(co_await ReadAll(**get), "");
    co_await Finish(p);
  });
}

// One request, run wherever its caller's executor is.
Task<std::string> PostFrom(std::shared_ptr<Session> client, std::string body) {
  Request post;
  post.method = "POST";
  post.authority = "example.test";
  post.path = "/elsewhere";
  auto st = co_await client->Open(post);
  if (!st) co_return "open: " + st.error().Message();
  (void)co_await (*st)->Write(net::AsBytes(body));
  (void)(*st)->CloseWrite();
  auto head = co_await (*st)->WaitResponse();
  if (!head) co_return "head: " + head.error().Message();
  co_return co_await ReadAll(**st);
}

Task<void> RequestsOn(asio::io_context::executor_type other) {
  Options so, co;
  auto ss = co_await StartSessions(so, co, EchoHandler);
  NIMBRA_CO_ASSERT(ss);
  std::string body(200000, 'e');
  std::string back = co_await asio::co_spawn(other, PostFrom(ss.client, body), asio::use_awaitable);
  EXPECT_EQ(back.size(), body.size());
  EXPECT_TRUE(back == body);
  co_await Finish(ss.p);
}

// Requests made from another thread's executor than the connection's.
TEST(Http3, UsableFromAnyExecutor) {
  ASSERT_TRUE(TestPki().ok);
  asio::io_context other;
  auto guard = asio::make_work_guard(other);
  std::thread t([&] { other.run(); });
  auto ex = other.get_executor();
  task::RunSyncVoid([ex]() { return RequestsOn(ex); });
  guard.reset();
  t.join();
}

// The server's caller drops its session pointer at once: the session
// still serves the connection.
TEST(Http3, SessionLivesAsLongAsItsConnection) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    auto p = co_await Connect();
    NIMBRA_CO_ASSERT(p.client && p.server);
    {
      Options so;
      auto dropped = co_await Session::Server(p.server, so, EchoHandler);
      NIMBRA_CO_ASSERT(dropped);
    }
    Options co;
    auto client = co_await Session::Client(p.client, co);
    NIMBRA_CO_ASSERT(client);
    for (int i = 0; i < 3; ++i) {
      Request req;
      req.authority = "example.test";
      req.path = "/again";
      req.body = false;
      auto st = co_await (*client)->Open(req);
      NIMBRA_CO_ASSERT(st);
      auto head = co_await (*st)->WaitResponse();
      NIMBRA_CO_ASSERT(head);
      EXPECT_EQ(Find(head->headers, "x-path"), "/again");
    }
    co_await Finish(p);
  });
}

// A request that gives up while the transport dials leaves the handshake to
// finish: the next request gets that connection's session, not a second dial.
TEST(Http3, ClientTransportKeepsTheDialItsFirstRequestLeft) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    auto spc = co_await net::testing::UdpLoopback();
    quic::ServerConfig sc;
    sc.tls = ServerTls({"h3"});
    auto l = quic::Listen(spc, sc);
    NIMBRA_CO_ASSERT(l);
    auto listener = *l;
    std::vector<std::shared_ptr<Session>> served;
    auto serve = [](quic::ListenerPtr ln, std::vector<std::shared_ptr<Session>>& out) -> Task<void> {
      for (;;) {
        auto c = co_await ln->Accept();
        if (!c) co_return;
        Options so;
        auto s = co_await Session::Server(*c, so, EchoHandler);
        if (s) out.push_back(*s);
      }
    };
    auto ex = co_await asio::this_coro::executor;
    task::Spawn(ex, serve(listener, served), "h3 test server");

    task::Event gate;
    int dials = 0;
    auto server_addr = spc->LocalAddr().ip;
    ClientTransport::Dial dial = [&](task::Context ctx) -> Task<Result<quic::ConnectionPtr>> {
      ++dials;
      co_await gate.Wait();
      auto cpc = co_await net::testing::UdpLoopback();
      quic::ClientConfig cc;
      cc.tls = ClientTls({"h3"});
      co_return co_await quic::Dial(ctx, cpc, server_addr, cc);
    };
    Options co;
    auto tr = std::make_shared<ClientTransport>(dial, co);

    auto [gave_up, cancel] = task::Context::WithCancel(task::Context::Background());
    cancel();
    auto first = co_await tr->GetSession(gave_up);
    NIMBRA_CO_ASSERT(!first);
    EXPECT_TRUE(first.error().Is(ErrCanceled)) << first.error().Message();

    gate.Set();
    auto second = co_await tr->GetSession(task::Context::Background());
    if (!second) ADD_FAILURE() << second.error().Message();
    NIMBRA_CO_ASSERT(second);
    auto third = co_await tr->GetSession(task::Context::Background());
    NIMBRA_CO_ASSERT(third);
    EXPECT_EQ(*second, *third);
    EXPECT_EQ(dials, 1);

    tr->Close();
    (void)listener->Close();
  });
}

TEST(Http3, CustomSettingsReachThePeer) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    Options so;
    so.settings.other = {{0x276, 7}};
    so.settings.h3_datagram = true;
    Options co;
    co.settings.other = {{0xabcdef, 1}, {0x42, 9}};
    auto ss = co_await StartSessions(std::move(so), std::move(co), EchoHandler);
    NIMBRA_CO_ASSERT(ss);
    auto& p = ss.p;
    auto at_server = co_await ss.server->PeerSettings();
    NIMBRA_CO_ASSERT(at_server);
    EXPECT_EQ(at_server->Get(0xabcdef), 1u);
    EXPECT_EQ(at_server->Get(0x42), 9u);
    EXPECT_EQ(at_server->max_field_section_size, 64u * 1024);
    auto at_client = co_await ss.client->PeerSettings();
    NIMBRA_CO_ASSERT(at_client);
    EXPECT_EQ(at_client->Get(0x276), 7u);
    EXPECT_TRUE(at_client->h3_datagram);
    // Only the server offered datagrams: none for either.
    EXPECT_FALSE(ss.client->DatagramsEnabled());
    co_await Finish(p);
  });
}

// Long enough for a loaded machine to get a first request in.
constexpr auto kRule = std::chrono::milliseconds(1000);

Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(use_nothrow);
}

Task<Result<Response>> GetHead(Session& client, std::string path) {
  Request req;
  req.authority = "example.test";
  req.path = std::move(path);
  req.body = false;
  auto st = co_await client.Open(req);
  if (!st) co_return nimbra::Fail(st.error());
  auto head = co_await (*st)->WaitResponse();
  if (head) (void)co_await ReadAll(**st);
  co_return head;
}

// How a client holds its connection.
enum class Holder { kNoRequest, kOneRequest, kSlowRequest, kLifted };

Task<void> HeldConnection(Holder kind) {
  Options so;
  so.first_request = so.idle = kRule;
  auto firsts = std::make_shared<std::atomic<int>>(0);
  so.on_first_request = [firsts] { firsts->fetch_add(1); };
  Session::Handler h = [](RequestStreamPtr st) -> Task<void> {
    const auto& path = st->GetRequest().path;
    if (path == "/slow") co_await Sleep(3 * kRule);
    if (path == "/lift") st->LiftIdleRule();
    co_await EchoHandler(st);
  };
  Options co;
  auto ss = co_await StartSessions(std::move(so), std::move(co), h, std::chrono::milliseconds(50));
  NIMBRA_CO_ASSERT(ss);
  std::string path = kind == Holder::kSlowRequest ? "/slow" : kind == Holder::kLifted ? "/lift" : "/one";
  if (kind != Holder::kNoRequest) {
    auto head = co_await GetHead(*ss.client, path);
    NIMBRA_CO_ASSERT(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(firsts->load(), 1);
  }
  if (kind == Holder::kLifted) {
    co_await Sleep(3 * kRule);
    std::string again_path = "/again";
    auto again = co_await GetHead(*ss.client, again_path);
    EXPECT_TRUE(again) << "a lifted rule closed the connection";
    EXPECT_EQ(firsts->load(), 1);
    co_await Finish(ss.p);
    co_return;
  }
  // QUIC's own idle timeout never comes (the PINGs): only the rule ends
  // the connection, with its code.
  Error why = co_await ss.p.client->Done();
  EXPECT_TRUE(why.Is(quic::ErrPeerClosed)) << why.Message();
  EXPECT_NE(why.Message().find("0x100"), std::string::npos) << why.Message();
  (void)ss.p.listener->Close();
}

// A connection that holds on without using it (PINGs keep QUIC's idle
// timer alive) is closed with H3_NO_ERROR by the first-request or idle
// rule; a request in flight, or a lifted rule, keeps it open.
TEST(Http3, ServerClosesConnectionsHeldWithoutRequests) {
  ASSERT_TRUE(TestPki().ok);
  for (Holder kind : {Holder::kNoRequest, Holder::kOneRequest, Holder::kSlowRequest, Holder::kLifted}) {
    SCOPED_TRACE(static_cast<int>(kind));
    task::RunSyncVoid([kind] { return HeldConnection(kind); });
  }
}

// Request heads held half-sent: at most four at once per connection. A
// fifth request is not refused (its stream was within the credit we gave):
// it waits until a held head is reset when its time is up, and is served
// then, as are the requests after it.
TEST(Http3, HalfSentHeadsAreBoundedAndExpire) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    Options so;
    so.head_timeout = 4 * kRule;
    so.max_half_sent_heads = 4;
    Options co;
    auto ss = co_await StartSessions(std::move(so), std::move(co), EchoHandler);
    NIMBRA_CO_ASSERT(ss);
    // What the client saw, in order: "reset" for each held stream, "fifth"
    // for the fifth request's answer.
    auto events = std::make_shared<std::vector<std::string>>();
    auto resets_ok = std::make_shared<int>(0);
    task::WaitGroup readers;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 4; i++) {
      auto s = co_await ss.p.client->OpenStream();
      NIMBRA_CO_ASSERT(s);
      // HEADERS announcing 200 bytes, ten of them sent.
      Bytes part;
      AppendFrameHeader(part, kFrameHeaders, 200);
      part.resize(part.size() + 10, 0);
      auto w = co_await (*s)->Write(std::as_bytes(std::span(part)));
      NIMBRA_CO_ASSERT(w);
      readers.Add();
      task::Spawn(
          ex,
          [](quic::StreamPtr s, std::shared_ptr<std::vector<std::string>> events, std::shared_ptr<int> ok,
             task::WaitGroup* wg) -> Task<void> {
            std::vector<std::byte> buf(64);
            auto n = co_await s->Read(buf);
            if (!n && n.error().Message().find("0x10d") != std::string::npos) ++*ok;
            events->push_back("reset");
            wg->Done();
          }(*s, events, resets_ok, &readers),
          "held head");
    }
    std::string fifth = "/fifth", after = "/after";
    auto waited = co_await GetHead(*ss.client, fifth);
    events->push_back("fifth");
    NIMBRA_CO_ASSERT(waited);
    EXPECT_EQ(Find(waited->headers, "x-path"), "/fifth");
    co_await readers.Wait();
    EXPECT_EQ(*resets_ok, 4) << "each held head was reset as incomplete";
    NIMBRA_CO_ASSERT(!events->empty());
    EXPECT_EQ(events->front(), "reset") << "the fifth was served only once a held head had gone";
    auto served = co_await GetHead(*ss.client, after);
    NIMBRA_CO_ASSERT(served);
    EXPECT_EQ(Find(served->headers, "x-path"), "/after");
    co_await Finish(ss.p);
  });
}

// An extended CONNECT tunnel with HTTP datagrams and capsules, as MASQUE
// uses them.
Task<void> TunnelHandler(RequestStreamPtr st) {
  const Request& req = st->GetRequest();
  EXPECT_EQ(req.method, "CONNECT");
  EXPECT_EQ(req.protocol, "connect-udp");
  EXPECT_EQ(req.path, "/.well-known/masque/udp/h/53/");
  EXPECT_EQ(Find(req.headers, "capsule-protocol"), "?1");
  Response resp;
  resp.headers = {{"capsule-protocol", "?1"}};
  auto r = co_await st->Respond(resp);
  EXPECT_TRUE(r);
  auto d = co_await st->ReceiveDatagram();
  if (!d) co_return;
  std::string echoed = "echo:" + std::string(net::AsText(d->Content()));
  (void)co_await st->SendDatagram(net::AsBytes(echoed));
  auto cap = co_await st->ReadCapsule();
  if (!cap) co_return;
  std::string v(cap->second.begin(), cap->second.end());
  (void)co_await st->WriteCapsule(cap->first, net::AsBytes("capsule:" + v));
  // Until the client ends the tunnel (or the connection goes).
  std::byte buf[256];
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n) break;
  }
}

TEST(Http3, ExtendedConnectWithDatagramsAndCapsules) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    Options so;
    so.settings.enable_connect_protocol = true;
    so.settings.h3_datagram = true;
    Options co;
    co.settings.h3_datagram = true;
    auto ss = co_await StartSessions(std::move(so), std::move(co), TunnelHandler);
    NIMBRA_CO_ASSERT(ss);
    auto& p = ss.p;
    Request req;
    req.method = "CONNECT";
    req.authority = "example.test";
    req.path = "/.well-known/masque/udp/h/53/";
    req.protocol = "connect-udp";
    req.headers = {{"capsule-protocol", "?1"}};
    auto st = co_await ss.client->Open(req);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    NIMBRA_CO_ASSERT(st);
    auto head = co_await (*st)->WaitResponse();
    NIMBRA_CO_ASSERT(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(ss.client->DatagramsEnabled());
    // Datagrams may be lost; the server echoes the first that arrives.
    std::optional<std::string> echo;
    for (int i = 0; i < 20 && !echo; ++i) {
      auto sent = co_await (*st)->SendDatagram(net::AsBytes(std::string_view("hello")));
      EXPECT_TRUE(sent) << (sent ? "" : sent.error().Message());
      auto d = co_await (*st)->ReceiveDatagram();
      if (d) echo = std::string(net::AsText(d->Content()));
    }
    EXPECT_EQ(echo, "echo:hello");
    auto wc = co_await (*st)->WriteCapsule(0x2f, net::AsBytes(std::string_view("value")));
    EXPECT_TRUE(wc);
    auto cap = co_await (*st)->ReadCapsule();
    EXPECT_TRUE(cap) << (cap ? "" : cap.error().Message());
    NIMBRA_CO_ASSERT(cap);
    EXPECT_EQ(cap->first, 0x2fu);
    EXPECT_EQ(std::string(cap->second.begin(), cap->second.end()), "capsule:value");
    (void)(*st)->CloseWrite();
    co_await Finish(p);
  });
}

TEST(Http3, ExtendedConnectNeedsTheServersSetting) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    Options so, co;
    auto ss = co_await StartSessions(so, co, EchoHandler);
    NIMBRA_CO_ASSERT(ss);
    auto& p = ss.p;
    Request req;
    req.method = "CONNECT";
    req.authority = "example.test";
    req.protocol = "websocket";
    auto st = co_await ss.client->Open(req);
    EXPECT_FALSE(st);
    EXPECT_TRUE(!st && st.error().Is(ErrNoExtendedConnect));
    co_await Finish(p);
  });
}

// What a protocol with its own framing does with a stream it took.
Task<void> TakeOver(quic::StreamPtr s, Bytes rest) {
  std::string got(rest.begin(), rest.end());
  got += co_await ReadAll(*s);
  (void)co_await s->Write(net::AsBytes("took:" + got));
  (void)s->CloseWrite();
}

TEST(Http3, UnknownFrameTypeOnARequestStreamGoesToTheHook) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    Options so;
    so.unknown_frame = [](uint64_t type, quic::StreamPtr s, Bytes rest) {
      if (type != 0x401) return false;
      task::Spawn(s->GetExecutor(), TakeOver(s, std::move(rest)), "hijacked");
      return true;
    };
    Options co;
    auto ss = co_await StartSessions(std::move(so), co, EchoHandler);
    NIMBRA_CO_ASSERT(ss);
    auto& p = ss.p;
    for (uint64_t type : {uint64_t{0x401}, uint64_t{0x402}}) {
      auto raw = co_await ss.client->Connection().OpenStream();
      NIMBRA_CO_ASSERT(raw);
      Bytes b;
      AppendVarint(b, type);
      std::string msg = "tcp request";
      b.insert(b.end(), msg.begin(), msg.end());
      (void)co_await (*raw)->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(b.data()), b.size()));
      (void)(*raw)->CloseWrite();
      std::string out;
      std::vector<std::byte> buf(1024);
      for (;;) {
        auto n = co_await (*raw)->Read(buf);
        if (!n) break;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      // 0x401 was taken; the hook declined 0x402, which is reset.
      EXPECT_EQ(out, type == 0x401 ? "took:tcp request" : "") << type;
    }
    // Ordinary requests still work beside them.
    Request req;
    req.authority = "example.test";
    req.body = false;
    auto st = co_await ss.client->Open(req);
    NIMBRA_CO_ASSERT(st);
    auto head = co_await (*st)->WaitResponse();
    EXPECT_TRUE(head);
    co_await Finish(p);
  });
}

// Opens these unidirectional streams from a raw QUIC client to our server;
// the connection must end with `code`.
Task<void> BreakControl(std::vector<Bytes> uni_streams, uint64_t code) {
  auto p = co_await Connect();
  NIMBRA_CO_ASSERT(p.client && p.server);
  Options so;
  auto server = co_await Session::Server(p.server, so, EchoHandler);
  EXPECT_TRUE(server);
  for (const Bytes& b : uni_streams) {
    auto u = co_await p.client->OpenUniStream();
    if (!u) break;
    (void)co_await (*u)->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(b.data()), b.size()));
  }
  Error why = co_await p.client->Done();
  EXPECT_NE(why.Message().find(fmt::format("{:#x}", code)), std::string::npos) << why.Message();
  (void)p.listener->Close();
  (void)co_await p.server->Done();
}

// A raw QUIC client speaking broken control streams to our server: the
// connection closes with the code RFC 9114 names.
TEST(Http3, ControlStreamViolationsCloseTheConnection) {
  ASSERT_TRUE(TestPki().ok);
  struct Case {
    std::vector<Bytes> uni_streams;
    uint64_t code;
  };
  auto settings = [] {
    Bytes b;
    AppendVarint(b, kStreamControl);
    AppendSettingsFrame(b, Settings{});
    return b;
  };
  Bytes goaway_first;
  AppendVarint(goaway_first, kStreamControl);
  AppendFrameHeader(goaway_first, kFrameGoAway, 1);
  goaway_first.push_back(0);
  Bytes bad_setting;
  AppendVarint(bad_setting, kStreamControl);
  AppendFrameHeader(bad_setting, kFrameSettings, 2);
  bad_setting.push_back(0x33);
  bad_setting.push_back(2);
  Bytes insert = {kStreamQpackEncoder, 0x3f, 0xbd, 0x01};  // capacity 220 > 0
  for (const Case& c : {Case{{goaway_first}, kMissingSettings}, Case{{settings(), settings()}, kStreamCreationError},
                        Case{{bad_setting}, kSettingsError}, Case{{settings(), insert}, kQpackEncoderStreamError}}) {
    uint64_t code = c.code;
    task::RunSyncVoid([streams = c.uni_streams, code]() { return BreakControl(streams, code); });
  }
}

Bytes FrameOf(uint64_t type, size_t len) {
  Bytes b;
  AppendFrameHeader(b, type, len);
  b.resize(b.size() + len, 0);
  return b;
}

Bytes HeadFrame(const Fields& f) {
  Bytes block;
  qpack::EncodeFieldSection(f, block);
  Bytes b;
  AppendFrameHeader(b, kFrameHeaders, block.size());
  b.insert(b.end(), block.begin(), block.end());
  return b;
}

Bytes RequestHead() {
  return HeadFrame({{":method", "POST"}, {":scheme", "https"}, {":authority", "example.test"}, {":path", "/"}});
}

// Reads the body, whatever becomes of it.
Task<void> DrainHandler(RequestStreamPtr st) {
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n) break;
  }
}

// A raw QUIC client sends these bytes on a request stream of our server:
// the whole connection must end with H3_FRAME_UNEXPECTED.
Task<void> BreakRequest(Bytes stream) {
  auto p = co_await Connect();
  NIMBRA_CO_ASSERT(p.client && p.server);
  Options so;
  auto server = co_await Session::Server(p.server, so, DrainHandler);
  EXPECT_TRUE(server);
  auto s = co_await p.client->OpenStream();
  NIMBRA_CO_ASSERT(s);
  (void)co_await (*s)->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(stream.data()), stream.size()));
  (void)(*s)->CloseWrite();
  Error why = co_await p.client->Done();
  EXPECT_NE(why.Message().find(fmt::format("{:#x}", uint64_t{kFrameUnexpected})), std::string::npos) << why.Message();
  (void)p.listener->Close();
  (void)co_await p.server->Done();
}

TEST(Http3, RequestStreamFramesOutOfPlaceCloseTheConnection) {
  ASSERT_TRUE(TestPki().ok);
  struct Case {
    const char* name;
    Bytes stream;
  };
  Bytes body_then_ping = RequestHead();
  Bytes ping = FrameOf(0x06, 8);
  body_then_ping.insert(body_then_ping.end(), ping.begin(), ping.end());
  const Case cases[] = {
      {"DATA before HEADERS", FrameOf(kFrameData, 4)},
      {"SETTINGS", FrameOf(kFrameSettings, 0)},
      {"GOAWAY", FrameOf(kFrameGoAway, 1)},
      {"MAX_PUSH_ID", FrameOf(kFrameMaxPushId, 1)},
      {"CANCEL_PUSH", FrameOf(kFrameCancelPush, 1)},
      {"PUSH_PROMISE from a client", FrameOf(kFramePushPromise, 2)},
      {"HTTP/2 PRIORITY", FrameOf(0x02, 5)},
      {"HTTP/2 PING", FrameOf(0x06, 8)},
      {"HTTP/2 WINDOW_UPDATE", FrameOf(0x08, 4)},
      {"HTTP/2 CONTINUATION", FrameOf(0x09, 2)},
      {"HTTP/2 PING after the head", body_then_ping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = c.stream;
    task::RunSyncVoid([stream]() { return BreakRequest(stream); });
  }
}

// A GET from our client session, and its stream as a raw QUIC server
// accepted it.
struct RawAnswer {
  Pair p;
  RequestStreamPtr st;
  quic::StreamPtr raw;
};
Task<RawAnswer> RequestToARawServer() {
  RawAnswer a;
  a.p = co_await Connect();
  if (!a.p.client || !a.p.server) co_return a;
  Options co;
  auto client = co_await Session::Client(a.p.client, co);
  EXPECT_TRUE(client);
  if (!client) co_return a;
  Request req;
  req.authority = "example.test";
  req.body = false;
  auto st = co_await (*client)->Open(req);
  EXPECT_TRUE(st);
  if (!st) co_return a;
  a.st = *st;
  auto raw = co_await a.p.server->AcceptStream();
  EXPECT_TRUE(raw);
  if (raw) a.raw = *raw;
  co_return a;
}

// Our client ends the connection when a raw QUIC server answers a request
// with DATA before any head.
TEST(Http3, DataBeforeTheResponseHeadClosesTheConnection) {
  ASSERT_TRUE(TestPki().ok);
  task::RunSyncVoid([]() -> Task<void> {
    auto [p, st, raw] = co_await RequestToARawServer();
    NIMBRA_CO_ASSERT(st && raw);
    Bytes data = FrameOf(kFrameData, 5);
    (void)co_await raw->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(data.data()), data.size()));
    auto head = co_await st->WaitResponse();
    EXPECT_FALSE(head);
    Error why = co_await p.server->Done();
    EXPECT_NE(why.Message().find(fmt::format("{:#x}", uint64_t{kFrameUnexpected})), std::string::npos) << why.Message();
    (void)p.listener->Close();
  });
}

// A raw QUIC server answers with a head and then DATA frames it writes in
// pieces of its choosing; our client reads the body through a buffer
// smaller than a frame, so a frame's payload arrives over many reads, some
// of them straight into the caller's buffer. A frame the stream ends
// inside of is an error, never a clean end.
TEST(Http3, BodyFramesReadInPiecesAndCutShort) {
  ASSERT_TRUE(TestPki().ok);
  struct Case {
    const char* name;
    std::vector<size_t> frames;  // DATA payload lengths
    size_t cut;                  // bytes of the last frame left out (0: none)
  };
  const Case cases[] = {
      {"one frame larger than the read buffer", {70000}, 0},
      {"frames of every size in a row", {1, 4095, 4096, 4097, 20000, 3}, 0},
      {"the last frame cut short", {5000, 9000}, 4000},
      {"a frame header with no payload at all", {100, 9000}, 9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task::RunSyncVoid([&c]() -> Task<void> {
      auto [p, st, raw] = co_await RequestToARawServer();
      NIMBRA_CO_ASSERT(st && raw);
      Bytes wire = HeadFrame({{":status", "200"}});
      std::string want;
      for (size_t len : c.frames) {
        AppendFrameHeader(wire, kFrameData, len);
        for (size_t i = 0; i < len; ++i) {
          char ch = static_cast<char>('a' + want.size() % 26);
          want.push_back(ch);
          wire.push_back(static_cast<uint8_t>(ch));
        }
      }
      wire.resize(wire.size() - c.cut);
      want.resize(want.size() - c.cut);
      // Odd-sized writes, so frame boundaries fall anywhere in a read.
      for (size_t off = 0; off < wire.size();) {
        size_t n = std::min<size_t>(1777, wire.size() - off);
        auto w = co_await raw->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(wire.data() + off), n));
        NIMBRA_CO_ASSERT(w);
        off += n;
      }
      (void)raw->CloseWrite();
      auto head = co_await st->WaitResponse();
      NIMBRA_CO_ASSERT(head);
      std::string got;
      std::vector<std::byte> buf(4096);
      Result<size_t> n = size_t{0};
      for (;;) {
        n = co_await st->Read(buf);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      EXPECT_TRUE(got == want) << got.size() << " of " << want.size();
      if (c.cut) {
        EXPECT_FALSE(n.error().Is(ErrEOF));
        EXPECT_EQ(ErrorCode(n.error()), kFrameError) << n.error().Message();
      } else {
        EXPECT_TRUE(n.error().Is(ErrEOF)) << n.error().Message();
      }
      (void)p.listener->Close();
      (void)co_await p.client->Done();
    });
  }
}

}  // namespace
}  // namespace nimbra::http3
