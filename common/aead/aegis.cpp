// AEGIS-128L and AEGIS-256 (draft-irtf-cfrg-aegis-aead), 16-byte tag: ours,
// neither OpenSSL 3.0 nor libsodium 1.0.18 has them. The state update is
// the AES round of aesround.h.
#include <array>
#include <cstring>

#include <openssl/crypto.h>

#include "common/aead/aead.h"
#include "common/aead/aesround.h"

namespace nimbra::aead {
namespace aegis {
namespace {

struct Blk {
  uint8_t b[16];
};
Blk Xor(const Blk& x, const Blk& y) {
  Blk r;
  for (int i = 0; i < 16; ++i) r.b[i] = x.b[i] ^ y.b[i];
  return r;
}
Blk And(const Blk& x, const Blk& y) {
  Blk r;
  for (int i = 0; i < 16; ++i) r.b[i] = x.b[i] & y.b[i];
  return r;
}
Blk Load(const uint8_t* p) {
  Blk r;
  std::memcpy(r.b, p, 16);
  return r;
}
Blk Round(const Blk& in, const Blk& rk) {
  Blk r;
  AesRound(in.b, rk.b, r.b);
  return r;
}
// Counts bits, not bytes, as two little-endian 64-bit numbers, associated data first: 12 bytes of
// it give 96, so b[0] is 0x60; a 114-byte message gives 912 (0x390), so b[8] is 0x90 and b[9] is
// 0x03.
Blk Lengths(size_t ad, size_t msg) {
  Blk r;
  uint64_t a = uint64_t(ad) * 8, m = uint64_t(msg) * 8;
  for (int i = 0; i < 8; ++i) {
    r.b[i] = uint8_t(a >> (8 * i));
    r.b[8 + i] = uint8_t(m >> (8 * i));
  }
  return r;
}

constexpr Blk kC0{{0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d, 0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62}};
constexpr Blk kC1{{0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1, 0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd}};

const uint8_t* U(const std::byte* p) { return reinterpret_cast<const uint8_t*>(p); }
uint8_t* U(std::byte* p) { return reinterpret_cast<uint8_t*>(p); }

// The two variants differ in state size, rate and the keystream word; the
// sealing and opening around them are shared.
struct State128L {
  static constexpr size_t kKey = 16, kNonce = 16, kRate = 32;
  std::array<Blk, 8> s;
  void Update(const uint8_t* m) {  // m: one 32-byte block
    Blk m0 = Load(m), m1 = Load(m + 16);
    Blk t7 = s[7];
    // Runs from the top down so that s[i - 1] still holds its old value when s[i] is replaced; t7
    // keeps the old s[7], which s[0] needs last. The second half of the message block enters at
    // s[4], the first at s[0].
    for (int i = 7; i > 0; --i) s[i] = Round(s[i - 1], i == 4 ? Xor(s[i], m1) : s[i]);
    s[0] = Round(t7, Xor(s[0], m0));
  }
  void Init(const uint8_t* key, const uint8_t* nonce) {
    Blk k = Load(key), n = Load(nonce);
    s = {Xor(k, n), kC1, kC0, kC1, Xor(k, n), Xor(k, kC0), Xor(k, kC1), Xor(k, kC0)};
    uint8_t m[32];
    std::memcpy(m, nonce, 16);
    std::memcpy(m + 16, key, 16);
    for (int i = 0; i < 10; ++i) Update(m);
  }
  // Reads the state without advancing it: with no Update between two calls, the same keystream
  // comes out twice.
  void Keystream(uint8_t* z) const {
    Blk z0 = Xor(Xor(s[6], s[1]), And(s[2], s[3]));
    Blk z1 = Xor(Xor(s[2], s[5]), And(s[6], s[7]));
    std::memcpy(z, z0.b, 16);
    std::memcpy(z + 16, z1.b, 16);
  }
  // Seven updates take in the lengths block, repeated to fill the 32-byte rate, and change the
  // state for good, so this must be the last call. The XOR covers s[0] to s[6] and leaves s[7]
  // out.
  Blk Tag(size_t ad, size_t msg) {
    Blk t = Xor(s[2], Lengths(ad, msg));
    uint8_t m[32];
    std::memcpy(m, t.b, 16);
    std::memcpy(m + 16, t.b, 16);
    for (int i = 0; i < 7; ++i) Update(m);
    Blk r = s[0];
    for (int i = 1; i < 7; ++i) r = Xor(r, s[i]);
    return r;
  }
};

struct State256 {
  static constexpr size_t kKey = 32, kNonce = 32, kRate = 16;
  std::array<Blk, 6> s;
  void Update(const uint8_t* m) {
    Blk t5 = s[5];
    for (int i = 5; i > 0; --i) s[i] = Round(s[i - 1], s[i]);
    s[0] = Round(t5, Xor(s[0], Load(m)));
  }
  void Init(const uint8_t* key, const uint8_t* nonce) {
    Blk k0 = Load(key), k1 = Load(key + 16), n0 = Load(nonce), n1 = Load(nonce + 16);
    s = {Xor(k0, n0), Xor(k1, n1), kC1, kC0, Xor(k0, kC0), Xor(k1, kC1)};
    Blk kn0 = Xor(k0, n0), kn1 = Xor(k1, n1);
    // Sixteen updates in all, cycling through the key halves and their XOR with the nonce halves.
    for (int i = 0; i < 4; ++i) {
      Update(k0.b);
      Update(k1.b);
      Update(kn0.b);
      Update(kn1.b);
    }
  }
  void Keystream(uint8_t* z) const {
    Blk r = Xor(Xor(Xor(s[1], s[4]), s[5]), And(s[2], s[3]));
    std::memcpy(z, r.b, 16);
  }
  // Takes the lengths through s[3], where the 128L state uses s[2], and XORs all six words.
  Blk Tag(size_t ad, size_t msg) {
    Blk t = Xor(s[3], Lengths(ad, msg));
    for (int i = 0; i < 7; ++i) Update(t.b);
    Blk r = s[0];
    for (int i = 1; i < 6; ++i) r = Xor(r, s[i]);
    return r;
  }
};

// Holds only the key; each Seal or Open builds its own State, so nothing carries over from one
// message to the next.
template <class State>
class Aegis final : public Aead {
 public:
  // Copies exactly kKey bytes, so the length must be checked first, as Make does.
  explicit Aegis(Bytes key) { std::memcpy(key_, key.data(), State::kKey); }
  ~Aegis() override { OPENSSL_cleanse(key_, sizeof key_); }
  size_t KeySize() const override { return State::kKey; }
  size_t NonceSize() const override { return State::kNonce; }

