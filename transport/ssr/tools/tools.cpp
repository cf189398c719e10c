/*
 * Wraps OpenSSL's digest and HMAC calls and zlib's checksums as functions that return fixed-size
 * values. Random output has three sources that must not be mixed up: RAND_bytes fills appended
 * bytes, a thread-local Mersenne Twister serves the quick numbers, and a seeded generator yields a
 * repeatable sequence. That last one holds its whole state in two 64-bit words and needs seeding
 * before Next, since an all-zero state yields only zeros.
 */
#include "transport/ssr/tools/tools.h"

#include <cstring>
#include <random>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

namespace nimbra::ssrtools {
namespace {

// N must equal the output size of md, because OpenSSL writes the whole digest into out whatever N
// is.
template <size_t N>
std::array<std::byte, N> Digest(const EVP_MD* md, Bytes b) {
  std::array<std::byte, N> out{};
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), reinterpret_cast<unsigned char*>(out.data()), &n, md, nullptr);
  return out;
}
template <size_t N>
std::array<std::byte, N> Hmac(const EVP_MD* md, Bytes key, Bytes data) {
  std::array<std::byte, N> out{};
  unsigned int n = 0;
  HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &n);
  return out;
}

std::mt19937_64& Gen() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

}  // namespace

std::array<std::byte, 16> MD5Sum(Bytes b) { return Digest<16>(EVP_md5(), b); }
std::array<std::byte, 20> SHA1Sum(Bytes b) { return Digest<20>(EVP_sha1(), b); }
std::array<std::byte, 16> HmacMD5(Bytes key, Bytes data) { return Hmac<16>(EVP_md5(), key, data); }
std::array<std::byte, 20> HmacSHA1(Bytes key, Bytes data) { return Hmac<20>(EVP_sha1(), key, data); }
uint32_t CRC32(Bytes b) { return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(b.data()), uInt(b.size()))); }
uint32_t Adler32(Bytes b) { return uint32_t(adler32(1, reinterpret_cast<const Bytef*>(b.data()), uInt(b.size()))); }

void AppendRandBytes(Buf& b, size_t n) {
  const size_t at = b.size();
  b.resize(at + n);
  if (n) RAND_bytes(reinterpret_cast<unsigned char*>(b.data() + at), int(n));
}

// The distribution's bounds are inclusive, hence n - 1: n = 6 gives 0 to 5.
uint64_t FastRand(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(Gen()); }
uint64_t FastRand64() { return Gen()(); }

uint64_t XorShift128Plus::Next() {
  uint64_t x = s[0];
  const uint64_t y = s[1];
  s[0] = y;
  x ^= x << 23;
  x ^= y ^ (x >> 17) ^ (y >> 26);
  s[1] = x;
  return x + y;
}

void XorShift128Plus::InitFromBin(Bytes seed) {
  std::byte b[16] = {};
  std::memcpy(b, seed.data(), std::min<size_t>(16, seed.size()));
  uint64_t a = 0, c = 0;
  // Each half is read little-endian, so seed bytes 01 02 followed by zeros give a = 0x0201.
  for (int i = 7; i >= 0; --i) a = a << 8 | uint8_t(b[i]);
  for (int i = 15; i >= 8; --i) c = c << 8 | uint8_t(b[i]);
  s = {a, c};
}

void XorShift128Plus::InitFromBinAndLength(Bytes seed, uint16_t length) {
  std::byte b[16] = {};
  std::memcpy(b, seed.data(), std::min<size_t>(16, seed.size()));
  // The length replaces the first two seed bytes, so one seed gives a different sequence for each
  // length.
  PutLE16(b, length);
  InitFromBin(Bytes(b, 16));
  for (int i = 0; i < 4; ++i) Next();
}

}  // namespace nimbra::ssrtools
