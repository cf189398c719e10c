// LEA (KS X 3246; 128-, 192- and 256-bit keys) in GCM (NIST SP 800-38D,
// 12-byte nonce, 16-byte tag): ours, no Debian library has LEA. LEA is only
// additions, rotations and XORs, so constant time; GHASH is the bitwise
// multiplication with masks instead of branches (no tables): a rare method,
// kept small rather than fast.
#include <array>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/aead/aead.h"

namespace nimbra::aead {
namespace {

// The count is reduced first and zero is handled apart, because shifting a 32-bit value by 32 is
// undefined. The key schedule does pass such counts: i + j reaches 36 and rotates by 4.
uint32_t Rol32(uint32_t x, int n) { return n % 32 ? x << (n % 32) | x >> (32 - n % 32) : x; }
uint32_t Ror32(uint32_t x, int n) { return Rol32(x, 32 - n); }
uint32_t LoadLE(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void StoreLE(uint8_t* p, uint32_t x) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(x >> (8 * i));
}

// Only as many entries are used as the key has words: the first four, the first six or all eight.
constexpr uint32_t kDelta[8] = {0xc3efe9db, 0x44626b02, 0x79e27c8a, 0x78df30ec,
                                0x715ea49e, 0xc785da0a, 0xe04ef22a, 0xe5c40957};

class Lea {
 public:
  // n must be 16, 24 or 32, giving 24, 28 or 32 rounds. The words in t carry over from round to
  // round, so round keys can only be produced in order.
  explicit Lea(const uint8_t* key, size_t n) : rounds_(n == 16 ? 24 : n == 24 ? 28 : 32) {
    uint32_t t[8];
    const size_t words = n / 4;
    for (size_t i = 0; i < words; ++i) t[i] = LoadLE(key + 4 * i);
    constexpr int kShift[6] = {1, 3, 6, 11, 13, 17};
    for (int i = 0; i < rounds_; ++i) {
      auto& rk = rk_[i];
      if (words == 4) {
        const uint32_t d = kDelta[i % 4];
        for (int j = 0; j < 4; ++j) t[j] = Rol32(t[j] + Rol32(d, i + j), kShift[j]);
        // Four state words have to fill six places, so t[1] is used three times.
        rk = {t[0], t[1], t[2], t[1], t[3], t[1]};
      } else if (words == 6) {
        const uint32_t d = kDelta[i % 6];
        for (int j = 0; j < 6; ++j) t[j] = Rol32(t[j] + Rol32(d, i + j), kShift[j]);
        for (int j = 0; j < 6; ++j) rk[j] = t[j];
      } else {
        const uint32_t d = kDelta[i % 8];
        for (int j = 0; j < 6; ++j) {
          // Six of the eight words are updated per round, and the window slides on around the
          // ring: round 0 takes words 0 to 5, round 1 takes 6, 7, 0, 1, 2, 3.
          uint32_t& w = t[(6 * i + j) % 8];
          w = Rol32(w + Rol32(d, i + j), kShift[j]);
          rk[j] = w;
        }
      }
    }
    OPENSSL_cleanse(t, sizeof t);
  }
  ~Lea() { OPENSSL_cleanse(rk_.data(), sizeof rk_); }

  // The whole block is loaded before anything is stored, so in and out may be the same buffer.
  void Encrypt(const uint8_t* in, uint8_t* out) const {
    uint32_t x0 = LoadLE(in), x1 = LoadLE(in + 4), x2 = LoadLE(in + 8), x3 = LoadLE(in + 12);
    for (int i = 0; i < rounds_; ++i) {
      const auto& k = rk_[i];
      uint32_t t0 = Rol32((x0 ^ k[0]) + (x1 ^ k[1]), 9);
      uint32_t t1 = Ror32((x1 ^ k[2]) + (x2 ^ k[3]), 5);
      uint32_t t2 = Ror32((x2 ^ k[4]) + (x3 ^ k[5]), 3);
      // The old x0 moves to x3 before it is replaced; the three new words were computed beforehand
      // from the old ones.
      x3 = x0;
      x0 = t0;
      x1 = t1;
      x2 = t2;
    }
    StoreLE(out, x0);
    StoreLE(out + 4, x1);
    StoreLE(out + 8, x2);
    StoreLE(out + 12, x3);
  }

