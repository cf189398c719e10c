/*
 * Plays the Snell client and server halves against each other over connected socket pairs and
 * checks the data, frame sizes and errors that come out. Most tests run as one coroutine that
 * writes on one side and then reads on the other, so the reads must follow the order of the
 * writes. A recording wrapper under the version 4 stream exposes its frame sizes, and headers
 * sealed by hand feed its reader input the normal writer would not produce. The pool test spawns
 * the server as a separate coroutine, because it has to answer while the client opens, closes and
 * reopens requests.
 */
#include "transport/snell/snell.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::snell {
namespace {

using net::testing::ReadText;
using net::testing::TcpPair;

std::vector<std::byte> Psk(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size()};
}

// Steps through the alphabet by 7, so the text runs a, h, o, v, c and repeats only after 26
// letters. A lost or shifted piece therefore shows up in a comparison unless the shift is a
// multiple of 26.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i * 7 % 26);
  return s;
}

// Counts what a connection writes, one entry per Write.
class Recorder final : public net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    // The size is noted before the write is forwarded, so an entry stands for an attempt, whether
    // or not it succeeds.
    writes.push_back(b.size());
    co_return co_await conn_->Write(b);
  }
  std::vector<size_t> writes;
};

// Every version, client to server and back, including a request split in
// chunks or frames larger than one and the end marker in both directions.
TEST(Snell, EveryVersionRoundTripWithEndMarkers) {
  task::RunSyncVoid([]() -> Task<void> {
    for (int version : {1, 2, 3, 4}) {
      SCOPED_TRACE(version);
      auto [a, b] = co_await TcpPair();
      auto c = ClientConn(a, Psk("key"), version);
      auto s = ServerStreamConn(b, Psk("key"), version);
      auto h = co_await WriteHeaderWithReuse(*c, "example.com", 443, version, false);
      NIMBRA_CO_ASSERT(h);
      // Seventeen bytes are four fixed ones, the eleven of "example.com" and two of port. Reading
      // exactly that many leaves the stream at the start of the data that follows.
      const std::string head = co_await ReadText(*s, 17);
      // The explicit length 4 is needed because the literal holds a zero byte, at which a plain
      // string conversion would stop. The last byte, 0x0b, is the host length 11.
      EXPECT_EQ(head.substr(0, 4), std::string(version == 2 ? "\x01\x05\x00\x0b" : "\x01\x01\x00\x0b", 4));
      EXPECT_EQ(head.substr(4, 11), "example.com");
      // The port travels high byte first: 0x01bb is 443.
      EXPECT_EQ(head.substr(15), "\x01\xbb");
      // With at most 16,383 bytes to a frame, 40,000 bytes need at least three, so this covers
      // both splitting and reassembly.
      const std::string big = Pattern(40000);
      auto w = co_await c->Write(net::AsBytes(big));
      EXPECT_EQ(*w, big.size());
      EXPECT_EQ(co_await ReadText(*s, big.size()), big);
      (void)co_await c->Write({});
      std::byte one[1];
      auto z = co_await s->Read(one);
      // The end marker surfaces as the error ErrZeroChunk, not as a successful read of zero bytes.
      EXPECT_TRUE(!z && z.error().Is(ErrZeroChunk));
      // The reply byte, then data, then the server's end marker.
      (void)co_await s->Write(net::AsBytes(std::string("\0pong", 5)));
      // Five bytes were sent but four are expected: the client stream takes the leading zero as
      // the tunnel reply and hands out only what follows.
      EXPECT_EQ(co_await ReadText(*c, 4), "pong");
      (void)co_await s->Write({});
      auto e = co_await c->Read(one);
      EXPECT_TRUE(!e && e.error().Is(ErrZeroChunk));
    }
  });
}

