// Rabbit (RFC 4503: 16-byte key, 8-byte IV) with Poly1305 in the RFC 8439
// AEAD construction: the first 32 key-stream bytes of the nonce's stream
// key Poly1305, the stream from byte 32 on encrypts, and the tag covers the
// padded data and both lengths. Nonce 8 bytes (the IV), tag 16. Ours: no
// Debian library has Rabbit. Only 32-bit arithmetic, so constant time.
#include <array>
#include <cstring>

#include <openssl/crypto.h>

#include "common/aead/aead.h"
#include "common/aead/chacha.h"

namespace nimbra::aead {
namespace rabbit {
namespace {

// n must lie between 1 and 31, as a shift by 32 is undefined; the callers use 8 and 16.
uint32_t Rotl(uint32_t x, int n) { return x << n | x >> (32 - n); }
uint32_t LoadLE(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// x is the mixed state, c the counters that drive it. carry belongs to the state too: what leaves
// counter 7 enters counter 0 on the next step.
struct RabbitState {
  std::array<uint32_t, 8> x{}, c{};
  uint32_t carry = 0;

  void Next() {
    static constexpr uint32_t kA[8] = {0x4D34D34D, 0xD34D34D3, 0x34D34D34, 0x4D34D34D,
                                       0xD34D34D3, 0x34D34D34, 0x4D34D34D, 0xD34D34D3};
    for (int i = 0; i < 8; ++i) {
      // Adding in 64 bits keeps the overflow: 0xFFFFFFFF + 0x4D34D34D leaves 0x4D34D34C with a
      // carry of 1.
      uint64_t t = uint64_t(c[i]) + kA[i] + carry;
      c[i] = uint32_t(t);
      carry = uint32_t(t >> 32);
    }
    uint32_t g[8];
    for (int i = 0; i < 8; ++i) {
      // The sum is cut to 32 bits before it is squared in 64, and the two halves of the square are
      // XORed: 0x10000 squares to 2^32 and gives 1.
      uint64_t u = uint32_t(x[i] + c[i]);
      uint64_t sq = u * u;
      g[i] = uint32_t(sq) ^ uint32_t(sq >> 32);
    }
    // The new words come from g alone, so they can be written in any order. Even words rotate both
    // neighbours by 16, odd ones rotate the nearer by 8 and add the other unrotated.
    x[0] = g[0] + Rotl(g[7], 16) + Rotl(g[6], 16);
    x[1] = g[1] + Rotl(g[0], 8) + g[7];
    x[2] = g[2] + Rotl(g[1], 16) + Rotl(g[0], 16);
    x[3] = g[3] + Rotl(g[2], 8) + g[1];
    x[4] = g[4] + Rotl(g[3], 16) + Rotl(g[2], 16);
    x[5] = g[5] + Rotl(g[4], 8) + g[3];
    x[6] = g[6] + Rotl(g[5], 16) + Rotl(g[4], 16);
    x[7] = g[7] + Rotl(g[6], 8) + g[5];
  }

  void Block(uint8_t out[16]) {
    // The state advances before output is taken, so the block right after setup already comes from
    // a new state.
    Next();
    const uint32_t s[4] = {x[0] ^ x[5] >> 16 ^ x[3] << 16, x[2] ^ x[7] >> 16 ^ x[5] << 16,
                           x[4] ^ x[1] >> 16 ^ x[7] << 16, x[6] ^ x[3] >> 16 ^ x[1] << 16};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(s[i] >> (8 * j));
  }
};

// The key stream of one key and IV (empty IV: the key alone, as the RFC's
// first vectors have it).
class RabbitStream {
 public:
  RabbitStream(const uint8_t* key, const uint8_t* iv) {
    const uint32_t k0 = LoadLE(key), k1 = LoadLE(key + 4), k2 = LoadLE(key + 8), k3 = LoadLE(key + 12);
    auto& x = s_.x;
    auto& c = s_.c;
    // Each key word appears whole in an even state word, and halves of two words are joined in the
    // odd ones; the counters take the same material in another arrangement.
    x = {k0, k3 << 16 | k2 >> 16, k1, k0 << 16 | k3 >> 16, k2, k1 << 16 | k0 >> 16, k3, k2 << 16 | k1 >> 16};
    c = {Rotl(k2, 16), (k0 & 0xFFFF0000) | (k1 & 0xFFFF), Rotl(k3, 16), (k1 & 0xFFFF0000) | (k2 & 0xFFFF),
         Rotl(k0, 16), (k2 & 0xFFFF0000) | (k3 & 0xFFFF), Rotl(k1, 16), (k3 & 0xFFFF0000) | (k0 & 0xFFFF)};
    for (int i = 0; i < 4; ++i) s_.Next();
    // After four mixing steps the state is folded back into the counters, so that they no longer
    // follow from the key by simple rearrangement.
    for (int i = 0; i < 8; ++i) c[i] ^= x[(i + 4) & 7];
    if (iv) {
      const uint32_t i0 = LoadLE(iv), i2 = LoadLE(iv + 4);
      // The two extra words join the high halves and the low halves of the IV words: 0x11112222
      // and 0x33334444 give 0x33331111 and 0x44442222.
      const uint32_t i1 = i0 >> 16 | (i2 & 0xFFFF0000), i3 = i2 << 16 | (i0 & 0x0000FFFF);
      const uint32_t ivw[4] = {i0, i1, i2, i3};
      // Four words cover eight counters, so each goes into counters i and i + 4. Four more steps
      // then spread the IV through the state.
      for (int i = 0; i < 8; ++i) c[i] ^= ivw[i % 4];
      for (int i = 0; i < 4; ++i) s_.Next();
    }
  }
  ~RabbitStream() {
    OPENSSL_cleanse(&s_, sizeof s_);
    OPENSSL_cleanse(ks_, sizeof ks_);
  }

  // The position within the block survives between calls, so splitting the input does not change
  // the stream: after 5 bytes, the next call uses the remaining 11 first. The AEAD methods rely on
  // this.
  void XOR(const uint8_t* in, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) {
      if (used_ == 16) {
        s_.Block(ks_);
        used_ = 0;
      }
      out[i] = in[i] ^ ks_[used_++];
    }
  }

 private:
  RabbitState s_;
  uint8_t ks_[16] = {};
  // Starts at 16, meaning no bytes left, so the first use generates a block.
  size_t used_ = 16;
};

class RabbitPoly1305 final : public Aead {
 public:
  explicit RabbitPoly1305(Bytes key) { std::memcpy(key_, key.data(), 16); }
  ~RabbitPoly1305() override { OPENSSL_cleanse(key_, sizeof key_); }
  size_t KeySize() const override { return 16; }
  size_t NonceSize() const override { return 8; }

