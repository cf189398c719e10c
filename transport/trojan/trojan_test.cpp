/*
 * Runs the Trojan writers and readers against each other over connected pairs from TcpPair, one
 * end writing and the other parsing. The header tests check how many bytes each step consumes, and
 * the packet tests check frame limits, skipping and error kinds. Several of them send a "next"
 * datagram last: it reads back correctly only if the frames before it were consumed, or dropped,
 * to the exact byte.
 */
#include "transport/trojan/trojan.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::trojan {
namespace {

using net::testing::TcpPair;

std::string Str(net::ConstBytes b) { return std::string(net::AsText(b)); }

// Pins the key to a fixed text, then checks that equal passwords give equal keys and that letter
// case matters.
TEST(TrojanKey, HexSha224) {
  EXPECT_EQ(KeyText(MakeKey("")), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  EXPECT_EQ(KeyText(MakeKey("password")), KeyText(MakeKey("password")));
  EXPECT_NE(KeyText(MakeKey("password")), KeyText(MakeKey("Password")));
}

TEST(TrojanHeader, WrittenInOneWriteAndReadBackExactly) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [c, s] = co_await TcpPair();
    auto target = socks5::ParseAddr("example.com:443");
    auto key = MakeKey("pw");
    NIMBRA_CO_ASSERT(co_await WriteHeader(*c, key, kCmdTCP, target));
    (void)co_await c->Write(net::AsBytes("payload"));
    // ReadRequest starts after the key, so the test first takes off the 56 key characters and
    // their CR LF, as a server would.
    auto got = co_await net::testing::ReadText(*s, 56 + 2);
    EXPECT_EQ(got, std::string(KeyText(key)) + "\r\n");
    auto req = co_await ReadRequest(*s, false);
    NIMBRA_CO_ASSERT(req.has_value());
    EXPECT_EQ(req->command, kCmdTCP);
    EXPECT_EQ(req->target.String(), "example.com:443");
    // Nothing of the payload was consumed by the header reader.
    EXPECT_EQ(co_await net::testing::ReadText(*s, 7), "payload");
  });
}

TEST(TrojanHeader, UnknownCommandFails) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [c, s] = co_await TcpPair();
    (void)co_await c->Write(net::AsBytes("\x02\x01\x7f\x00\x00\x01\x00\x50\r\n"));
    // Command 2 is none of the three accepted values, so ReadRequest fails on the first byte and
    // never gets to the address.
    auto req = co_await ReadRequest(*s, false);
    EXPECT_FALSE(req.has_value());
  });
}

// Each write is one frame; a datagram longer than a frame is dropped whole
// (never sent as pieces), and the next one still goes out.
TEST(TrojanPacket, FramingAndCounts) {
  struct Case {
    size_t payload;
    bool sent;
  };
  // The cases sit on both sides of the 8192 limit. An empty datagram counts as sent, because it
  // still produces a frame with length 0.
  const Case cases[] = {{0, true}, {100, true}, {8192, true}, {8193, false}, {20000, false}};
  for (const auto& tc : cases) {
    task::RunSyncVoid([&]() -> Task<void> {
      auto [c, s] = co_await TcpPair();
      auto addr = socks5::ParseAddr("1.2.3.4:53");
      std::string data(tc.payload, 'x');
      // A dropped datagram also reports success with its full size, so n cannot tell whether
      // anything was sent.
      auto n = co_await WritePacket(*c, addr, net::AsBytes(data));
      NIMBRA_CO_ASSERT(n.has_value());
      // Never more than the caller gave (headers are not counted).
      EXPECT_EQ(*n, tc.payload);
      NIMBRA_CO_ASSERT(co_await WritePacket(*c, addr, net::AsBytes("next")));
      PacketConn pc(s);
      // For the dropped sizes the first frame on the wire must already be "next".
      if (tc.sent) {
        auto p = co_await pc.WaitReadFrom();
        NIMBRA_CO_ASSERT(p.has_value());
        EXPECT_EQ(p->buffer.Len(), tc.payload);
        EXPECT_EQ(p->from.String(), "1.2.3.4:53");
      }
      auto p = co_await pc.WaitReadFrom();
      NIMBRA_CO_ASSERT(p.has_value());
      EXPECT_EQ(Str(p->buffer.Content()), "next");
    });
  }
}

