#include "common/aead/aesround.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nimbra::aead {
namespace {

uint8_t Mul2(uint8_t x) { return uint8_t(x << 1 ^ ((x >> 7) * 0x1b)); }

// The S-box from its definition (inverse in GF(2^8), then the affine map),
// so that no table is typed in by hand.
std::array<uint8_t, 256> MakeSbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    uint8_t inv = 0;
    for (int y = 1; y < 256 && x; ++y) {
      uint8_t a = uint8_t(x), b = uint8_t(y), p = 0;
      for (int i = 0; i < 8; ++i) {
        if (b & 1) p ^= a;
        a = Mul2(a);
        b >>= 1;
      }
      if (p == 1) {
        inv = uint8_t(y);
        break;
      }
    }
    uint8_t r = inv;
    for (int i = 1; i < 5; ++i) r ^= uint8_t(inv << i | inv >> (8 - i));
    s[x] = r ^ 0x63;
  }
  return s;
}
const std::array<uint8_t, 256> kSbox = MakeSbox();

#if defined(__x86_64__)
__attribute__((target("aes,sse2"))) void AesRoundNi(const uint8_t* in, const uint8_t* rk, uint8_t* out) {
  __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_aesenc_si128(s, k));
}
AesRoundFn Pick() {
  __builtin_cpu_init();  // static initialisers may run before libgcc's own
  return __builtin_cpu_supports("aes") ? AesRoundNi : AesRoundPortable;
}
#else
AesRoundFn Pick() { return AesRoundPortable; }
#endif

}  // namespace

void AesRoundPortable(const uint8_t* in, const uint8_t* rk, uint8_t* out) {
  uint8_t t[16];
  // SubBytes and ShiftRows: byte r of column c comes from column c + r.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) t[4 * c + r] = kSbox[in[4 * ((c + r) % 4) + r]];
  for (int c = 0; c < 4; ++c) {
    const uint8_t* a = t + 4 * c;
    uint8_t all = a[0] ^ a[1] ^ a[2] ^ a[3];
    for (int r = 0; r < 4; ++r) out[4 * c + r] = a[r] ^ all ^ Mul2(a[r] ^ a[(r + 1) % 4]) ^ rk[4 * c + r];
  }
}

const AesRoundFn AesRound = Pick();

}  // namespace nimbra::aead
