/*
 * Computes MD5 digests through OpenSSL and converts them to and from hexadecimal text and raw
 * bytes. Both decoders check their whole input before writing md5_, so a failed call leaves the
 * earlier digest in place. The seeded text hash at the end shares no state with the digests.
 */
#include "common/utils/hash.h"

#include <cstring>

#include <openssl/evp.h>

#include "common/maphash/maphash.h"
#include "common/utils/hex.h"

namespace nimbra::utils {

HashType HashType::Of(std::span<const std::byte> content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The length check guards the fixed 16-byte copy below.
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
  // 33 characters pass here so that the decoder below can name a bad digit or the odd length.
  if (text.size() != 32 && text.size() != 33) return Fail(ErrInvalidHashLength);
  std::array<uint8_t, 16> out{};
  // The bound leaves a 33rd character to the check after the loop. The pair "3f" gives 3 << 4 | 15
  // = 63.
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

uint64_t MapHash(std::string_view s) {
  // Drawn on the first call; initialisation of a local static is thread-safe.
  static const uint64_t seed = maphash::MakeSeed();
  return maphash::String(seed, s);
}

}  // namespace nimbra::utils