TEST(TrojanPacket, ReadFromSkipsFrameLongerThanBuffer) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [c, s] = co_await TcpPair();
    auto addr = socks5::ParseAddr("[::1]:5353");
    NIMBRA_CO_ASSERT(co_await WritePacket(*c, addr, net::AsBytes(std::string(1000, 'a'))));
    NIMBRA_CO_ASSERT(co_await WritePacket(*c, addr, net::AsBytes(std::string(300, 'b'))));
    NIMBRA_CO_ASSERT(co_await WritePacket(*c, addr, net::AsBytes("next")));
    PacketConn pc(s);
    // 300 bytes are enough for the address scratch space, too few for the first frame and an exact
    // fit for the second. The first is read as 300 bytes with 700 remaining and skipped; the
    // second leaves nothing over and is returned.
    std::vector<std::byte> buf(300);
    for (std::string want : {std::string(300, 'b'), std::string("next")}) {
      auto r = co_await pc.ReadFrom(buf);
      NIMBRA_CO_ASSERT(r.has_value());
      EXPECT_EQ(Str(net::ConstBytes(buf.data(), r->n)), want);
      EXPECT_EQ(r->from.String(), "[::1]:5353");
    }
  });
}

// Hostile frames: each read path reports the fixed error.
TEST(TrojanPacket, HostileFrames) {
  struct Case {
    std::string wire;
    const ErrorKind* read_from;
  };
  // Type 3, a length byte of 11, the name and port 53 make 1 + 1 + 11 + 2 = 15 bytes. The literal
  // is split because the "e" of the name would otherwise be read as part of the hex escape, and
  // the explicit length keeps the zero byte of the port.
  const std::string domain = std::string("\x03\x0b" "example.com\x00\x35", 15);
  const std::string v4 = std::string("\x01\x01\x02\x03\x04\x00\x35", 7);
  // Apart from the name used as sender and the oversized length, the inputs break off at different
  // fields, and the expected error names the field that could not be read.
  const Case cases[] = {
      {domain + std::string("\x00\x01\r\nx", 5), &ErrParseAddr},
      {v4 + std::string("\x20\x01\r\n", 4), &ErrPacketInvalid},  // 8193
      {v4 + std::string("\x00", 1), &ErrReadLength},
      {v4 + std::string("\x00\x05\r", 3), &ErrReadCRLF},
      {v4 + std::string("\x00\x05\r\nab", 6), &ErrReadPacket},
      {std::string("\x09", 1), &ErrReadAddr},
  };
  for (const auto& tc : cases) {
    task::RunSyncVoid([&]() -> Task<void> {
      auto [c, s] = co_await TcpPair();
      (void)co_await c->Write(net::AsBytes(tc.wire));
      (void)c->CloseWrite();
      // The writing end has been closed by now, so a cut frame ends the read instead of leaving it
      // waiting for more bytes.
      PacketConn pc(s);
      std::vector<std::byte> buf(512);
      auto r = co_await pc.ReadFrom(buf);
      NIMBRA_CO_ASSERT(!r.has_value());
      EXPECT_TRUE(r.error().Is(*tc.read_from)) << r.error().Message();
    });
  }
  // A short buffer fails before anything is read.
  task::RunSyncVoid([]() -> Task<void> {
    auto [c, s] = co_await TcpPair();
    PacketConn pc(s);
    // 100 bytes cannot hold the longest address. Nothing is written to the stream here, so a
    // ReadFrom that tried to read first would hang instead of failing.
    std::vector<std::byte> buf(100);
    auto r = co_await pc.ReadFrom(buf);
    NIMBRA_CO_ASSERT(!r.has_value());
    EXPECT_TRUE(r.error().Is(ErrReadAddr));
  });
}

}  // namespace
}  // namespace nimbra::trojan
