// AEZ v5 (Hoang, Krovetz, Rogaway): a wide-block cipher made an AEAD by
// enciphering the message with tau zero bytes appended, so that a change
// anywhere in the ciphertext scrambles all of it, zeros included. Messages
// of 1 to 31 enciphered bytes take AEZ-tiny (a Feistel network), longer ones
// AEZ-core; an empty message's tag is AEZ-prf of the hash. Every round is an
// AES round with MixColumns (AES4 and AES10 as AEZ defines them): the CPU's
// instruction, constant time, or else the portable round of aesround.h.
// Ours: no Debian library has it.
//
// The key is the 384-bit extracted key itself; AEZ's Extract of other key
// lengths (BLAKE2b-384) is not built, since the method derives 48 bytes.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <openssl/crypto.h>

#include "common/aead/aead.h"
#include "common/aead/aesround.h"

namespace nimbra::aead {
namespace {

using Blk = std::array<uint8_t, 16>;
constexpr size_t kTag = 16;

inline void Xor(uint8_t* d, const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < 16; ++i) d[i] = a[i] ^ b[i];
}
inline Blk operator^(const Blk& a, const Blk& b) {
  Blk r;
  Xor(r.data(), a.data(), b.data());
  return r;
}
inline Blk& operator^=(Blk& a, const Blk& b) {
  Xor(a.data(), a.data(), b.data());
  return a;
}

// Doubling in GF(2^128), big-endian, without a branch on the secret.
void Double(Blk& p) {
  const uint8_t carry = uint8_t(0 - (p[0] >> 7));
  for (int i = 0; i < 15; ++i) p[i] = uint8_t(p[i] << 1 | p[i + 1] >> 7);
  p[15] = uint8_t(p[15] << 1) ^ (carry & 0x87);
}

Blk Times(unsigned x, Blk t) {
  Blk r{};
  for (; x; x >>= 1, Double(t))
    if (x & 1) r ^= t;
  return r;
}

// The 10* padding of a partial block.
Blk Pad(const uint8_t* p, size_t n) {
  Blk b{};
  if (n) std::memcpy(b.data(), p, n);
  b[n] = 0x80;
  return b;
}

// AES4 (the block XOR the offset, four rounds keyed J, I, L, 0) and AES10
// (ten rounds keyed I, J, L, I, J, L, I, J, L, I), keys being I, J, L in a
// row: the CPU's AES instruction when it has one, with the state kept in a
// register; else the portable round of aesround.h.
struct Rounds {
  void (*aes4)(const uint8_t* keys, const uint8_t* off, const uint8_t* in, uint8_t* out);
  void (*aes10)(const uint8_t* keys, const uint8_t* off, const uint8_t* in, uint8_t* out);
};

void Aes4Rounds(const uint8_t* k, const uint8_t* off, const uint8_t* in, uint8_t* out) {
  static constexpr uint8_t kZero[16] = {};
  uint8_t s[16];
  Xor(s, in, off);
  AesRoundPortable(s, k + 16, s);
  AesRoundPortable(s, k, s);
  AesRoundPortable(s, k + 32, s);
  AesRoundPortable(s, kZero, out);
}
void Aes10Rounds(const uint8_t* k, const uint8_t* off, const uint8_t* in, uint8_t* out) {
  uint8_t s[16];
  Xor(s, in, off);
  for (int r = 0; r < 9; ++r) AesRoundPortable(s, k + 16 * (r % 3), s);
  AesRoundPortable(s, k, out);
}

#if defined(__x86_64__)
__attribute__((target("aes,sse2"))) void Aes4Ni(const uint8_t* k, const uint8_t* off, const uint8_t* in,
                                                uint8_t* out) {
  auto ld = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  __m128i s = _mm_xor_si128(ld(in), ld(off));
  s = _mm_aesenc_si128(s, ld(k + 16));
  s = _mm_aesenc_si128(s, ld(k));
  s = _mm_aesenc_si128(s, ld(k + 32));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_aesenc_si128(s, _mm_setzero_si128()));
}
__attribute__((target("aes,sse2"))) void Aes10Ni(const uint8_t* k, const uint8_t* off, const uint8_t* in,
                                                 uint8_t* out) {
  auto ld = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  const __m128i i = ld(k), j = ld(k + 16), l = ld(k + 32);
  __m128i s = _mm_xor_si128(ld(in), ld(off));
  for (int r = 0; r < 3; ++r) s = _mm_aesenc_si128(_mm_aesenc_si128(_mm_aesenc_si128(s, i), j), l);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_aesenc_si128(s, i));
}
constexpr Rounds kPortable{Aes4Rounds, Aes10Rounds};
Rounds PickRounds() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("aes")) return {Aes4Ni, Aes10Ni};
  return kPortable;
}
#else
constexpr Rounds kPortable{Aes4Rounds, Aes10Rounds};
Rounds PickRounds() { return kPortable; }
#endif
const Rounds kRounds = PickRounds();

