#include "transport/trojan/trojan.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::trojan {
namespace {

using net::testing::TcpPair;

std::string Str(net::ConstBytes b) { return std::string(net::AsText(b)); }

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
    auto req = co_await ReadRequest(*s, false);
    EXPECT_FALSE(req.has_value());
  });
}

// Frames in sequence: the count each write reports, the frame sizes on the wire.
TEST(TrojanPacket, FramingAndCounts) {
  struct Case {
    size_t payload;
    std::vector<size_t> frames;
  };
  const Case cases[] = {{0, {0}}, {100, {100}}, {8192, {8192}}, {8193, {8192, 1}}, {20000, {8192, 8192, 3616}}};
  for (const auto& tc : cases) {
    task::RunSyncVoid([&]() -> Task<void> {
      auto [c, s] = co_await TcpPair();
      auto addr = socks5::ParseAddr("1.2.3.4:53");
      std::string data(tc.payload, 'x');
      auto n = co_await WritePacket(*c, addr, net::AsBytes(data));
      NIMBRA_CO_ASSERT(n.has_value());
      // Never more than the caller gave (headers are not counted).
      EXPECT_EQ(*n, tc.payload);
      PacketConn pc(s);
      for (size_t want : tc.frames) {
        auto p = co_await pc.WaitReadFrom();
        NIMBRA_CO_ASSERT(p.has_value());
        EXPECT_EQ(p->buffer.Len(), want);
        EXPECT_EQ(p->from.String(), "1.2.3.4:53");
      }
    });
  }
}

TEST(TrojanPacket, ReadFromHandsOutLongFrameInPieces) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [c, s] = co_await TcpPair();
    std::string data(1000, 'a');
    auto addr = socks5::ParseAddr("[::1]:5353");
    NIMBRA_CO_ASSERT(co_await WritePacket(*c, addr, net::AsBytes(data)));
    NIMBRA_CO_ASSERT(co_await WritePacket(*c, addr, net::AsBytes("next")));
    PacketConn pc(s);
    std::vector<std::byte> buf(300);
    size_t total = 0;
    for (size_t want : {300, 300, 300, 100}) {
      auto r = co_await pc.ReadFrom(buf);
      NIMBRA_CO_ASSERT(r.has_value());
      EXPECT_EQ(r->n, want);
      EXPECT_EQ(r->from.String(), "[::1]:5353");
      total += r->n;
    }
    EXPECT_EQ(total, 1000u);
    auto r = co_await pc.ReadFrom(buf);
    NIMBRA_CO_ASSERT(r.has_value());
    EXPECT_EQ(Str(net::ConstBytes(buf.data(), r->n)), "next");
  });
}

// Hostile frames: each read path reports the fixed error.
TEST(TrojanPacket, HostileFrames) {
  struct Case {
    std::string wire;
    const ErrorKind* read_from;
  };
  const std::string domain = std::string("\x03\x0b" "example.com\x00\x35", 15);
  const std::string v4 = std::string("\x01\x01\x02\x03\x04\x00\x35", 7);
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
    std::vector<std::byte> buf(100);
    auto r = co_await pc.ReadFrom(buf);
    NIMBRA_CO_ASSERT(!r.has_value());
    EXPECT_TRUE(r.error().Is(ErrReadAddr));
  });
}

}  // namespace
}  // namespace nimbra::trojan