  Result<> Seal(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    RabbitStream s(key_, reinterpret_cast<const uint8_t*>(nonce.data()));
    std::byte otk[32] = {};
    // XOR over zeros yields the raw key stream. These 32 bytes must be drawn before the message,
    // since they are two whole blocks and leave the stream at byte 32.
    s.XOR(reinterpret_cast<const uint8_t*>(otk), 32, reinterpret_cast<uint8_t*>(otk));
    s.XOR(reinterpret_cast<const uint8_t*>(in.data()), in.size(), reinterpret_cast<uint8_t*>(out));
    // The tag covers the ciphertext in out and is written right behind it, so this must follow the
    // encryption.
    Rfc8439Tag(otk, ad, Bytes(out, in.size()), out + in.size());
    OPENSSL_cleanse(otk, sizeof otk);
    return Ok();
  }

  Result<> Open(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    if (in.size() < 16) return Fail(ErrOpen);
    const size_t n = in.size() - 16;
    RabbitStream s(key_, reinterpret_cast<const uint8_t*>(nonce.data()));
    std::byte otk[32] = {}, tag[16];
    s.XOR(reinterpret_cast<const uint8_t*>(otk), 32, reinterpret_cast<uint8_t*>(otk));
    Rfc8439Tag(otk, ad, in.first(n), tag);
    OPENSSL_cleanse(otk, sizeof otk);
    // On a mismatch the method returns before any plaintext is written.
    if (CRYPTO_memcmp(tag, in.data() + n, 16) != 0) return Fail(ErrOpen);
    // Computing the tag did not touch s, so the stream still stands at byte 32, where Seal began
    // the message.
    s.XOR(reinterpret_cast<const uint8_t*>(in.data()), n, reinterpret_cast<uint8_t*>(out));
    return Ok();
  }

 private:
  uint8_t key_[16];
};

}  // namespace
}  // namespace rabbit

// Takes a 16-byte key and an IV that is either empty or 8 bytes long; the null pointer passed for
// an empty one skips the IV setup.
void RabbitKeystream(Bytes key, Bytes iv, MutBytes out) {
  rabbit::RabbitStream s(reinterpret_cast<const uint8_t*>(key.data()),
                         iv.empty() ? nullptr : reinterpret_cast<const uint8_t*>(iv.data()));
  // The buffer is cleared first because XOR would otherwise mix the stream with its old contents.
  std::memset(out.data(), 0, out.size());
  s.XOR(reinterpret_cast<const uint8_t*>(out.data()), out.size(), reinterpret_cast<uint8_t*>(out.data()));
}

Result<AeadPtr> NewRabbit128Poly1305(Bytes key) {
  // The constructor copies 16 bytes without looking at the length, so it has to be checked here.
  if (key.size() != 16) return Fail(Error(ErrKeySize, fmt::format("rabbit: invalid key size {}", key.size())));
  return AeadPtr(std::make_unique<rabbit::RabbitPoly1305>(key));
}

}  // namespace nimbra::aead
