/*
 * Makes UUIDs from random bytes or from names, and converts them to and from text. The random
 * makers fill all 16 bytes and then overwrite the version bits in byte 6 and the variant bits in
 * byte 8; NewUUIDV5 does the same to a shortened digest. UUIDMap tries ParseUUID first and hashes
 * the text only when that fails. A failing random source or digest goes to Fatal, since no maker
 * has an error return.
 */
#include "common/utils/uuid.h"

#include <cstring>

#include <sys/random.h>

#include <cerrno>

#include <openssl/evp.h>

#include "common/errors/error.h"
#include "common/utils/hex.h"

namespace nimbra::utils {

void CryptoRandom(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked, so the loop moves on by what arrived; a signal
    // before any byte arrives is simply retried.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      Fatal("getrandom failed");
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

bool UUID::IsNil() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

void UUID::Format(char (&out)[36]) const {
  size_t o = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
    out[o++] = kHexDigits[bytes[i] >> 4];
    out[o++] = kHexDigits[bytes[i] & 0xf];
  }
}

std::string UUID::String() const {
  char text[36];
  Format(text);
  // Format writes no terminating null, so the length must be given.
  return std::string(text, sizeof text);
}

UUID NewUUIDV4() {
  UUID u;
  CryptoRandom(u.bytes.data(), u.bytes.size());
  // The low four bits stay random: 0xab becomes 0x4b here, and 0xff in byte 8 becomes 0xbf.
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

UUID NewConnectionUUID() {
  struct Gen {
    uint64_t state[2];
    Gen() { CryptoRandom(state, sizeof state); }
    uint64_t Next() {  // wyrand: a 64-bit step and a 128-bit multiply mix
      // Only state[0] advances; state[1] keeps its seed value and varies the multiplier between
      // threads.
      state[0] += 0xa0761d6478bd642fULL;
      unsigned __int128 m = static_cast<unsigned __int128>(state[0]) * (state[0] ^ 0xe7037ed1a0b428dbULL ^ state[1]);
      return static_cast<uint64_t>(m >> 64) ^ static_cast<uint64_t>(m);
    }
  };
  thread_local Gen gen;
  UUID u;
  uint64_t words[2] = {gen.Next(), gen.Next()};
  std::memcpy(u.bytes.data(), words, sizeof words);
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size()) != 1 ||
      EVP_DigestUpdate(ctx, name.data(), name.size()) != 1 || EVP_DigestFinal_ex(ctx, digest, &len) != 1) {
    EVP_MD_CTX_free(ctx);
    Fatal("uuid: SHA-1 unavailable");
  }
  EVP_MD_CTX_free(ctx);
  UUID u;
  // SHA-1 yields 20 bytes; the last four are dropped.
  for (size_t i = 0; i < 16; ++i) u.bytes[i] = digest[i];
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x50;
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

std::optional<UUID> ParseUUID(std::string_view s) {
  // The length alone picks the wrapper: 9 prefix characters or 2 braces around 32 or 36.
  if (s.size() == 41 || s.size() == 45) {
    if (!s.starts_with("urn:uuid:")) return std::nullopt;
    s.remove_prefix(9);
  } else if (s.size() == 34 || s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    s = s.substr(1, s.size() - 2);
  }
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  } else if (s.size() != 32) {
    return std::nullopt;
  }
  UUID u;
  size_t j = 0;
  for (size_t i = 0; i < s.size();) {
    if (s.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) {
      ++i;
      continue;
    }
    // The length is 32, or 36 with hyphens between even-sized groups, so i + 1 stays in range and
    // exactly 16 pairs are read.
    int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[j++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

UUID UUIDMap(std::string_view text) {
  if (auto u = ParseUUID(text)) return *u;
  return NewUUIDV5(UUID{}, text);
}

}  // namespace nimbra::utils
