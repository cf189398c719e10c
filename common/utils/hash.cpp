#include "common/utils/hash.h"

#include <cstring>

#include <openssl/evp.h>

#include "common/utils/hex.h"

namespace nimbra::utils {

HashType HashType::Of(std::span<const std::byte> content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(content.data(), content.size(), digest, &len, EVP_md5(), nullptr) != 1 || len != 16)
    Fatal("hash: MD5 unavailable");
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), digest, 16);
  return HashType(a);
}

bool HashType::IsValid() const {
  for (auto b : md5_)
    if (b) return true;
  return false;
}

std::string HashType::String() const {
  std::string s;
  s.reserve(32);
  for (auto b : md5_) {
    s += kHexDigits[b >> 4];
    s += kHexDigits[b & 0xf];
  }
  return s;
}

namespace {

// The hexadecimal decoder's complaint about a byte, "U+0067 'g'" style.
Error InvalidByte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return Error::Format("encoding/hex: invalid byte: U+{:04X} '{}'", u, c);
  return Error::Format("encoding/hex: invalid byte: U+{:04X}", u);
}

}  // namespace

Result<> HashType::UnmarshalText(std::string_view text) {
  if (text.size() != 32 && text.size() != 33) return Fail(ErrInvalidHashLength);
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0) return Fail(InvalidByte(text[i]));
    if (lo < 0) return Fail(InvalidByte(text[i + 1]));
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (text.size() == 33) {
    if (HexValue(text[32]) < 0) return Fail(InvalidByte(text[32]));
    return Failf("encoding/hex: odd length hex string");
  }
  md5_ = out;
  return Ok();
}

Result<> HashType::UnmarshalBinary(std::span<const uint8_t> b) {
  if (b.size() != 16) return Fail(ErrInvalidHashLength);
  std::memcpy(md5_.data(), b.data(), 16);
  return Ok();
}

namespace {

// SipHash-1-3 keyed by the process seed.
inline uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
  uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
    v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
  }
};

uint64_t Seed() {
  static const uint64_t seed = [] {
    uint64_t s = 0;
    while (s == 0) CryptoRandom(&s, sizeof s);
    return s;
  }();
  return seed;
}

}  // namespace

uint64_t MapHash(std::string_view s) {
  const uint64_t k0 = Seed();
  const uint64_t k1 = Rotl(k0, 29) ^ 0x9e3779b97f4a7c15ULL;
  Sip st{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
         k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t whole = n & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m;
    std::memcpy(&m, p + i, 8);  // little-endian host
    st.v3 ^= m;
    st.Round();
    st.v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(n) << 56;
  for (size_t i = whole; i < n; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * (i - whole));
  st.v3 ^= last;
  st.Round();
  st.v0 ^= last;
  st.v2 ^= 0xff;
  st.Round();
  st.Round();
  st.Round();
  return st.v0 ^ st.v1 ^ st.v2 ^ st.v3;
}

}  // namespace nimbra::utils
