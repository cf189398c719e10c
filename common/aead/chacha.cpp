/*
 * Makes a ChaCha key stream from a 32-byte key and a nonce, XORs it onto data, and derives
 * sub-keys with HChaCha20. Both uses fill the same 16 words (constants, key, then four input
 * words) and share one permutation. The stream permutes a copy of its state, adds the original and
 * steps the counter, while HChaCha20 leaves that addition out. The unused tail of a block is kept
 * between XOR calls, so how the input is split does not change the result.
 */
#include "common/aead/chacha.h"

#include <cstring>

namespace nimbra::aead {
namespace {

inline uint32_t Load32(const std::byte* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Store32(std::byte* p, uint32_t v) {
  p[0] = std::byte(v);
  p[1] = std::byte(v >> 8);
  p[2] = std::byte(v >> 16);
  p[3] = std::byte(v >> 24);
}
inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

#define NIMBRA_QR(a, b, c, d) \
  a += b;                     \
  d = Rotl(d ^ a, 16);        \
  c += d;                     \
  b = Rotl(b ^ c, 12);        \
  a += b;                     \
  d = Rotl(d ^ a, 8);         \
  c += d;                     \
  b = Rotl(b ^ c, 7)

// Each pass does two rounds, one over columns and one over diagonals, so the count should be even.
void Permute(std::array<uint32_t, 16>& x, int rounds) {
  for (int i = 0; i < rounds; i += 2) {
    NIMBRA_QR(x[0], x[4], x[8], x[12]);
    NIMBRA_QR(x[1], x[5], x[9], x[13]);
    NIMBRA_QR(x[2], x[6], x[10], x[14]);
    NIMBRA_QR(x[3], x[7], x[11], x[15]);
    NIMBRA_QR(x[0], x[5], x[10], x[15]);
    NIMBRA_QR(x[1], x[6], x[11], x[12]);
    NIMBRA_QR(x[2], x[7], x[8], x[13]);
    NIMBRA_QR(x[3], x[4], x[9], x[14]);
  }
}
#undef NIMBRA_QR

// Sets words 0 to 11; the caller fills 12 to 15 before permuting.
void InitState(std::array<uint32_t, 16>& s, std::span<const std::byte, 32> key) {
  s[0] = 0x61707865;
  s[1] = 0x3320646e;
  s[2] = 0x79622d32;
  s[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) s[4 + i] = Load32(key.data() + 4 * i);
}

}  // namespace

// The nonce length picks the layout: 8 bytes give the wide counter, any other length is read as 12
// bytes and uses only the low 32 bits of counter.
ChaChaStream::ChaChaStream(std::span<const std::byte, 32> key, std::span<const std::byte> nonce, int rounds,
                           uint64_t counter)
    : rounds_(rounds), wide_counter_(nonce.size() == 8) {
  InitState(state_, key);
  if (wide_counter_) {
    state_[12] = uint32_t(counter);
    state_[13] = uint32_t(counter >> 32);
    state_[14] = Load32(nonce.data());
    state_[15] = Load32(nonce.data() + 4);
  } else {
    state_[12] = uint32_t(counter);
    state_[13] = Load32(nonce.data());
    state_[14] = Load32(nonce.data() + 4);
    state_[15] = Load32(nonce.data() + 8);
  }
}

// Leaves ks_ and used_ alone, so a caller can take block 0 for a one-time key and a fresh stream's
// XOR then starts at block 1.
void ChaChaStream::Block(std::byte out[64]) {
  auto x = state_;
  Permute(x, rounds_);
  for (int i = 0; i < 16; ++i) Store32(out + 4 * i, x[i] + state_[i]);
  // The counter wraps instead of failing: the stream goes on.
  if (++state_[12] == 0 && wide_counter_) ++state_[13];
}

void ChaChaStream::XOR(std::span<const std::byte> in, std::byte* out) {
  size_t i = 0, n = in.size();
  while (i < n) {
    // 64 means no leftover key stream, which is also the initial state. On a fresh stream, 100
    // bytes take one direct block and 36 bytes of ks_; the next call starts with the remaining 28.
    if (used_ == 64) {
      // Whole blocks straight through, without the leftover buffer.
      while (n - i >= 64) {
        std::byte blk[64];
        Block(blk);
        for (int k = 0; k < 64; ++k) out[i + k] = in[i + k] ^ blk[k];
        i += 64;
      }
      if (i == n) break;
      Block(ks_.data());
      used_ = 0;
    }
    out[i] = in[i] ^ ks_[used_++];
    ++i;
  }
}

std::array<std::byte, 32> HChaCha20(std::span<const std::byte, 32> key, std::span<const std::byte, 16> in) {
  std::array<uint32_t, 16> x{};
  InitState(x, key);
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32(in.data() + 4 * i);
  Permute(x, 20);
  std::array<std::byte, 32> out{};
  // The output is words 0 to 3 and 12 to 15, taken without adding the input back.
  for (int i = 0; i < 4; ++i) Store32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) Store32(out.data() + 16 + 4 * i, x[12 + i]);
  return out;
}

}  // namespace nimbra::aead
