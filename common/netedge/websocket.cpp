/*
 * Masks WebSocket payloads in place and computes the handshake's accept value with OpenSSL.
 * Masking works through 32-, 8- and 4-byte steps, then single bytes. Only the single bytes rotate
 * the key, because the wider steps cover whole turns of its four octets.
 */
#include "common/netedge/websocket.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace nimbra::net {

namespace {
// Goes through memcpy because p may be unaligned for W.
template <typename W>
inline void XorWord(std::byte* p, W k) {
  W w;
  std::memcpy(&w, p, sizeof w);
  w ^= k;
  std::memcpy(p, &w, sizeof w);
}
}  // namespace

uint32_t MaskWebSocket(uint32_t key, std::span<std::byte> b) {
  std::byte* p = b.data();
  size_t n = b.size();
  // The key as a native word whose bytes in memory are the key's octets.
  uint32_t k32 = key;
  if constexpr (std::endian::native == std::endian::big) k32 = __builtin_bswap32(key);
  const uint64_t k64 = (static_cast<uint64_t>(k32) << 32) | k32;
  for (; n >= 32; p += 32, n -= 32) {
    XorWord(p, k64);
    XorWord(p + 8, k64);
    XorWord(p + 16, k64);
    XorWord(p + 24, k64);
  }
  for (; n >= 8; p += 8, n -= 8) XorWord(p, k64);
  if (n >= 4) {
    XorWord(p, k32);
    p += 4;
    n -= 4;
  }
  for (; n > 0; ++p, --n) {
    *p ^= static_cast<std::byte>(key & 0xff);
    // With key 0x44332211, three tail bytes use 0x11, 0x22 and 0x33 and leave 0x33221144, so the
    // next piece starts with 0x44.
    key = std::rotr(key, 8);
  }
  return key;
}

std::string GetWebSocketSecAccept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char area[60] = {};
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (!key.empty()) std::memcpy(area, key.data(), std::min<size_t>(key.size(), 24));
  std::memcpy(area + 24, kGuid.data(), kGuid.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(area, sizeof area, digest, &len, EVP_sha1(), nullptr);
  // The 20-byte digest encodes to 28 characters, and EVP_EncodeBlock adds a terminating NUL.
  char out[29];
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, static_cast<int>(len));
  return std::string(out, static_cast<size_t>(n));
}

}  // namespace nimbra::net