class Aez {
 public:
  explicit Aez(const uint8_t* k, const Rounds& rounds = kRounds) : r_(rounds) {
    std::memcpy(keys_.data(), k, 48);
    I_[0] = keys_[0];
    J_[0] = keys_[1];
    L_[1] = keys_[2];
    I_[1] = Times(2, I_[0]);
    J_[1] = Times(2, J_[0]);
    J_[2] = Times(2, J_[1]);
    for (unsigned i = 2; i < 8; ++i) L_[i] = Times(i, L_[1]);
    J3_ = J_[0] ^ J_[1];
  }
  ~Aez() {
    OPENSSL_cleanse(keys_.data(), sizeof keys_);
    OPENSSL_cleanse(I_, sizeof I_);
    OPENSSL_cleanse(J_, sizeof J_);
    OPENSSL_cleanse(L_, sizeof L_);
    OPENSSL_cleanse(J3_.data(), sizeof J3_);
  }

  // AEZ-hash of (tau, nonce, ad...), the tweak every other step takes.
  Blk Hash(Bytes nonce, std::span<const Bytes> ad, size_t tau) const {
    Blk b{}, sum;
    const uint32_t bits = uint32_t(tau * 8);
    for (int i = 0; i < 4; ++i) b[12 + i] = uint8_t(bits >> (24 - 8 * i));
    Aes4(J3_ ^ I_[1] ^ L_[1], b.data(), sum.data());
    Absorb(sum, J_[2], nonce);
    for (size_t k = 0; k < ad.size(); ++k) Absorb(sum, Times(unsigned(5 + k), J_[0]), ad[k]);
    return sum;
  }

  // AEZ-prf: n bytes of E(-1,3) over delta XOR a block counter.
  void Prf(const Blk& delta, uint8_t* out, size_t n) const {
    Blk ctr{}, b;
    for (size_t off = 0; off < n; off += 16) {
      b = delta ^ ctr;
      Aes10(L_[3], b.data(), b.data());
      std::memcpy(out + off, b.data(), std::min<size_t>(16, n - off));
      for (int i = 15; i >= 0 && ++ctr[i] == 0; --i) {
      }
    }
  }

  // n enciphered bytes (decipher when d is 1); in and out may alias.
  // AEZ-core keeps its last 32 bytes apart (tail) so that a tag need not
  // sit beside its message: head is the n - 32 bytes before them.
  void Tiny(const Blk& delta, const uint8_t* in, size_t n, int d, uint8_t* out) const;
  void Core(const Blk& delta, const uint8_t* inHead, const uint8_t* inTail, size_t n, int d, uint8_t* outHead,
            uint8_t* outTail) const;
  void Encipher(const Blk& delta, const uint8_t* in, size_t n, int d, uint8_t* out) const {
    if (n < 32)
      Tiny(delta, in, n, d, out);
    else
      Core(delta, in, in + n - 32, n, d, out, out + n - 32);
  }

 private:
  void Aes4(const Blk& off, const uint8_t* in, uint8_t* out) const { r_.aes4(keys_[0].data(), off.data(), in, out); }
  void Aes10(const Blk& off, const uint8_t* in, uint8_t* out) const { r_.aes10(keys_[0].data(), off.data(), in, out); }

