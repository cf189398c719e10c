/*
 * Checks the tunnel at three levels: the path and message prefix as exact text, the decoder on
 * hand-built bytes, and whole calls over loopback TCP. The network tests share one set-up:
 * StartServer listens and spawns Accept, which wraps each connection in an HTTP/2 server session
 * whose calls run EchoConn, while Dialer gives transports their connections to that port. Each of
 * these tests runs inside RunSyncVoid and closes its transports before the acceptor, whose closing
 * ends the accept loop.
 */
#include "transport/gun/gun.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::gun {
namespace {

std::string Hex(net::ConstBytes b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02X} ", static_cast<unsigned>(c));
  if (!s.empty()) s.pop_back();
  return s;
}

std::vector<std::byte> Bytes(std::string_view s) {
  auto b = net::AsBytes(s);
  return {b.begin(), b.end()};
}

// Builds one framed message. The buffer starts at the full headroom so that EncodePrefix has room,
// then shrinks to the size it returned before the payload is appended: "hello" becomes 00 00 00 00
// 07 0A 05 and five bytes, 12 in all.
std::vector<std::byte> Message(std::string_view payload) {
  std::vector<std::byte> out(kFrontHeadroom);
  out.resize(EncodePrefix(out.data(), payload.size()));
  auto p = Bytes(payload);
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Gun, ServicePath) {
  EXPECT_EQ(ServicePath(""), "/GunService/Tun");
  EXPECT_EQ(ServicePath("abc"), "/abc/Tun");
  EXPECT_EQ(ServicePath("/custom/path"), "/custom/path");
}

TEST(Gun, MessagePrefix) {
  std::array<std::byte, kFrontHeadroom> p;
  // The length counts the key, the varint and the payload: 1 + 1 + 0 = 2 here. For 300 bytes the
  // varint takes two bytes (AC 02), so the length is 1 + 2 + 300 = 303, or 0x12F.
  EXPECT_EQ(Hex({p.data(), EncodePrefix(p.data(), 0)}), "00 00 00 00 02 0A 00");
  EXPECT_EQ(Hex({p.data(), EncodePrefix(p.data(), 300)}), "00 00 00 01 2F 0A AC 02");
}

// The decoder over every way of cutting the input: the payloads come out
// in order, an empty message is passed over, and bad lengths fail.
TEST(Gun, DecoderAcrossCuts) {
  std::vector<std::byte> wire;
  for (auto m : {std::string("hello"), std::string(), std::string(300, 'x'), std::string("!")}) {
    auto b = Message(m);
    wire.insert(wire.end(), b.begin(), b.end());
  }
  const std::string want = "hello" + std::string(300, 'x') + "!";
  // The wire is 335 bytes (12 + 7 + 308 + 8). A cut of 1 splits every field, the two-byte varint
  // of the 300-byte message included, and 10000 hands over all four messages in one call.
  for (size_t cut : {1, 2, 3, 6, 7, 64, 10000}) {
    MessageDecoder d;
    std::string got;
    for (size_t off = 0; off < wire.size(); off += cut) {
      // A copy, because Decode moves payload bytes over the prefixes in the span it is given; the
      // first *n bytes of chunk are then the payload.
      std::vector<std::byte> chunk(wire.begin() + off, wire.begin() + std::min(wire.size(), off + cut));
      auto n = d.Decode(chunk);
      ASSERT_TRUE(n.has_value()) << cut;
      got.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
    EXPECT_EQ(got, want) << cut;
    EXPECT_FALSE(d.InPrefix());
  }
  // Each case breaks one length rule. Length 3 leaves one payload byte where the varint says 5;
  // length 9 leaves seven where it says 1. The third agrees with its length but runs past the ten
  // bytes a varint may have. In the fourth the tenth byte carries seven bits where only bit 63 is
  // left.
  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"varint longer than its message", {0, 0, 0, 0, 3, 0x0A, 0x05, 'a'}},
      {"message longer than its varint", {0, 0, 0, 0, 9, 0x0A, 0x01, 'a'}},
      {"eleven varint bytes", {0, 0, 0, 0, 12, 0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {"varint above 64 bits", {0, 0, 0, 0, 12, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : bad) {
    MessageDecoder d;
    std::vector<std::byte> b(c.bytes.size());
    std::memcpy(b.data(), c.bytes.data(), b.size());
    auto n = d.Decode(b);
    ASSERT_FALSE(n.has_value()) << c.name;
    EXPECT_EQ(n.error().Message(), "invalid length") << c.name;
  }
  // Three of the four length bytes: the decoder is inside a prefix but has not reached the varint,
  // and no payload comes out.
  MessageDecoder d;
  std::vector<std::byte> part = {std::byte{0}, std::byte{0}, std::byte{0}};
  EXPECT_EQ(*d.Decode(part), 0u);
  EXPECT_TRUE(d.InPrefix());
  EXPECT_FALSE(d.InVarint());
}

// Echoes until a read or a write fails, the end of the stream included. What goes back is cut by
// the 4096-byte buffer and not by the sender's messages, so callers compare bytes, not message
// counts.
Task<void> EchoConn(net::ConnPtr c) {
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
    auto w = co_await c->Write(net::ConstBytes(buf.data(), *n));
    if (!w) co_return;
  }
}

// A gun server on a loopback port: HTTP/2 in the clear, echo streams.
struct Server {
  // On the heap so that its address stays the same when StartServer returns the struct: the
  // spawned Accept holds a reference to the acceptor itself.
  std::unique_ptr<asio::ip::tcp::acceptor> acc;
  uint16_t port = 0;
  std::shared_ptr<int> connections = std::make_shared<int>(0);
};

// Runs until async_accept fails, which closing the acceptor brings about. The service name is
// taken by value because the coroutine outlives the call that started it.
Task<void> Accept(asio::ip::tcp::acceptor& acc, std::string service, std::shared_ptr<int> connections) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(use_nothrow);
    if (ec) co_return;
    ++*connections;
    (void)http2::Session::Server(net::NewTcpConn(std::move(s)), NewServerHandler(service, EchoConn));
  }
}