TEST(Snell, ReplyErrorsAndCommands) {
  task::RunSyncVoid([]() -> Task<void> {
    // The second reply reads as error kind 2, code 3, message length 1 and the message "x"; the
    // first is a lone pong byte, which a client waiting for a tunnel must refuse.
    struct Case {
      std::string reply;
      std::string want;
    } cases[] = {{"\x01", "command not support"},
                 {std::string("\x02\x03\x01x", 4), "server reported code: 3, message: x"}};
    for (const auto& k : cases) {
      auto [a, b] = co_await TcpPair();
      auto c = ClientConn(a, Psk("k"), 3);
      auto s = ServerStreamConn(b, Psk("k"), 3);
      (void)co_await c->Write(net::AsBytes("x"));
      (void)co_await ReadText(*s, 1);
      (void)co_await s->Write(net::AsBytes(k.reply));
      std::byte buf[8];
      auto r = co_await c->Read(buf);
      NIMBRA_CO_ASSERT(!r);
      EXPECT_EQ(r.error().Message(), k.want);
    }
    // Version 2 asks for reuse even when not told to; version 3 only when told.
    for (auto [version, reuse, cmd] : {std::tuple{2, false, 5}, std::tuple{3, false, 1}, std::tuple{3, true, 5}}) {
      auto [a, b] = co_await TcpPair();
      (void)co_await WriteHeaderWithReuse(*a, "h", 1, version, reuse);
      // The header was written straight to the socket with no cipher around it, so the command can
      // be read in the clear as the second byte.
      auto got = co_await ReadText(*b, 2);
      EXPECT_EQ(int(uint8_t(got[1])), cmd);
    }
    auto [a, b] = co_await TcpPair();
    auto u = co_await WriteUDPHeader(*a, 2);
    EXPECT_TRUE(!u && u.error().Is(ErrUDPVersion));
    (void)b;
  });
}

// The frame sizes of version 4: the first frame's limit leaves room for its
// padding, later ones grow by 1,421 bytes.
TEST(Snell, V4FrameSizesAndEmptyWrite) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto rec = std::make_shared<Recorder>(a);
    // Fixing the padding at 300 makes the first frame's size predictable; by default it is drawn
    // at random.
    V4Conn c(rec, Psk("k"), 300);
    const std::string data = Pattern(5000);
    auto w = co_await c.Write(net::AsBytes(data));
    EXPECT_EQ(*w, 5000u);
    // The first write is 16 salt + 23 sealed header + 300 padding + 1,105 payload + 16 tag =
    // 1,460. The next payload may be 1,105 + 1,421 = 2,526, and the last takes the remaining
    // 1,369. Each later frame adds 39 bytes, the sealed header and the payload tag.
    EXPECT_EQ(rec->writes, (std::vector<size_t>{1460, 2526 + 39, 1369 + 39}));
    V4Conn peer(b, Psk("k"));
    EXPECT_EQ(co_await ReadText(peer, 5000), data);

    auto [x, y] = co_await TcpPair();
    auto rx = std::make_shared<Recorder>(x);
    V4Conn e(rx, Psk("k"));
    (void)co_await e.Write({});
    // Here 39 is the 16-byte salt plus the 23-byte sealed header. An end frame carries neither
    // padding nor a payload tag, even as the first frame on the stream.
    EXPECT_EQ(rx->writes, std::vector<size_t>{39});
    V4Conn ey(y, Psk("k"));
    std::byte one[1];
    auto z = co_await ey.Read(one);
    EXPECT_TRUE(!z && z.error().Is(ErrZeroChunk));
  });
}

// A version 4 stream is ready when its socket is, or while it holds bytes.
TEST(Snell, V4ReadinessFollowsSocketAndHeldBytes) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    co_await net::testing::ExpectReadinessFollowsBytes(std::make_shared<V4Conn>(a, Psk("k")),
                                                       std::make_shared<V4Conn>(b, Psk("k")));
  });
}

TEST(Snell, V4PaddingKeepsItsLength) {
  std::vector<std::byte> sealed(1200);
  aead::RandomBytes(sealed);
  // Covers no padding, a single byte, and both ends of the range 256 to 511 that random padding is
  // drawn from.
  for (size_t p : {0, 1, 256, 511}) {
    auto pad = MakeV4Padding(sealed, p);
    ASSERT_TRUE(pad);
    EXPECT_EQ(pad->size(), p);
  }
}