  void Absorb(Blk& sum, const Blk& j, Bytes str) const {
    const auto* p = reinterpret_cast<const uint8_t*>(str.data());
    size_t n = str.size();
    Blk i = I_[1], b;
    for (size_t x = 1; n >= 16; ++x, p += 16, n -= 16) {
      Aes4(j ^ i ^ L_[x % 8], p, b.data());
      sum ^= b;
      if (x % 8 == 0) Double(i);
    }
    if (n || str.empty()) {
      b = Pad(p, n);
      Aes4(j ^ I_[0], b.data(), b.data());
      sum ^= b;
    }
  }

  const Rounds& r_;
  std::array<Blk, 3> keys_;  // I, J, L: the round keys
  Blk I_[2];   // I, 2I
  Blk J_[3];   // J, 2J, 4J
  Blk L_[8]{};  // 0L .. 7L
  Blk J3_;     // 3J
};

void Aez::Tiny(const Blk& delta, const uint8_t* in, size_t n, int d, uint8_t* out) const {
  int rounds = 10, li = 7;
  if (n == 1) {
    rounds = 24;
  } else if (n == 2) {
    rounds = 16;
  } else if (n >= 16) {
    rounds = 8;
    li = 6;
  }
  const Blk off = I_[1] ^ L_[li], off3 = I_[1] ^ L_[3];
  const size_t half = (n + 1) / 2, lo = n / 2;
  Blk l{}, r{}, b, t;
  std::memcpy(l.data(), in, half);
  std::memcpy(r.data(), in + lo, half);
  uint8_t mask = 0x00, pad = 0x80;
  if (n & 1) {  // the halves meet inside a byte: R starts at its low nibble
    for (size_t k = 0; k < lo; ++k) r[k] = uint8_t(r[k] << 4 | r[k + 1] >> 4);
    r[lo] = uint8_t(r[lo] << 4);
    mask = 0xf0;
    pad = 0x08;
  }
  // Under 16 bytes the first bit is masked once more, by the whole block.
  auto first_bit = [&](const uint8_t* p) {
    b.fill(0);
    std::memcpy(b.data(), p, n);
    b[0] |= 0x80;
    b ^= delta;
    Aes4(off3, b.data(), t.data());
    return uint8_t(t[0] & 0x80);
  };
  int j = 0, step = 1;
  if (d) {
    if (n < 16) l[0] ^= first_bit(in);
    j = rounds - 1;
    step = -1;
  }
  auto half_round = [&](const Blk& from, Blk& to, int tweak) {
    b.fill(0);
    std::memcpy(b.data(), from.data(), half);
    b[lo] = uint8_t((b[lo] & mask) | pad);
    b ^= delta;
    b[15] ^= uint8_t(tweak);
    Aes4(off, b.data(), t.data());
    to ^= t;
  };
  for (int k = 0; k < rounds / 2; ++k, j += 2 * step) {
    half_round(r, l, j);
    half_round(l, r, j + step);
  }
  uint8_t o[32] = {};
  std::memcpy(o, r.data(), lo);
  std::memcpy(o + lo, l.data(), half);
  if (n & 1) {
    for (size_t k = n - 1; k > lo; --k) o[k] = uint8_t(o[k] >> 4 | o[k - 1] << 4);
    o[lo] = uint8_t(l[0] >> 4 | (r[lo] & 0xf0));
  }
  if (n < 16 && !d) o[0] ^= first_bit(o);
  std::memcpy(out, o, n);
  OPENSSL_cleanse(o, sizeof o);
  OPENSSL_cleanse(l.data(), 16);
  OPENSSL_cleanse(r.data(), 16);
}