Task<Server> StartServer(std::string service) {
  auto ex = co_await asio::this_coro::executor;
  Server s;
  // Port 0 lets the system choose a free port, read back on the next line.
  s.acc = std::make_unique<asio::ip::tcp::acceptor>(ex, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  s.port = s.acc->local_endpoint().port();
  task::Spawn(ex, Accept(*s.acc, service, s.connections), "accept");
  co_return s;
}

// The address lives in the coroutine's frame (DialTcp takes a reference).
Task<Result<net::ConnPtr>> DialLoopback(uint16_t port) {
  net::AddrPort to(asio::ip::make_address("127.0.0.1"), port);
  co_return co_await net::DialTcp(to);
}

DialFn Dialer(uint16_t port) {
  return [port](task::Context) { return DialLoopback(port); };
}

TEST(Gun, CoreToCoreCallsAndRouting) {
  task::RunSyncVoid([]() -> Task<void> {
    auto srv = co_await StartServer("abc");
    Config cfg;
    cfg.ServiceName = "abc";
    cfg.Host = "example.com";
    auto t = std::make_shared<Transport>(Dialer(srv.port), cfg);
    auto c = co_await t->Dial();
    NIMBRA_CO_ASSERT(c.has_value());
    // Far larger than the echo buffer, so the answer takes at least 49 messages and ReadText has
    // to join them.
    std::string big(200000, 'q');
    auto w = co_await (*c)->Write(net::AsBytes(big));
    NIMBRA_CO_ASSERT(w.has_value());
    auto back = co_await net::testing::ReadText(**c, big.size());
    EXPECT_TRUE(back == big);
    EXPECT_EQ(t->Count(), 1);
    (void)(*c)->Close();
    // Checked with no await after Close, so the count has to drop within Close itself.
    EXPECT_EQ(t->Count(), 0);

    // Other paths, methods and content types are not calls.
    auto h2 = std::make_shared<http2::Transport>(Dialer(srv.port));
    // The type is matched by its beginning, so "application/grpc+proto" passes, while the path
    // must match whole and a trailing slash gets 404. The plain HTTP/2 transport is used because
    // gun's own sets these fields itself.
    struct Case {
      std::string method, path, type;
      int status;
    } cases[] = {
        {"POST", "/abc/Tun", "application/grpc+proto", 200},
        {"POST", "/abc/Tun", "application/json", 404},
        {"GET", "/abc/Tun", "application/grpc", 404},
        {"POST", "/abc/Tun/", "application/grpc", 404},
    };
    for (const auto& k : cases) {
      http2::Request req;
      req.method = k.method;
      req.authority = "x";
      req.path = k.path;
      req.headers.push_back({"content-type", k.type});
      auto st = co_await h2->Open(task::Context::Background(), req);
      NIMBRA_CO_ASSERT(st.has_value());
      // No message has been written at this point, so the head of an accepted call must come
      // without waiting for one.
      auto head = co_await (*st)->WaitResponse();
      NIMBRA_CO_ASSERT(head.has_value());
      EXPECT_EQ(head->status, k.status) << k.method << " " << k.path << " " << k.type;
      if (k.status == 200) {
        EXPECT_EQ(http2::Find(head->headers, "content-type"), "application/grpc");
        EXPECT_EQ(http2::Find(head->headers, "te"), "trailers");
      }
      (void)(*st)->Close();
    }
    h2->Close();
    t->Close();
    srv.acc->close();
  });
}

// The pool rule, table-driven: calls held open, transports counted.
TEST(Gun, PoolRule) {
  // With max 2 and min 3, calls one to three share the first transport and the fourth opens the
  // second; from the seventh on both hold three, but the limit keeps the pool at two. With two
  // streams per transport, five calls spread as 2 + 2 + 1 over three.
  struct Case {
    const char* name;
    int max_conn, min_streams, max_streams;
    int calls;
    size_t transports;
  } cases[] = {
      {"all zero: one for ever", 0, 0, 0, 6, 1},
      {"max 2, min 3: second after three", 2, 3, 0, 3, 1},
      {"max 2, min 3: four calls", 2, 3, 0, 4, 2},
      {"max 2, min 3: never a third", 2, 3, 0, 9, 2},
      {"max streams 2", 0, 0, 2, 5, 3},
  };
  for (const auto& k : cases) {
    task::RunSyncVoid([&]() -> Task<void> {
      auto srv = co_await StartServer("");
      auto port = srv.port;
      // The default Config has an empty service name, which matches the server started with "".
      Client pool([port] { return std::make_shared<Transport>(Dialer(port), Config{}); }, k.max_conn, k.min_streams,
                  k.max_streams);
      // Holds every call open until the transports have been counted.
      std::vector<net::ConnPtr> open;
      for (int i = 0; i < k.calls; ++i) {
        auto c = co_await pool.Dial();
        NIMBRA_CO_ASSERT(c.has_value());
        open.push_back(*c);
      }
      EXPECT_EQ(pool.Transports(), k.transports) << k.name;
      // A transport with no open call is chosen before a new one is made.
      for (auto& c : open) (void)c->Close();
      auto again = co_await pool.Dial();
      NIMBRA_CO_ASSERT(again.has_value());
      EXPECT_EQ(pool.Transports(), k.transports) << k.name;
      (void)(*again)->Close();
      (void)pool.Close();
      srv.acc->close();
    });
  }
}

}  // namespace
}  // namespace nimbra::gun
