// Deoxys-II-256-128 (CAESAR final portfolio, v1.43): 32-byte key, 15-byte
// nonce, 16-byte tag, on the tweakable block cipher Deoxys-BC-384, whose
// rounds are the AES round of aesround.h. Ours: no Debian library has it.
#include <array>
#include <cstring>

#include <openssl/crypto.h>

#include "common/aead/aead.h"
#include "common/aead/aesround.h"

namespace nimbra::aead {
namespace deoxys {
namespace {

constexpr int kRounds = 16;
using Blk = std::array<uint8_t, 16>;

// One constant for each of the 17 subkeys; entry 0 belongs to the key addition before the first
// round.
constexpr uint8_t kRcon[kRounds + 1] = {0x2f, 0x5e, 0xbc, 0x63, 0xc6, 0x97, 0x35, 0x6a, 0xd4,
                                        0xb3, 0x7d, 0xfa, 0xef, 0xc5, 0x91, 0x39, 0x72};

// The byte shuffle between subkeys, needing a second array because later positions read bytes that
// an in-place pass would have overwritten: o[7] takes t[0].
void H(Blk& t) {
  static constexpr int kPerm[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};
  Blk o;
  for (int i = 0; i < 16; ++i) o[i] = t[kPerm[i]];
  t = o;
}

// These values fill the top nibble of the tweak and keep the uses of the cipher apart: a final
// data block gets 0x60, a final message block 0x40. All stay below 0x8, since key-stream tweaks
// have the top bit set.
enum Prefix : uint8_t { kMsgBlock = 0x0, kTag = 0x1, kAdBlock = 0x2, kMsgFinal = 0x4, kAdFinal = 0x6 };

class DeoxysII final : public Aead {
 public:
  // Expects 32 key bytes, which the factory checks. The part of the schedule that depends only on
  // the key is worked out once here; the tweak is mixed in by Encrypt for each block.
  explicit DeoxysII(Bytes key) {
    Blk tk2, tk3;
    std::memcpy(tk2.data(), key.data() + 16, 16);
    std::memcpy(tk3.data(), key.data(), 16);
    for (int i = 0; i <= kRounds; ++i) {
      if (i) {
        // A one-bit left shift whose new low bit is bit 7 XOR bit 5: 0x80 becomes 0x01 and 0x20
        // becomes 0x41.
        for (auto& x : tk2) x = uint8_t(x << 1 | (((x >> 7) ^ (x >> 5)) & 1));
        H(tk2);
        // The right-shifting counterpart, whose new top bit is bit 0 XOR bit 6: 0x01 becomes 0x80
        // and 0x40 becomes 0xA0.
        for (auto& x : tk3) x = uint8_t(x >> 1 | ((x ^ x >> 6) & 1) << 7);
        H(tk3);
      }
      auto& k = keys_[i];
      for (int j = 0; j < 16; ++j) k[j] = tk2[j] ^ tk3[j];
      for (int j = 0; j < 4; ++j) {
        k[j] ^= uint8_t(1 << j);
        k[4 + j] ^= kRcon[i];
      }
    }
    OPENSSL_cleanse(tk2.data(), 16);
    OPENSSL_cleanse(tk3.data(), 16);
  }
  ~DeoxysII() override { OPENSSL_cleanse(keys_.data(), sizeof keys_); }
  size_t KeySize() const override { return 32; }
  size_t NonceSize() const override { return 15; }

  Result<> Seal(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    // The tag comes first because it seeds the key stream. It also reads the plaintext before
    // anything is written, so out may start at the same address as in.
    Blk tag = Tag(nonce, ad, p, in.size());
    auto* o = reinterpret_cast<uint8_t*>(out);
    Crypt(nonce, tag, p, in.size(), o);
    std::memcpy(o + in.size(), tag.data(), 16);
    return Ok();
  }

  Result<> Open(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    if (in.size() < 16) return Fail(ErrOpen);
    const size_t n = in.size() - 16;
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    Blk got;
    std::memcpy(got.data(), p + n, 16);
    auto* o = reinterpret_cast<uint8_t*>(out);
    // The tag covers the plaintext, so decryption has to come before the check, using the received
    // tag as the seed.
    Crypt(nonce, got, p, n, o);
    Blk want = Tag(nonce, ad, o, n);
    if (CRYPTO_memcmp(want.data(), got.data(), 16) != 0) {
      if (n) OPENSSL_cleanse(o, n);  // no unauthenticated plaintext is left behind
      return Fail(ErrOpen);
    }
    return Ok();
  }

