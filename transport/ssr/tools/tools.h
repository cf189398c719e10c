// What the ShadowsocksR plug-ins share: digests and keyed digests, CRC-32
// and Adler-32, the xorshift128+ generator their peers recompute, and random
// bytes (secure) and numbers (a per-thread generator, for lengths and
// choices that need no secrecy).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nimbra::ssrtools {

using Bytes = std::span<const std::byte>;
using Buf = std::vector<std::byte>;

std::array<std::byte, 16> MD5Sum(Bytes b);
std::array<std::byte, 20> SHA1Sum(Bytes b);
std::array<std::byte, 16> HmacMD5(Bytes key, Bytes data);
std::array<std::byte, 20> HmacSHA1(Bytes key, Bytes data);
uint32_t CRC32(Bytes b);
uint32_t Adler32(Bytes b);

// Appends n bytes from the secure random source.
void AppendRandBytes(Buf& b, size_t n);
// Uniform in [0, n) from the per-thread generator (n > 0).
uint64_t FastRand(uint64_t n);
uint64_t FastRand64();

class XorShift128Plus {
 public:
  uint64_t Next();
  void InitFromBin(Bytes seed);
  void InitFromBinAndLength(Bytes seed, uint16_t length);
  std::array<uint64_t, 2> s{};
};

inline void PutLE16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v);
  p[1] = std::byte(v >> 8);
}
inline void PutLE32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (8 * i));
}
inline uint16_t GetLE16(const std::byte* p) { return uint16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8); }
inline uint32_t GetLE32(const std::byte* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutBE16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
inline uint16_t GetBE16(const std::byte* p) { return uint16_t(uint16_t(p[0]) << 8 | uint16_t(p[1])); }
inline void Append(Buf& b, Bytes x) { b.insert(b.end(), x.begin(), x.end()); }

}  // namespace nimbra::ssrtools