 private:
  int rounds_;
  // Sized for the longest case; a 16-byte key fills only the first 24 entries.
  std::array<std::array<uint32_t, 6>, 32> rk_{};
};

// AES blocks from OpenSSL, so that the tests can hold our GCM against
// OpenSSL's.
class AesBlock {
 public:
  // Has the same constructor and Encrypt shape as Lea, which is what lets Gcm take either one. The
  // object owns c_ and frees it, so it must not be copied.
  AesBlock(const uint8_t* key, size_t n) : c_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* ci = n == 16 ? EVP_aes_128_ecb() : n == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    EVP_EncryptInit_ex(c_, ci, nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(c_, 0);
  }
  ~AesBlock() { EVP_CIPHER_CTX_free(c_); }
  void Encrypt(const uint8_t* in, uint8_t* out) const {
    int l = 0;
    EVP_EncryptUpdate(c_, out, &l, in, 16);
  }

 private:
  EVP_CIPHER_CTX* c_;
};

// As in GCM, the top bit of hi is the coefficient of x^0.
struct U128 {
  uint64_t hi = 0, lo = 0;
};
U128 Load128(const uint8_t* p) {
  U128 r;
  for (int i = 0; i < 8; ++i) r.hi = r.hi << 8 | p[i];
  for (int i = 8; i < 16; ++i) r.lo = r.lo << 8 | p[i];
  return r;
}
void Store128(uint8_t* p, U128 v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v.hi >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) p[8 + i] = uint8_t(v.lo >> (56 - 8 * i));
}
// X·H in GCM's bit order, without branches on either.
U128 GfMul(U128 x, U128 v) {
  U128 z;
  for (int i = 0; i < 128; ++i) {
    // Turns the bit into a mask: 0 - 1 wraps to all ones and 0 stays 0, so v is either added or
    // not with the same instructions.
    uint64_t m = 0 - ((i < 64 ? x.hi >> (63 - i) : x.lo >> (127 - i)) & 1);
    z.hi ^= v.hi & m;
    z.lo ^= v.lo & m;
    // The bit about to be shifted out is captured first; it decides whether the reduction constant
    // is applied to hi two lines below.
    uint64_t r = 0 - (v.lo & 1);
    v.lo = v.lo >> 1 | v.hi << 63;
    v.hi = v.hi >> 1 ^ (0xE100000000000000ull & r);
  }
  return z;
}

class Ghash {
 public:
  explicit Ghash(U128 h) : h_(h) {}
  // A short last block is filled with zeros, so each call ends on a block boundary. Data,
  // ciphertext and lengths are therefore passed in separate calls, and the length block keeps the
  // padding unambiguous.
  void Update(const uint8_t* p, size_t n) {
    for (size_t off = 0; off < n; off += 16) {
      uint8_t blk[16] = {};
      std::memcpy(blk, p + off, std::min<size_t>(16, n - off));
      U128 x = Load128(blk);
      y_.hi ^= x.hi;
      y_.lo ^= x.lo;
      y_ = GfMul(y_, h_);
    }
  }
  U128 Sum() const { return y_; }

 private:
  U128 h_, y_;
};

// Block must be constructible from a key pointer and size and offer a const Encrypt for one
// 16-byte block.
template <class Block>
class Gcm final : public Aead {
 public:
  Gcm(Bytes key) : key_size_(key.size()), b_(reinterpret_cast<const uint8_t*>(key.data()), key.size()) {
    // The hash key is the encryption of the zero block, worked out once per key.
    uint8_t zero[16] = {}, h[16];
    b_.Encrypt(zero, h);
    h_ = Load128(h);
  }
  ~Gcm() override { OPENSSL_cleanse(&h_, sizeof h_); }
  size_t KeySize() const override { return key_size_; }
  size_t NonceSize() const override { return 12; }