TEST(Snell, UdpRequestsAndResponses) {
  task::RunSyncVoid([]() -> Task<void> {
    for (int version : {3, 4}) {
      SCOPED_TRACE(version);
      auto [a, b] = co_await TcpPair();
      auto c = ClientConn(a, Psk("u"), version);
      auto s = ServerStreamConn(b, Psk("u"), version);
      PacketConn pc(c);
      // Two datagrams back to back keep their boundaries.
      auto to = net::AddrPort(asio::ip::make_address("10.1.2.3"), 53);
      (void)co_await pc.WriteTo(net::AsBytes("first"), to);
      (void)co_await WritePacket(*c, socks5::AddrFromHostPort(std::string(255, 'n'), 80), net::AsBytes("second"));
      pool::Buffer buf(pool::kMaxSize);
      // One read returns one whole datagram, since each request travels in its own frame and the
      // buffer is large enough to take it.
      auto r1 = co_await s->Read(buf.Storage());
      NIMBRA_CO_ASSERT(r1);
      auto q1 = ParseUDPRequest(buf.Storage().first(*r1));
      NIMBRA_CO_ASSERT(q1);
      EXPECT_EQ(q1->target.String(), "10.1.2.3:53");
      EXPECT_EQ(net::AsText(q1->payload), "first");
      auto r2 = co_await s->Read(buf.Storage());
      NIMBRA_CO_ASSERT(r2);
      auto q2 = ParseUDPRequest(buf.Storage().first(*r2));
      NIMBRA_CO_ASSERT(q2);
      // 255 is the longest name whose length still fits the single length byte.
      EXPECT_EQ(q2->target.Domain().size(), 255u);
      EXPECT_EQ(net::AsText(q2->payload), "second");
      // The reply byte first, then the responses.
      (void)co_await s->Write(net::AsBytes(std::string("\0", 1)));
      const std::string big(1000, 'r');
      (void)co_await WritePacketResponse(*s, to, net::AsBytes(big));
      std::byte small[100];
      auto rr = co_await pc.ReadFrom(small);
      NIMBRA_CO_ASSERT(rr);
      // The 1,000-byte response is cut to the caller's 100-byte buffer, and the sender's address
      // is still reported in full.
      EXPECT_EQ(rr->n, 100u);
      EXPECT_EQ(rr->from, to);
    }
    // The largest request fits; one byte more does not.
    auto [a, b] = co_await TcpPair();
    auto c = ClientConn(a, Psk("u"), 4);
    auto ip = socks5::AddrFromStdAddrPort(net::AddrPort(asio::ip::make_address("1.2.3.4"), 1));
    // The nine bytes are the command, a zero byte, the address kind, four of IPv4 address and two
    // of port, which leaves 16,383 - 9 = 16,374 for payload.
    std::string payload(kMaxFrame - 9, 'p');
    auto ok = co_await WritePacket(*c, ip, net::AsBytes(payload));
    EXPECT_TRUE(ok);
    payload.push_back('p');
    auto big = co_await WritePacket(*c, ip, net::AsBytes(payload));
    EXPECT_TRUE(!big && big.error().Is(ErrUDPPayloadTooLarge));
    (void)b;
  });
}

TEST(Snell, ParseUDPRequestTable) {
  // A null err marks input that must parse. The domain form needs at least one payload byte, so
  // "h" with port 53 fails until an "x" follows, while the IPv4 form is accepted with none. An
  // IPv4-mapped IPv6 address must come out as plain IPv4.
  struct Case {
    std::string in;
    const ErrorKind* err;
    std::string target;
  } cases[] = {
      {"", &ErrUDPRequest, ""},
      {"\x02\x00", &ErrUDPRequest, ""},
      {std::string("\x01\x01h\x00\x35", 5), &ErrUDPDomainRequest, ""},
      {std::string("\x01\x01h\x00\x35x", 6), nullptr, "h:53"},
      {std::string("\x01\x00", 2), &ErrUDPIPRequest, ""},
      {std::string("\x01\x00\x04\x01\x02\x03\x04\x00", 8), &ErrUDPIPv4Request, ""},
      {std::string("\x01\x00\x04\x01\x02\x03\x04\x00\x35", 9), nullptr, "1.2.3.4:53"},
      {std::string("\x01\x00\x06", 3) + std::string(17, '\0'), &ErrUDPIPv6Request, ""},
      {std::string("\x01\x00\x06", 3) + std::string(10, '\0') + "\xff\xff\x05\x06\x07\x08" + std::string("\x00\x35", 2),
       nullptr, "5.6.7.8:53"},
      {std::string("\x01\x00\x05", 3), &ErrUDPAddrType, ""},
  };
  for (const auto& k : cases) {
    auto r = ParseUDPRequest(net::AsBytes(k.in));
    if (k.err) {
      ASSERT_FALSE(r) << k.target;
      EXPECT_TRUE(r.error().Is(*k.err)) << r.error().Message();
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->target.String(), k.target);
    }
  }
}

