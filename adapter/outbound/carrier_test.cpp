/*
 * Checks what a Carrier puts on the wire for different `network` values, using a loopback server
 * that takes one connection. RunCase starts the server, builds a Carrier from the case's settings,
 * runs Dial and Wrap, writes forty bytes and waits until the server has recorded something. The
 * server tells HTTP/2, HTTP/1.1 and raw bytes apart by the first 24 bytes and fills a Seen record
 * shared with the test. A separate test uses a TLS peer without ALPN and expects the gRPC dial to
 * fail.
 */
#include "adapter/outbound/carrier.h"

#include <gtest/gtest.h>

#include "common/http1/http1.h"
#include "common/http2/http2.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "component/tls/testing_certs.h"

namespace nimbra::outbound {
namespace {

// What a loopback server saw of the first request: the HTTP/1.1 head, or
// the HTTP/2 request head, or the first raw bytes.
struct Seen {
  // The first 24 bytes, filled in for each kind of traffic; h1 and h2 keep their defaults unless
  // such a request was parsed.
  std::string raw;
  http1::Request h1;
  http2::Request h2;
  bool is_h2 = false;
  // Set after the other fields are written, so a check that has waited for it reads a finished
  // record.
  task::Event done;
};

Task<void> RecordH2(std::shared_ptr<Seen> seen, http2::StreamPtr st) {
  seen->h2 = st->GetRequest();
  seen->is_h2 = true;
  seen->done.Set();
  (void)st->Respond({});
  co_return;
}

Task<void> ServeOne(std::shared_ptr<asio::ip::tcp::acceptor> acc, std::shared_ptr<Seen> seen) {
  // Also ends with an error when the test closes the acceptor before a client has come.
  auto [ec, s] = co_await acc->async_accept(use_nothrow);
  if (ec) co_return;
  net::ConnPtr c = net::NewTcpConn(std::move(s));
  // The HTTP/2 client preface is exactly 24 bytes long. The raw cases write forty bytes, so this
  // read completes for them too; a shorter stream would end the coroutine without setting the
  // event.
  std::array<std::byte, 24> first;
  auto r = co_await net::ReadFull(*c, first);
  if (!r) co_return;
  seen->raw.assign(reinterpret_cast<const char*>(first.data()), first.size());
  auto back = pool::Buffer(first.size());
  back.Reset();
  back.Write(first);
  // Puts the consumed bytes in front of the stream again, because both the HTTP/2 session and the
  // head parser have to see it from its start.
  c = http1::PutBack(c, std::move(back));
  if (seen->raw.starts_with("PRI * HTTP/2.0")) {
    auto handler = [seen](http2::StreamPtr st) { return RecordH2(seen, std::move(st)); };
    auto sess = http2::Session::Server(c, handler);
    // The session is held in this frame, so waiting here keeps it alive until it ends.
    if (sess) co_await (*sess)->Done();
    co_return;
  }
  if (seen->raw.starts_with("GET ") || seen->raw.starts_with("POST ")) {
    auto head = co_await http1::ReadHead(*c);
    if (head) {
      auto req = http1::ParseRequest(head->text);
      if (req) seen->h1 = *req;
    }
  }
  seen->done.Set();
  // No answer: a WebSocket client's handshake fails here, after the head
  // was seen.
  (void)c->Close();
}

// The address lives in the coroutine's frame (DialTcp takes a reference).
Task<Result<net::ConnPtr>> DialLoopback(uint16_t port) {
  net::AddrPort to(asio::ip::make_address("127.0.0.1"), port);
  co_return co_await net::DialTcp(to);
}

struct Case {
  const char* name;
  CarrierFor proto;
  std::string network;
  std::string server = "127.0.0.1";
  // `edit` may be null and is then skipped; `check` is called without a test and has to be set.
  std::function<void(CarrierSettings&)> edit;
  std::function<void(const Seen&)> check;
};

void RunCase(const Case& k) {
  SCOPED_TRACE(k.name);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which is read back below for the dial.
    auto acc = std::make_shared<asio::ip::tcp::acceptor>(
        ex, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
    auto port = acc->local_endpoint().port();
    auto seen = std::make_shared<Seen>();
    // The server shares the acceptor and the record by pointer, so neither depends on this
    // coroutine's frame.
    task::Spawn(ex, ServeOne(acc, seen), "server");
    CarrierSettings s;
    s.proto = k.proto;
    s.network = k.network;
    s.server = k.server;
    s.port = 443;
    s.tls = false;
    // Runs after the defaults, so a case can override them. Port 443 is never dialed; it shows up
    // only in derived names such as the gRPC authority.
    if (k.edit) k.edit(s);
    auto c = Carrier::New(s);
    NIMBRA_CO_ASSERT(c.has_value());
    // Whatever the address says, the dial reaches the test's server.
    (*c)->SetServerDial([port](task::Context) {
      return DialLoopback(port);
    });
    auto raw = co_await (*c)->Dial(task::Context::Background());
    NIMBRA_CO_ASSERT(raw.has_value());
    auto w = co_await (*c)->Wrap(task::Context::Background(), *raw);
    // Wrap is allowed to fail: the server closes a WebSocket connection without answering, and the
    // recorded head is what counts. Where Wrap succeeds, the write pushes out carriers that send
    // their head together with the first data.
    if (w) {
      auto wr = co_await (*w)->Write(net::AsBytes(std::string(40, 'p')));
      EXPECT_TRUE(wr.has_value());
    }
    bool came = co_await net::testing::WaitFor(seen->done);
    // Stops before the check if nothing was recorded, as the fields would hold only defaults.
    NIMBRA_CO_ASSERT(came);
    k.check(*seen);
    if (w) (void)(*w)->Close();
    (void)(*c)->Close();
    acc->close();
  });
}

// Network names are matched exactly, so "WS" falls through to plain TCP and the server records 24
// of the forty 'p' bytes, just as with "tcp".
TEST(Carrier, ChoiceByNetwork) {
  const Case cases[] = {
      {"upper-case WS is no carrier", CarrierFor::Vmess, "WS", "127.0.0.1", nullptr,
       [](const Seen& s) { EXPECT_EQ(s.raw, std::string(24, 'p')); }},
      {"tcp is no carrier", CarrierFor::Vless, "tcp", "127.0.0.1", nullptr,
       [](const Seen& s) { EXPECT_EQ(s.raw, std::string(24, 'p')); }},
      {"vmess ws sends the headers as given", CarrierFor::Vmess, "ws", "127.0.0.1",
       [](CarrierSettings& s) {
         s.ws.Path = "/p";
         s.ws.Headers = {{"x-custom", "1"}};
       },
       [](const Seen& s) {
         EXPECT_EQ(s.h1.target, "/p");
         EXPECT_EQ(s.h1.header.Get("Host"), "127.0.0.1");
         EXPECT_EQ(s.h1.header.Get("X-Custom"), "1");
       }},
      {"vless ws without tls invents a host and a browser", CarrierFor::Vless, "ws", "127.0.0.1", nullptr,
       [](const Seen& s) {
         // With no TLS and no Host header, the vless branch of New invents both values. The test
         // can only rule out the address and an empty host, because the choice is random.
         EXPECT_NE(s.h1.header.Get("Host"), "127.0.0.1");
         EXPECT_FALSE(s.h1.header.Get("Host").empty());
         EXPECT_TRUE(s.h1.header.Get("User-Agent").starts_with("Mozilla/")) << s.h1.header.Get("User-Agent");
       }},
      {"vless ws keeps a given host", CarrierFor::Vless, "ws", "127.0.0.1",
       [](CarrierSettings& s) { s.ws.Headers = {{"host", "given.example"}}; },
       [](const Seen& s) { EXPECT_EQ(s.h1.header.Get("Host"), "given.example"); }},
      {"h2 in the clear with the default host", CarrierFor::Vmess, "h2", "127.0.0.1",
       [](CarrierSettings& s) { s.h2.Path = "/h"; },
       [](const Seen& s) {
         EXPECT_TRUE(s.is_h2);
         EXPECT_EQ(s.h2.method, "PUT");
         // The case sets no host, so New puts the default into the list.
         EXPECT_EQ(s.h2.authority, kDefaultH2Host);
         EXPECT_EQ(s.h2.path, "/h");
         EXPECT_EQ(http2::Find(s.h2.headers, "accept-encoding"), "identity");
       }},
      {"h2 picks one of its hosts", CarrierFor::Vless, "h2", "127.0.0.1",
       [](CarrierSettings& s) { s.h2.Host = {"a.example", "b.example"}; },
       [](const Seen& s) { EXPECT_TRUE(s.h2.authority == "a.example" || s.h2.authority == "b.example"); }},
      {"http disguise", CarrierFor::Vmess, "http", "127.0.0.1",
       [](CarrierSettings& s) {
         s.http.Path = {"/a", "/b"};
         s.http.Headers = {{"Host", {"h1.example", "h2.example"}}, {"accept", {"text/html", "*/*"}}};
       },
       [](const Seen& s) {
         EXPECT_EQ(s.h1.method, "GET");
         EXPECT_TRUE(s.h1.target == "/a" || s.h1.target == "/b");
         auto host = s.h1.header.Get("Host");
         EXPECT_TRUE(host == "h1.example" || host == "h2.example") << host;
         // Two values were configured for this header, but the disguise sends one per request. The
         // content length below is that of the forty-byte write.
         EXPECT_EQ(s.h1.header.Values("Accept").size(), 1u);
         EXPECT_EQ(s.h1.header.Get("Content-Length"), "40");
       }},
      {"http disguise defaults", CarrierFor::Vless, "http", "127.0.0.1", nullptr,
       [](const Seen& s) {
         EXPECT_EQ(s.h1.target, "/");
         EXPECT_EQ(s.h1.header.Get("Host"), "127.0.0.1");
       }},
      {"grpc authority is the address with its port", CarrierFor::Vmess, "grpc", "2001:db8::1",
       [](CarrierSettings& s) { s.grpc.GrpcServiceName = "svc"; },
       [](const Seen& s) {
         EXPECT_TRUE(s.is_h2);
         EXPECT_EQ(s.h2.authority, "[2001:db8::1]:443");
         // A plain service name is expanded to "/svc/Tun"; the next case shows that one starting
         // with a slash is used as the path unchanged.
         EXPECT_EQ(s.h2.path, "/svc/Tun");
         EXPECT_EQ(s.h2.method, "POST");
         EXPECT_EQ(http2::Find(s.h2.headers, "content-type"), "application/grpc");
         EXPECT_EQ(http2::Find(s.h2.headers, "user-agent"), gun::kDefaultUserAgent);
       }},
      {"grpc with a server name and user agent", CarrierFor::Vless, "grpc", "127.0.0.1",
       [](CarrierSettings& s) {
         s.server_name = "name.example";
         s.grpc.GrpcServiceName = "/exact";
         s.grpc.GrpcUserAgent = "ua/2";
       },
       [](const Seen& s) {
         EXPECT_EQ(s.h2.authority, "name.example");
         EXPECT_EQ(s.h2.path, "/exact");
         EXPECT_EQ(http2::Find(s.h2.headers, "user-agent"), "ua/2");
       }},
  };
  for (const auto& k : cases) RunCase(k);
}

// gRPC over TLS needs the server to choose "h2".
TEST(Carrier, GrpcRefusesAnotherALPN) {
  if (!tls::testing::TestPki().ok) GTEST_SKIP() << "openssl cannot make the test certificates";
  auto port = tls::testing::FreePort();
  tls::testing::Peer peer;
  // A server without ALPN chooses nothing.
  ASSERT_TRUE(tls::testing::StartSServer(peer, port, "ec", {}));
  task::RunSyncVoid([&]() -> Task<void> {
    CarrierSettings s;
    s.network = "grpc";
    s.server = "127.0.0.1";
    s.port = port;
    s.tls = true;
    s.server_name = "example.test";
    // Lets the handshake succeed with the test certificate, so that the failure comes from the
    // ALPN check.
    s.tls_keys.SkipCertVerify = true;
    auto c = Carrier::New(s);
    NIMBRA_CO_ASSERT(c.has_value());
    (*c)->SetServerDial([port](task::Context) { return DialLoopback(port); });
    auto d = co_await (*c)->Dial(task::Context::Background());
    // The error appears in Dial and not in New, since TLS runs only when the pool opens a
    // connection.
    NIMBRA_CO_ASSERT(!d.has_value());
    // The gap before the comma is the empty protocol name of a server that chose none.
    EXPECT_EQ(d.error().Message(), "http2: unexpected ALPN protocol , want h2");
    (void)(*c)->Close();
  });
}

}  // namespace
}  // namespace nimbra::outbound