void Aez::Core(const Blk& delta, const uint8_t* in, const uint8_t* inTail, size_t n, int d, uint8_t* out,
               uint8_t* outTail) const {
  const size_t frag = n % 32, pairs = (n - frag - 32) / 32;
  Blk x{}, y{}, s, t;
  const Blk off0 = I_[0], offL4 = I_[1] ^ L_[4], offL5 = I_[1] ^ L_[5];

  // Pass 1: each pair (M, M') to (W, X') with X the sum of the X'.
  Blk i = I_[1];
  for (size_t p = 1; p <= pairs; ++p) {
    const uint8_t* m = in + 32 * (p - 1);
    uint8_t* w = out + 32 * (p - 1);
    const Blk offJ = J_[0] ^ i ^ L_[p % 8];
    Aes4(offJ, m + 16, t.data());
    Xor(w, m, t.data());
    Aes4(off0, w, t.data());
    Xor(w + 16, m + 16, t.data());
    Xor(x.data(), x.data(), w + 16);
    if (p % 8 == 0) Double(i);
  }
  const uint8_t* fin = in + 32 * pairs;
  if (frag >= 16) {
    Aes4(offL4, fin, t.data());
    x ^= t;
    t = Pad(fin + 16, frag - 16);
    Aes4(offL5, t.data(), t.data());
    x ^= t;
  } else if (frag) {
    t = Pad(fin, frag);
    Aes4(offL4, t.data(), t.data());
    x ^= t;
  }

  // The middle: S from the last two blocks, X and the tweak.
  const Blk offA = I_[1] ^ L_[(1 + d) % 8], offB = I_[1] ^ L_[(2 - d) % 8];
  Aes4(offA, inTail + 16, t.data());
  for (int k = 0; k < 16; ++k) outTail[k] = x[k] ^ inTail[k] ^ delta[k] ^ t[k];
  Aes10(L_[(1 + d) % 8], outTail, t.data());
  Xor(outTail + 16, inTail + 16, t.data());
  Xor(s.data(), outTail, outTail + 16);

  // Pass 2: each pair from (W, X') with S, Y the sum of the first halves.
  i = I_[1];
  for (size_t p = 1; p <= pairs; ++p) {
    uint8_t* w = out + 32 * (p - 1);
    const Blk offJ = J_[0] ^ i ^ L_[p % 8];
    Aes4(J_[1] ^ i ^ L_[p % 8], s.data(), t.data());
    Xor(w, w, t.data());
    Xor(w + 16, w + 16, t.data());
    Xor(y.data(), y.data(), w);
    Aes4(off0, w + 16, t.data());
    Xor(w, w, t.data());
    Aes4(offJ, w, t.data());
    Xor(w + 16, w + 16, t.data());
    for (int k = 0; k < 16; ++k) std::swap(w[k], w[16 + k]);
    if (p % 8 == 0) Double(i);
  }
  uint8_t* fout = out + 32 * pairs;
  auto last = [&](const Blk& key, const Blk& off, const uint8_t* from, uint8_t* to, size_t m) {
    Aes10(key, s.data(), t.data());
    for (size_t k = 0; k < m; ++k) t[k] ^= from[k];
    std::memcpy(to, t.data(), m);
    std::fill(t.begin() + m, t.end(), uint8_t{0});
    if (m < 16) t[m] = 0x80;
    Aes4(off, t.data(), t.data());
    y ^= t;
  };
  if (frag >= 16) {
    last(L_[4], offL4, fin, fout, 16);
    last(L_[5], offL5, fin + 16, fout + 16, frag - 16);
  } else if (frag) {
    last(L_[4], offL4, fin, fout, frag);
  }

  Aes10(L_[(2 - d) % 8], outTail + 16, t.data());
  Xor(outTail, outTail, t.data());
  Aes4(offB, outTail, t.data());
  for (int k = 0; k < 16; ++k) outTail[16 + k] ^= t[k] ^ delta[k] ^ y[k];
  for (int k = 0; k < 16; ++k) std::swap(outTail[k], outTail[16 + k]);
  OPENSSL_cleanse(t.data(), 16);
  OPENSSL_cleanse(s.data(), 16);
}

std::span<const Bytes> OneOrNone(const Bytes& ad) { return ad.empty() ? std::span<const Bytes>() : std::span(&ad, 1); }

// The method's AEAD: a 16-byte tag, the associated data one string when
// given (none when empty, as Shadowsocks has it).
class Aez384 final : public Aead {
 public:
  explicit Aez384(Bytes key) : aez_(reinterpret_cast<const uint8_t*>(key.data())) {}
  size_t KeySize() const override { return 48; }
  size_t NonceSize() const override { return 12; }