// Hostile frames: a header announcing more than the bound, and a zero
// payload with padding, each fail before anything is allocated for them.
TEST(Snell, V4ReaderRefusesBadHeaders) {
  task::RunSyncVoid([]() -> Task<void> {
    for (auto [padding, n, want] : {std::tuple{0, 16384, &ErrV4TooLarge}, std::tuple{5, 0, &ErrV4ZeroPadding},
                                    std::tuple{16384, 1, &ErrV4TooLarge}}) {
      auto [a, b] = co_await TcpPair();
      std::byte salt[16] = {};
      std::vector<std::byte> psk = Psk("k");
      std::byte key[16];
      Subkey(psk, std::span<const std::byte>(salt, 16), key);
      auto g = aead::NewAESGCM(key);
      // Padding and payload lengths are two bytes each, high byte first, so 16,384 becomes 0x40
      // 0x00, one above the frame bound.
      std::byte head[7] = {std::byte{4}, std::byte{0}, std::byte{0}, std::byte(padding >> 8), std::byte(padding),
                           std::byte(n >> 8), std::byte(n)};
      // Room for the salt, from which the reader derives the same key, and for the seven header
      // bytes with their 16-byte tag.
      std::byte wire[16 + 23];
      std::memcpy(wire, salt, 16);
      std::byte nonce[12] = {};
      (void)(*g)->Seal(nonce, head, wire + 16);
      (void)co_await a->Write(wire);
      V4Conn r(b, psk);
      std::byte buf[16];
      auto got = co_await r.Read(buf);
      // No body is ever sent, so the reader has to fail on the header alone; one that waited for
      // the announced bytes would hang here.
      NIMBRA_CO_ASSERT(!got);
      EXPECT_TRUE(got.error().Is(*want)) << got.error().Message();
    }
  });
}

// A pooled stream goes back only after what the server still sent for the
// finished request has been read up to its end marker: the next request on
// the same TCP connection sees its own answer, not the rest of the last one.
TEST(Snell, PoolDrainsBeforeReuse) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto dials = std::make_shared<int>(0);
    auto client = a;
    auto pool = Pool::New([dials, client](task::Context) -> Task<Result<SnellPtr>> {
      // Refusing any later dial means the second round can succeed only with the stream returned
      // to the pool.
      if ((*dials)++ > 0) co_return Fail(Error::New("no second dial"));
      co_return ClientConn(client, Psk("reuse"), 4);
    });
    auto ex = co_await asio::this_coro::executor;
    auto server = ServerStreamConn(b, Psk("reuse"), 4);
    // The stream is passed as a parameter, not captured: parameters live in the coroutine's frame,
    // while captures would die with this temporary lambda.
    task::Spawn(ex, [](SnellPtr s) -> Task<void> {
      for (int round = 1; round <= 2; ++round) {
        auto head = co_await ReadText(*s, 4 + 1 + 2);
        if (head.rfind("error", 0) == 0) co_return;
        // The client reads only "resp1", so the 30,000 filler bytes are still unread when it
        // closes.
        const std::string answer = round == 1 ? std::string("\0resp1", 6) + std::string(30000, 'x') : std::string("\0resp2", 6);
        (void)co_await s->Write(net::AsBytes(answer));
        // The client's end of the request, then ours.
        std::byte buf[64];
        for (;;) {
          auto r = co_await s->Read(buf);
          if (!r) break;
        }
        (void)co_await s->Write({});
      }
    }(server), "snell-test-server");
    for (int round = 1; round <= 2; ++round) {
      Result<net::ConnPtr> c = Fail(Error::New("none"));
      // Returning the stream takes time, as the drain runs after Close. Until then the factory's
      // refusal comes back, so the loop retries for about five seconds (500 times 10 ms).
      for (int i = 0; i < 500 && !c; ++i) {
        c = co_await pool->GetContext(task::Context::Background());
        if (!c) co_await net::testing::Sleep(std::chrono::milliseconds(10));
      }
      NIMBRA_CO_ASSERT(c);
      auto* s = dynamic_cast<Snell*>((*c)->Upstream());
      NIMBRA_CO_ASSERT(s);
      auto h = co_await WriteHeaderWithReuse(*s, "h", 80, 4, true);
      NIMBRA_CO_ASSERT(h);
      EXPECT_EQ(co_await ReadText(**c, 5), round == 1 ? "resp1" : "resp2");
      (void)(*c)->Close();
    }
    // Only the first dial made a stream; the second request rode on it.
    EXPECT_GE(*dials, 1);
  });
}

}  // namespace
}  // namespace nimbra::snell