 private:
  // tk1 is taken by value because it is shuffled before each round. Unlike the key halves it goes
  // through no bit shift, only H.
  Blk Encrypt(Blk tk1, const Blk& in) const {
    Blk s;
    for (int j = 0; j < 16; ++j) s[j] = in[j] ^ keys_[0][j] ^ tk1[j];
    for (int i = 1; i <= kRounds; ++i) {
      H(tk1);
      Blk k;
      for (int j = 0; j < 16; ++j) k[j] = keys_[i][j] ^ tk1[j];
      AesRound(s.data(), k.data(), s.data());
    }
    return s;
  }

  static Blk BlockTweak(Prefix prefix, uint64_t block) {
    Blk t{};
    t[0] = uint8_t(prefix << 4);
    // The block number is big-endian in bytes 8 to 15: block 258 sets byte 14 to 1 and byte 15 to
    // 2.
    for (int i = 0; i < 8; ++i) t[8 + i] ^= uint8_t(block >> (56 - 8 * i));
    return t;
  }

  // Each full block, then the last one padded with 10*, under its own tweak.
  void Absorb(Blk& auth, const uint8_t* p, size_t n, Prefix full, Prefix last) const {
    uint64_t i = 0;
    Blk b;
    for (; n >= 16; ++i, p += 16, n -= 16) {
      std::memcpy(b.data(), p, 16);
      Xor(auth, Encrypt(BlockTweak(full, i), b));
    }
    // An input that ends on a block boundary gets no padding block, and an empty one leaves auth
    // unchanged. Twenty bytes give full block 0, then four bytes and 0x80 under index 1 with the
    // final prefix.
    if (n) {
      b.fill(0);
      std::memcpy(b.data(), p, n);
      b[n] = 0x80;
      Xor(auth, Encrypt(BlockTweak(last, i), b));
    }
  }

  Blk Tag(Bytes nonce, Bytes ad, const uint8_t* msg, size_t n) const {
    Blk auth{};
    Absorb(auth, reinterpret_cast<const uint8_t*>(ad.data()), ad.size(), kAdBlock, kAdFinal);
    Absorb(auth, msg, n, kMsgBlock, kMsgFinal);
    Blk t;
    t[0] = uint8_t(kTag << 4);
    std::memcpy(t.data() + 1, nonce.data(), 15);
    // The sum is encrypted under a tweak of 0x10 and the 15 nonce bytes, which binds the nonce to
    // the tag.
    return Encrypt(t, auth);
  }

  // The key stream E(tweak = tag | 0x80.. XOR block number, 0x00 || nonce).
  void Crypt(Bytes nonce, const Blk& tag, const uint8_t* in, size_t n, uint8_t* out) const {
    Blk nb;
    nb[0] = 0;
    std::memcpy(nb.data() + 1, nonce.data(), 15);
    for (uint64_t j = 0, off = 0; off < n; ++j, off += 16) {
      Blk t = tag;
      // The forced top bit separates these tweaks from the ones used for authentication. The block
      // number is then XORed into the tag's last eight bytes, without addition or carry.
      t[0] |= 0x80;
      for (int i = 0; i < 8; ++i) t[8 + i] ^= uint8_t(j >> (56 - 8 * i));
      Blk ks = Encrypt(t, nb);
      const size_t m = std::min<size_t>(16, n - off);
      for (size_t i = 0; i < m; ++i) out[off + i] = in[off + i] ^ ks[i];
    }
  }

  static void Xor(Blk& a, const Blk& b) {
    for (int i = 0; i < 16; ++i) a[i] ^= b[i];
  }

  std::array<Blk, kRounds + 1> keys_;  // TK2 ^ TK3 ^ the round constant, per round
};

}  // namespace
}  // namespace deoxys

Result<AeadPtr> NewDeoxysII256(Bytes key) {
  if (key.size() != 32) return Fail(Error(ErrKeySize, fmt::format("deoxysii: invalid key size {}", key.size())));
  return AeadPtr(std::make_unique<deoxys::DeoxysII>(key));
}

}  // namespace nimbra::aead
