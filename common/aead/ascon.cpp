// Ascon-128 and Ascon-128a, version 1.2 (the CAESAR portfolio and NIST
// lightweight finalist form, big-endian, 16-byte key, nonce and tag); not
// the later Ascon-AEAD128 of NIST SP 800-232, whose byte order and IV differ.
// Ours: no library of ours has Ascon. Only 64-bit logic, so constant time.
#include <cstring>

#include <openssl/crypto.h>

#include "common/aead/aead.h"

namespace nimbra::aead {
namespace {

uint64_t Ror(uint64_t x, int n) { return x >> n | x << (64 - n); }
// Missing bytes read as zero: the two bytes AB CD give 0xABCD000000000000, and n = 0 gives 0.
uint64_t LoadBE(const uint8_t* p, size_t n) {  // n <= 8 bytes, left-aligned
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) x |= uint64_t(p[i]) << (56 - 8 * i);
  return x;
}
void StoreBE(uint8_t* p, uint64_t x, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(x >> (56 - 8 * i));
}

struct State {
  uint64_t x[5];
  // Runs the last `rounds` of the 12 rounds, not the first: 6 rounds start at r = 6, so a shorter
  // run uses the tail of the round constants.
  void Permute(int rounds) {
    for (int r = 12 - rounds; r < 12; ++r) {
      uint64_t* s = x;
      // The high nibble falls as the low one rises: r = 0 gives 0xf0, r = 6 gives 0x96, r = 11
      // gives 0x4b.
      s[2] ^= uint64_t(0xf0 - r * 0x10 + r);
      s[0] ^= s[4];
      s[4] ^= s[3];
      s[2] ^= s[1];
      uint64_t t[5];
      // All five products are taken before any word changes. Merging this loop with the next would
      // feed updated words into later products.
      for (int i = 0; i < 5; ++i) t[i] = ~s[i] & s[(i + 1) % 5];
      for (int i = 0; i < 5; ++i) s[i] ^= t[(i + 1) % 5];
      s[1] ^= s[0];
      s[0] ^= s[4];
      s[3] ^= s[2];
      s[2] = ~s[2];
      s[0] ^= Ror(s[0], 19) ^ Ror(s[0], 28);
      s[1] ^= Ror(s[1], 61) ^ Ror(s[1], 39);
      s[2] ^= Ror(s[2], 1) ^ Ror(s[2], 6);
      s[3] ^= Ror(s[3], 10) ^ Ror(s[3], 17);
      s[4] ^= Ror(s[4], 7) ^ Ror(s[4], 41);
    }
  }
};

// rate: 8 (Ascon-128, b = 6) or 16 (Ascon-128a, b = 8).
template <size_t Rate>
class Ascon final : public Aead {
  static constexpr int kB = Rate == 8 ? 6 : 8;
  static constexpr uint64_t kIV = Rate == 8 ? 0x80400c0600000000ull : 0x80800c0800000000ull;

 public:
  // Reads 16 bytes unconditionally; Make checks the size first.
  explicit Ascon(Bytes key) {
    auto* k = reinterpret_cast<const uint8_t*>(key.data());
    k0_ = LoadBE(k, 8);
    k1_ = LoadBE(k + 8, 8);
  }
  // A plain overwrite of a dying object may be optimized away, OPENSSL_cleanse is not.
  ~Ascon() override {
    OPENSSL_cleanse(&k0_, sizeof k0_);
    OPENSSL_cleanse(&k1_, sizeof k1_);
  }
  size_t KeySize() const override { return 16; }
  size_t NonceSize() const override { return 16; }

  // Writes in.size() + 16 bytes, the tag last. Each word is loaded before its place is written, so
  // out may equal in.
  Result<> Seal(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    State s = Start(nonce, ad);
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    auto* o = reinterpret_cast<uint8_t*>(out);
    const size_t n = in.size();
    size_t i = 0;
    // Takes whole blocks only and leaves 0 to Rate - 1 bytes for Last. With Rate 16 and 40 bytes,
    // two blocks pass here and 8 bytes remain.
    for (; i + Rate <= n; i += Rate) {
      for (size_t w = 0; w < Rate / 8; ++w) {
        s.x[w] ^= LoadBE(p + i + 8 * w, 8);
        StoreBE(o + i + 8 * w, s.x[w], 8);
      }
      s.Permute(kB);
    }
    Last(s, p + i, n - i, [&](size_t w, size_t off, size_t len) {
      s.x[w] ^= LoadBE(p + i + off, len);
      StoreBE(o + i + off, s.x[w], len);
    });
    Finish(s, o + n);
    return Ok();
  }

