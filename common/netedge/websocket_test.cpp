#include "common/netedge/websocket.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace nimbra::net {
namespace {

std::vector<std::byte> Pattern(size_t n) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>(i * 7 + 3);
  return v;
}

// RFC 6455 masking, one byte at a time: octet i of the key is key's byte i.
std::vector<std::byte> Reference(uint32_t key, std::vector<std::byte> v) {
  for (size_t i = 0; i < v.size(); ++i) v[i] ^= static_cast<std::byte>(key >> (8 * (i % 4)));
  return v;
}

TEST(MaskWebSocket, MatchesBytewiseMaskingAtEveryLength) {
  const uint32_t key = 0xA1B2C3D4;
  for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 31, 33, 64, 127, 128, 131, 1000}) {
    SCOPED_TRACE(n);
    // Also from an odd address, where wide loads are unaligned.
    std::vector<std::byte> buf(n + 1);
    auto plain = Pattern(n);
    std::copy(plain.begin(), plain.end(), buf.begin() + 1);
    std::span<std::byte> area(buf.data() + 1, n);
    MaskWebSocket(key, area);
    EXPECT_TRUE(std::equal(area.begin(), area.end(), Reference(key, plain).begin()));
    MaskWebSocket(key, area);  // masking twice restores the payload
    EXPECT_TRUE(std::equal(area.begin(), area.end(), plain.begin()));
  }
}

TEST(MaskWebSocket, ShortPayloadsUseLowKeyBytesInOrder) {
  std::byte b[3] = {};
  MaskWebSocket(0x44332211, b);
  EXPECT_EQ(b[0], std::byte{0x11});
  EXPECT_EQ(b[1], std::byte{0x22});
  EXPECT_EQ(b[2], std::byte{0x33});
}

TEST(MaskWebSocket, PiecesContinueWithTheReturnedKey) {
  const uint32_t key = 0x01020304;
  auto plain = Pattern(131);
  auto v = plain;
  uint32_t k = key;
  size_t at = 0;
  for (size_t piece : {1, 2, 7, 64, 3, 54}) {
    k = MaskWebSocket(k, std::span<std::byte>(v.data() + at, piece));
    at += piece;
  }
  ASSERT_EQ(at, v.size());
  EXPECT_EQ(v, Reference(key, plain));
}

TEST(GetWebSocketSecAccept, GivesTheRfcSample) {
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Only the first 24 bytes of a longer key count.
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ==EXTRA"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(GetWebSocketSecAccept("").size(), 28u);
}

}  // namespace
}  // namespace nimbra::net
