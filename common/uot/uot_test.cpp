/*
 * Checks the framing against literal wire bytes, in a round trip between two Conn objects, and on
 * malformed or truncated input. Each coroutine test runs to completion under RunSyncVoid over
 * connected pairs from TcpPair. One end is usually wrapped in a Conn while the other is read or
 * written raw, so an encoding mistake cannot be hidden by a matching decoding mistake.
 */
#include "common/uot/uot.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::uot {
namespace {

using net::testing::TcpPair;
using packet::Socksaddr;

std::string Hex(net::ConstBytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[static_cast<uint8_t>(c) >> 4]);
    s.push_back(d[static_cast<uint8_t>(c) & 15]);
  }
  return s;
}

// Reads exactly n bytes from the raw end as hex.
Task<std::string> RawHex(net::Conn& c, size_t n) {
  std::vector<std::byte> b(n);
  auto r = co_await net::ReadFull(c, b);
  // A failed read comes back as text, so the caller's comparison fails and prints the reason.
  if (!r) co_return "error: " + r.error().Message();
  co_return Hex(b);
}

net::AddrPort AP(const char* ip, uint16_t port) { return {asio::ip::make_address(ip), port}; }

TEST(UoT, WireBytesOfBothVersions) {
  task::RunSyncVoid([]() -> Task<void> {
    // Version 1: 3 bytes to 192.0.2.1:53.
    {
      auto [a, b] = co_await TcpPair();
      auto pc = NewClientConn(a, kVersion1, AP("192.0.2.1", 53));
      auto w = co_await pc->WriteTo(net::AsBytes("abc"), AP("192.0.2.1", 53));
      EXPECT_EQ(w.value_or(0), 3u) << (w ? "" : w.error().Message());
      // Twelve bytes: family 00, address c0000201, port 0035 (53), length 0003, then 616263 for
      // "abc".
      EXPECT_EQ(co_await RawHex(*b, 12), "00c00002010035000361626" "3");
    }
    // Version 2, addressed, lazy: the request goes in front of the first frame.
    {
      auto [a, b] = co_await TcpPair();
      auto pc = NewClientConn(a, kVersion2, AP("2001:db8::1", 443));
      // The cast holds because NewClientConn builds a Conn for either version.
      EXPECT_TRUE(static_cast<Conn&>(*pc).NeedHandshake());
      auto w = co_await pc->WriteTo(net::AsBytes("x"), AP("2001:db8::1", 443));
      EXPECT_TRUE(w.has_value());
      EXPECT_FALSE(static_cast<Conn&>(*pc).NeedHandshake());
      const std::string v6 = "20010db8000000000000000000000001";
      // The request is flag 00 (not connect), then SOCKS5 address type 04 for IPv6, 16 address
      // bytes and port 01bb (443).
      EXPECT_EQ(co_await RawHex(*b, 1 + 1 + 16 + 2), "0004" + v6 + "01bb");
      // The same address in a frame starts with family 01, not 04: frames and requests number
      // their address types differently.
      EXPECT_EQ(co_await RawHex(*b, 1 + 16 + 2 + 2 + 1), "01" + v6 + "01bb" + "0001" + "78");
      // The second datagram carries no request; an empty one is a frame of length 0.
      w = co_await pc->WriteTo({}, AP("2001:db8::1", 443));
      EXPECT_EQ(co_await RawHex(*b, 1 + 16 + 2 + 2), "01" + v6 + "01bb" + "0000");
    }
    // A name of 11 bytes; a name too long and an address that is none are refused unsent.
    {
      auto [a, b] = co_await TcpPair();
      // A default Request is not in connect mode, so frames carry addresses, and NewConn sends no
      // request.
      auto c = NewConn(a, Request{});
      pool::Buffer p(1);
      p.Reset();
      auto w = co_await c->WritePacket(std::move(p), Socksaddr::Domain("example.org", 80));
      EXPECT_TRUE(w.has_value());
      // Seventeen bytes: family 02, length 0b (11), the name, port 0050 (80) and a payload length
      // of 0.
      EXPECT_EQ(co_await RawHex(*b, 2 + 11 + 2 + 2), "020b" + Hex(net::AsBytes("example.org")) + "0050" + "0000");
      // 256 is one more than the name's length byte can state.
      auto tooLong = co_await c->WritePacket(pool::Buffer(), Socksaddr::Domain(std::string(256, 'a'), 1));
      EXPECT_TRUE(!tooLong && tooLong.error().Is(ErrFqdnTooLong));
      auto none = co_await c->WriteTo(net::AsBytes("q"), net::AddrPort());
      EXPECT_TRUE(!none && none.error().Is(ErrUnsupportedAddress));
      // One byte over the limit; WriteFrame refuses it before building a frame.
      std::vector<std::byte> big(kMaxPayload + 1);
      auto over = co_await c->WriteTo(big, AP("1.1.1.1", 1));
      EXPECT_TRUE(!over && over.error().Is(ErrPayloadTooLong));
    }
  });
}