  Result<> Seal(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    const Blk delta = aez_.Hash(nonce, OneOrNone(ad), kTag);
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    auto* o = reinterpret_cast<uint8_t*>(out);
    const size_t n = in.size();
    uint8_t b[32] = {};
    if (n == 0) {
      aez_.Prf(delta, o, kTag);
    } else if (n + kTag < 32) {
      std::memcpy(b, p, n);
      aez_.Tiny(delta, b, n + kTag, 0, o);
    } else {
      std::memcpy(b, p + n - 16, 16);  // the last block and the zeros, read before out overwrites them
      aez_.Core(delta, p, b, n + kTag, 0, o, o + n - 16);
    }
    OPENSSL_cleanse(b, sizeof b);
    return Ok();
  }

  Result<> Open(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    if (in.size() < kTag) return Fail(ErrOpen);
    const Blk delta = aez_.Hash(nonce, OneOrNone(ad), kTag);
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    auto* o = reinterpret_cast<uint8_t*>(out);
    const size_t n = in.size() - kTag;
    uint8_t b[32];
    bool ok;
    if (n == 0) {
      aez_.Prf(delta, b, kTag);
      ok = CRYPTO_memcmp(b, p, kTag) == 0;
    } else if (in.size() < 32) {
      aez_.Tiny(delta, p, in.size(), 1, b);
      ok = Zeros(b + n);
      if (ok) std::memcpy(o, b, n);
    } else {
      aez_.Core(delta, p, p + n - 16, in.size(), 1, o, b);
      ok = Zeros(b + 16);
      if (ok)
        std::memcpy(o + n - 16, b, 16);
      else
        OPENSSL_cleanse(o, n);  // no unauthenticated plaintext is left behind
    }
    OPENSSL_cleanse(b, sizeof b);
    if (!ok) return Fail(ErrOpen);
    return Ok();
  }

 private:
  static bool Zeros(const uint8_t* p) {
    uint8_t acc = 0;
    for (size_t i = 0; i < kTag; ++i) acc |= p[i];
    return acc == 0;
  }
  Aez aez_;
};

Result<> CheckKey(Bytes key) {
  if (key.size() != 48) return Fail(Error(ErrKeySize, fmt::format("aez: invalid key size {}", key.size())));
  return Ok();
}

}  // namespace

Result<AeadPtr> NewAEZ384(Bytes key) {
  NIMBRA_TRY_VOID(CheckKey(key));
  return AeadPtr(std::make_unique<Aez384>(key));
}

Result<std::vector<std::byte>> AEZEncrypt(Bytes key, Bytes nonce, std::span<const Bytes> ad, size_t tau, Bytes in,
                                          bool portable) {
  NIMBRA_TRY_VOID(CheckKey(key));
  const Aez aez(reinterpret_cast<const uint8_t*>(key.data()), portable ? kPortable : kRounds);
  const Blk delta = aez.Hash(nonce, ad, tau);
  std::vector<std::byte> x(in.size() + tau);
  auto* o = reinterpret_cast<uint8_t*>(x.data());
  if (in.empty()) {
    aez.Prf(delta, o, tau);
  } else {
    std::memcpy(o, in.data(), in.size());
    aez.Encipher(delta, o, x.size(), 0, o);
  }
  return x;
}

Result<std::vector<std::byte>> AEZDecrypt(Bytes key, Bytes nonce, std::span<const Bytes> ad, size_t tau, Bytes in,
                                          bool portable) {
  NIMBRA_TRY_VOID(CheckKey(key));
  if (in.size() < tau) return Fail(ErrOpen);
  const Aez aez(reinterpret_cast<const uint8_t*>(key.data()), portable ? kPortable : kRounds);
  const Blk delta = aez.Hash(nonce, ad, tau);
  std::vector<std::byte> x(in.size());
  auto* o = reinterpret_cast<uint8_t*>(x.data());
  if (in.size() == tau) {
    aez.Prf(delta, o, tau);
    if (tau && CRYPTO_memcmp(o, in.data(), tau) != 0) return Fail(ErrOpen);
    return std::vector<std::byte>();
  }
  aez.Encipher(delta, reinterpret_cast<const uint8_t*>(in.data()), in.size(), 1, o);
  if (std::any_of(x.end() - long(tau), x.end(), [](std::byte b) { return b != std::byte{0}; })) return Fail(ErrOpen);
  x.resize(in.size() - tau);
  return x;
}

}  // namespace nimbra::aead