  Result<> Seal(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    auto* o = reinterpret_cast<uint8_t*>(out);
    Ctr(nonce, reinterpret_cast<const uint8_t*>(in.data()), in.size(), o);
    // The tag is taken over the ciphertext just written to out, so encryption has to come first.
    // out needs room for 16 bytes more than in.
    Tag(nonce, ad, o, in.size(), o + in.size());
    return Ok();
  }

  Result<> Open(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    if (in.size() < 16) return Fail(ErrOpen);
    const size_t n = in.size() - 16;
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    uint8_t want[16];
    Tag(nonce, ad, p, n, want);
    // The ciphertext is checked before any decryption, so on a mismatch nothing is written to out.
    if (CRYPTO_memcmp(want, p + n, 16) != 0) return Fail(ErrOpen);
    Ctr(nonce, p, n, reinterpret_cast<uint8_t*>(out));
    return Ok();
  }

 private:
  // Counter blocks from J0 + 1; the last 32 bits count, wrapping.
  void Ctr(Bytes nonce, const uint8_t* in, size_t n, uint8_t* out) const {
    uint8_t ctr[16], ks[16];
    std::memcpy(ctr, nonce.data(), 12);
    // Counting starts at 2 because the block with counter 1 is J0, which Tag encrypts to mask the
    // hash.
    uint32_t c = 2;
    for (size_t off = 0; off < n; off += 16, ++c) {
      // The counter is big-endian in the last four bytes: 258 is stored as 0, 0, 1, 2.
      for (int i = 0; i < 4; ++i) ctr[12 + i] = uint8_t(c >> (24 - 8 * i));
      b_.Encrypt(ctr, ks);
      const size_t m = std::min<size_t>(16, n - off);
      for (size_t i = 0; i < m; ++i) out[off + i] = in[off + i] ^ ks[i];
    }
  }

  void Tag(Bytes nonce, Bytes ad, const uint8_t* ct, size_t n, uint8_t* tag) const {
    Ghash g(h_);
    g.Update(reinterpret_cast<const uint8_t*>(ad.data()), ad.size());
    g.Update(ct, n);
    uint8_t lens[16];
    // Both lengths are in bits: 13 bytes of data and 5 of ciphertext give 104 and 40.
    Store128(lens, U128{uint64_t(ad.size()) * 8, uint64_t(n) * 8});
    g.Update(lens, 16);
    uint8_t j0[16] = {}, e[16];
    std::memcpy(j0, nonce.data(), 12);
    j0[15] = 1;
    b_.Encrypt(j0, e);
    Store128(tag, g.Sum());
    for (int i = 0; i < 16; ++i) tag[i] ^= e[i];
  }

  size_t key_size_;
  Block b_;
  U128 h_;
};

// Rejects bad key sizes before either cipher is built, as their constructors take the length as
// given; what only names the cipher in the error text.
template <class Block>
Result<AeadPtr> MakeGcm(Bytes key, const char* what) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Fail(Error(ErrKeySize, fmt::format("{}: invalid key size {}", what, key.size())));
  return AeadPtr(std::make_unique<Gcm<Block>>(key));
}

}  // namespace

Result<AeadPtr> NewLEAGCM(Bytes key) { return MakeGcm<Lea>(key, "lea"); }
Result<AeadPtr> NewGCMOverAES(Bytes key) { return MakeGcm<AesBlock>(key, "crypto/aes"); }

// Encrypts one raw 16-byte block with no mode around it. The key length is not checked here and
// must be 16, 24 or 32; the round keys are wiped when the temporary dies.
void LEAEncryptBlock(Bytes key, const std::byte* in, std::byte* out) {
  Lea(reinterpret_cast<const uint8_t*>(key.data()), key.size())
      .Encrypt(reinterpret_cast<const uint8_t*>(in), reinterpret_cast<uint8_t*>(out));
}

}  // namespace nimbra::aead