TEST(UoT, ServerSideRoundTrip) {
  task::RunSyncVoid([]() -> Task<void> {
    // The client writes to a name and an IP; the server reads the request and
    // both frames, then answers; a connect-mode request drops addresses.
    for (bool connect : {false, true}) {
      auto [a, b] = co_await TcpPair();
      auto client = NewLazyConn(a, Request{connect, Socksaddr::From(AP("10.0.0.1", 5353))});
      pool::Buffer p1(5);
      p1.Reset();
      p1.Write(net::AsBytes("hello"));
      auto w = co_await client->WritePacket(std::move(p1), Socksaddr::Domain("dns.test", 53));
      EXPECT_TRUE(w.has_value());
      // The request has to be read first: it stands in front of the first frame, and a Conn would
      // take its flag for a family byte or a length.
      auto req = co_await ReadRequest(*b);
      // The plain ASSERT_ macros contain a return statement, which a coroutine does not allow.
      NIMBRA_CO_ASSERT(req.has_value());
      EXPECT_EQ(req->is_connect, connect);
      EXPECT_EQ(req->destination, Socksaddr::From(AP("10.0.0.1", 5353)));
      auto server = NewConn(b, *req);
      pool::Buffer got(64);
      got.Reset();
      auto from = co_await server->ReadPacket(got);
      NIMBRA_CO_ASSERT(from.has_value());
      EXPECT_EQ(net::AsText(got.Content()), "hello");
      // Addressed mode delivers the name unresolved; connect mode never sent it, so the server
      // reports the request's destination.
      EXPECT_EQ(*from, connect ? req->destination : Socksaddr::Domain("dns.test", 53));
      auto ws = co_await server->WriteTo(net::AsBytes("answer"), AP("10.0.0.1", 5353));
      EXPECT_TRUE(ws.has_value());
      auto lent = co_await client->WaitReadFrom();
      NIMBRA_CO_ASSERT(lent.has_value());
      EXPECT_EQ(net::AsText(lent->buffer.Content()), "answer");
      EXPECT_EQ(lent->from, AP("10.0.0.1", 5353));
    }
  });
}

TEST(UoT, HostileReads) {
  task::RunSyncVoid([]() -> Task<void> {
    struct Case {
      const char* name;
      std::string bytes;
      size_t buf;
      const ErrorKind* want;
    };
    const std::string v4 = std::string("\x00\x7f\x00\x00\x01\x00\x35", 7);
    const Case cases[] = {
        {"unknown family", std::string("\x07", 1), 64, &ErrUnknownFamily},
        {"frame longer than the buffer", v4 + std::string("\x00\x10", 2) + std::string(16, 'z'), 8, &ErrShortBuffer},
        {"cut inside the payload", v4 + std::string("\x00\x10", 2) + "abc", 64, &ErrUnexpectedEOF},
        {"cut inside the address", std::string("\x01\x00\x00", 3), 64, &ErrUnexpectedEOF},
    };
    for (const auto& c : cases) {
      auto [a, b] = co_await TcpPair();
      auto server = NewConn(b, Request{});
      // Closing the write side after these bytes makes a truncated frame end in an error, where an
      // open stream would leave the read waiting.
      co_await a->Write(net::AsBytes(c.bytes));
      (void)a->CloseWrite();
      std::vector<std::byte> buf(c.buf);
      auto r = co_await server->ReadFrom(buf);
      EXPECT_TRUE(!r && r.error().Is(*c.want)) << c.name << ": " << (r ? "ok" : r.error().Message());
    }
    // A short-buffer error leaves the connection unusable instead of misframed.
    auto [a, b] = co_await TcpPair();
    auto server = NewConn(b, Request{});
    // Two complete frames, "abcd" and "e", so the second failure below cannot come from missing
    // data.
    co_await a->Write(net::AsBytes(v4 + std::string("\x00\x04", 2) + "abcd" + v4 + std::string("\x00\x01", 2) + "e"));
    std::vector<std::byte> small(2);
    auto r1 = co_await server->ReadFrom(small);
    EXPECT_TRUE(!r1 && r1.error().Is(ErrShortBuffer));
    std::vector<std::byte> big(64);
    // This buffer is large enough, so the error comes from broken_. Without it the read would take
    // 'a' (0x61) for a family and fail with ErrUnknownFamily instead.
    auto r2 = co_await server->ReadFrom(big);
    EXPECT_TRUE(!r2 && r2.error().Is(ErrShortBuffer));
    // A request cut short is the stream's error.
    auto [c, d] = co_await TcpPair();
    // Flag 00, SOCKS5 type 03 for a name, a stated length of 5, but only two name bytes.
    co_await c->Write(net::AsBytes(std::string("\x00\x03\x05" "ab", 5)));
    (void)c->CloseWrite();
    auto req = co_await ReadRequest(*d);
    EXPECT_FALSE(req.has_value());
  });
}

TEST(UoT, VersionSetting) {
  // The fallback of -1 is no valid version, so an unexpected error cannot pass for a result.
  EXPECT_EQ(CheckVersion(0).value_or(-1), 1);
  EXPECT_EQ(CheckVersion(2).value_or(-1), 2);
  auto bad = CheckVersion(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unknown udp over tcp protocol version: 3");
  EXPECT_EQ(MagicAddress(1), "sp.udp-over-tcp.arpa");
  EXPECT_EQ(MagicAddress(2), "sp.v2.udp-over-tcp.arpa");
}

}  // namespace
}  // namespace nimbra::uot