  // Plaintext reaches out before the tag is checked, so the caller may use it only after Ok.
  Result<> Open(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    if (in.size() < 16) return Fail(ErrOpen);
    const size_t n = in.size() - 16;
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    auto* o = reinterpret_cast<uint8_t*>(out);
    uint8_t got[16];
    std::memcpy(got, p + n, 16);
    State s = Start(nonce, ad);
    size_t i = 0;
    for (; i + Rate <= n; i += Rate) {
      for (size_t w = 0; w < Rate / 8; ++w) {
        uint64_t c = LoadBE(p + i + 8 * w, 8);
        StoreBE(o + i + 8 * w, s.x[w] ^ c, 8);
        // After Seal's XOR the state word equals the ciphertext, so storing c here keeps both
        // directions in step.
        s.x[w] = c;
      }
      s.Permute(kB);
    }
    Last(s, p + i, n - i, [&](size_t w, size_t off, size_t len) {
      uint64_t c = LoadBE(p + i + off, len);
      // Only the top len bytes of m are plaintext; the rest is raw state, which StoreBE leaves
      // out.
      uint64_t m = s.x[w] ^ c;
      StoreBE(o + i + off, m, len);
      // The state takes the ciphertext bytes, keeps its own behind them.
      uint64_t mask = len ? ~uint64_t(0) << (64 - 8 * len) : 0;
      // For len = 3 the mask is 0xFFFFFF0000000000: three bytes come from c, five stay.
      s.x[w] = c | (s.x[w] & ~mask);
    });
    uint8_t want[16];
    Finish(s, want);
    // Compares in a time that does not depend on where the tags differ.
    if (CRYPTO_memcmp(want, got, 16) != 0) {
      if (n) OPENSSL_cleanse(o, n);  // no unauthenticated plaintext is left behind
      return Fail(ErrOpen);
    }
    return Ok();
  }

 private:
  State Start(Bytes nonce, Bytes ad) const {
    const auto* nn = reinterpret_cast<const uint8_t*>(nonce.data());
    State s{{kIV, k0_, k1_, LoadBE(nn, 8), LoadBE(nn + 8, 8)}};
    s.Permute(12);
    s.x[3] ^= k0_;
    s.x[4] ^= k1_;
    // Empty associated data skips this phase altogether. Otherwise a padded block always ends it,
    // even after an exact multiple of Rate: 16 bytes at Rate 16 make one full block and one of
    // padding alone.
    if (!ad.empty()) {
      const auto* a = reinterpret_cast<const uint8_t*>(ad.data());
      size_t i = 0;
      for (; i + Rate <= ad.size(); i += Rate) {
        for (size_t w = 0; w < Rate / 8; ++w) s.x[w] ^= LoadBE(a + i + 8 * w, 8);
        s.Permute(kB);
      }
      Last(s, a + i, ad.size() - i, [&](size_t w, size_t off, size_t len) { s.x[w] ^= LoadBE(a + i + off, len); });
      s.Permute(kB);
    }
    // Separates associated data from message, so bytes moved from one to the other give a
    // different tag. It applies without associated data too.
    s.x[4] ^= 1;
    return s;
  }

  // The final partial block (len < Rate): each rate word takes its share
  // through f(word, offset, length), then the 0x80 padding byte.
  template <class F>
  static void Last(State& s, const uint8_t*, size_t len, F f) {
    // Exactly one word gets the padding. With Rate 16 and len = 11, word 0 takes 8 bytes, word 1
    // takes 3 and then 0x80 in its fourth byte. With len = 0, f is not called and the padding
    // opens word 0.
    for (size_t w = 0; w < Rate / 8; ++w) {
      size_t off = 8 * w, take = len > off ? std::min<size_t>(8, len - off) : 0;
      if (take) f(w, off, take);
      if (len >= off && len < off + 8) s.x[w] ^= uint64_t(0x80) << (56 - 8 * (len - off));
    }
  }

  // Last leaves its block unpermuted; the 12 rounds here follow it directly. The key goes in just
  // behind the rate: words 1 and 2 for Rate 8, words 2 and 3 for Rate 16.
  void Finish(State& s, uint8_t* tag) const {
    s.x[Rate / 8] ^= k0_;
    s.x[Rate / 8 + 1] ^= k1_;
    s.Permute(12);
    StoreBE(tag, s.x[3] ^ k0_, 8);
    StoreBE(tag + 8, s.x[4] ^ k1_, 8);
  }

  uint64_t k0_, k1_;
};

template <size_t Rate>
Result<AeadPtr> Make(Bytes key) {
  if (key.size() != 16) return Fail(Error(ErrKeySize, fmt::format("ascon: invalid key size {}", key.size())));
  return AeadPtr(std::make_unique<Ascon<Rate>>(key));
}

}  // namespace

Result<AeadPtr> NewAscon128(Bytes key) { return Make<8>(key); }
Result<AeadPtr> NewAscon128a(Bytes key) { return Make<16>(key); }

}  // namespace nimbra::aead