  // nonce must hold kNonce bytes, since Init reads that many, and out needs room for in.size() +
  // 16.
  Result<> Seal(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    State st;
    Start(st, nonce, ad);
    constexpr size_t R = State::kRate;
    const uint8_t* p = U(in.data());
    uint8_t* o = U(out);
    size_t n = in.size(), i = 0;
    uint8_t z[R], blk[R];
    for (; i + R <= n; i += R) {
      st.Keystream(z);
      std::memcpy(blk, p + i, R);  // in and out may alias
      for (size_t j = 0; j < R; ++j) o[i + j] = blk[j] ^ z[j];
      st.Update(blk);
    }
    // A short last block is absorbed with zeros after it, but only its real bytes are written. A
    // 70-byte message at rate 32 takes blocks at 0 and 32, then 6 bytes here; the length in Tag
    // tells padding from real zeros.
    if (i < n) {
      st.Keystream(z);
      std::memset(blk, 0, R);
      std::memcpy(blk, p + i, n - i);
      for (size_t j = 0; j < n - i; ++j) o[i + j] = blk[j] ^ z[j];
      st.Update(blk);
    }
    Blk tag = st.Tag(ad.size(), n);
    std::memcpy(o + n, tag.b, 16);
    return Ok();
  }

  Result<> Open(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    // Exactly 16 bytes is an empty message, whose tag is still verified.
    if (in.size() < 16) return Fail(ErrOpen);
    const size_t n = in.size() - 16;
    uint8_t got[16];
    std::memcpy(got, U(in.data()) + n, 16);
    State st;
    Start(st, nonce, ad);
    constexpr size_t R = State::kRate;
    const uint8_t* p = U(in.data());
    uint8_t* o = U(out);
    size_t i = 0;
    uint8_t z[R], blk[R];
    for (; i + R <= n; i += R) {
      st.Keystream(z);
      for (size_t j = 0; j < R; ++j) blk[j] = p[i + j] ^ z[j];
      std::memcpy(o + i, blk, R);
      // The state absorbs plaintext, as in Seal, so the block must be decrypted before this call.
      st.Update(blk);
    }
    if (i < n) {
      st.Keystream(z);
      std::memset(blk, 0, R);
      // Stops at n - i so the rest of blk stays zero, matching the padding Seal absorbed;
      // keystream left there would change the tag.
      for (size_t j = 0; j < n - i; ++j) blk[j] = p[i + j] ^ z[j];
      std::memcpy(o + i, blk, n - i);
      st.Update(blk);
    }
    Blk tag = st.Tag(ad.size(), n);
    // Compares in constant time, so timing doesn't show how many tag bytes matched.
    if (CRYPTO_memcmp(tag.b, got, 16) != 0) {
      if (n) OPENSSL_cleanse(o, n);  // no unauthenticated plaintext is left behind
      return Fail(ErrOpen);
    }
    return Ok();
  }

 private:
  void Start(State& st, Bytes nonce, Bytes ad) const {
    st.Init(key_, U(nonce.data()));
    constexpr size_t R = State::kRate;
    const uint8_t* a = U(ad.data());
    uint8_t blk[R];
    // Pads the last block with zeros: 40 bytes at rate 32 make one full block, then 8 bytes and 24
    // zeros. Empty associated data runs no update.
    for (size_t i = 0; i < ad.size(); i += R) {
      std::memset(blk, 0, R);
      std::memcpy(blk, a + i, std::min(R, ad.size() - i));
      st.Update(blk);
    }
  }

  uint8_t key_[State::kKey];
};

template <class State>
Result<AeadPtr> Make(Bytes key) {
  if (key.size() != State::kKey) return Fail(Error(ErrKeySize, fmt::format("aegis: invalid key size {}", key.size())));
  return AeadPtr(std::make_unique<Aegis<State>>(key));
}

}  // namespace
}  // namespace aegis

Result<AeadPtr> NewAEGIS128L(Bytes key) { return aegis::Make<aegis::State128L>(key); }
Result<AeadPtr> NewAEGIS256(Bytes key) { return aegis::Make<aegis::State256>(key); }

}  // namespace nimbra::aead
