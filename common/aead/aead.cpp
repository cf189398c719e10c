/*
 * Each maker checks the key length, copies the key into an object and hands it back as an Aead.
 * Behind that interface sit OpenSSL's EVP ciphers, libsodium's detached calls and a Poly1305
 * construction over our own ChaCha core, plus a pass-through without encryption. All but the
 * pass-through write the ciphertext followed by a 16-byte tag, and refuse to open input shorter
 * than a tag. Nonce length and output room are not checked here, so the caller must go by
 * NonceSize and Overhead.
 */
#include "common/aead/aead.h"

#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include "common/aead/chacha.h"

namespace nimbra::aead {
namespace {

// Runs on the early returns of Init too, so a half-configured context is released, with any key
// material OpenSSL holds in it.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// OpenSSL and libsodium want unsigned char. Both byte types may alias any object, so the cast is
// legal and copies nothing.
const unsigned char* U(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* U(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

// One key, one EVP context per direction, keyed once; each operation only
// sets the nonce.
class EvpAead final : public Aead {
 public:
  // The key is copied because the contexts are made later, at the first Seal or Open, when the
  // caller's span may be gone.
  EvpAead(const EVP_CIPHER* cipher, Bytes key, bool ccm) : cipher_(cipher), key_(key.begin(), key.end()), ccm_(ccm) {}
  ~EvpAead() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  size_t KeySize() const override { return key_.size(); }
  size_t NonceSize() const override { return 12; }

  Result<> Seal(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    if (!enc_ && !Init(enc_, true)) return Fail(ErrCrypto);
    auto* c = enc_.get();
    int l = 0;
    const int n = static_cast<int>(in.size());
    // Null cipher and key keep what Init set, so only the nonce changes and the key schedule is
    // not computed again.
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, U(nonce.data())) != 1) return Fail(ErrCrypto);
    // CCM's first authenticated block contains the message length, so the total must be declared
    // before any associated data goes in.
    if (ccm_ && EVP_EncryptUpdate(c, nullptr, &l, nullptr, n) != 1) return Fail(ErrCrypto);
    if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &l, U(ad.data()), static_cast<int>(ad.size())) != 1)
      return Fail(ErrCrypto);
    if (EVP_EncryptUpdate(c, U(out), &l, U(in.data()), n) != 1) return Fail(ErrCrypto);
    int f = 0;
    if (EVP_EncryptFinal_ex(c, U(out) + l, &f) != 1) return Fail(ErrCrypto);
    // The tag lands right behind the ciphertext: a 5-byte message fills out[0..4] and its tag
    // out[5..20]. Sealing in place therefore needs 16 spare bytes after the message.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, U(out) + n) != 1) return Fail(ErrCrypto);
    return Ok();
  }

  Result<> Open(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    // Without this check the subtraction below would wrap around for input shorter than a tag.
    if (in.size() < 16) return Fail(ErrOpen);
    if (!dec_ && !Init(dec_, false)) return Fail(ErrCrypto);
    auto* c = dec_.get();
    const int n = static_cast<int>(in.size() - 16);
    // The ctrl call takes a mutable pointer while the input is read-only, hence the copy.
    unsigned char tag[16];
    std::memcpy(tag, in.data() + n, 16);
    int l = 0;
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, U(nonce.data())) != 1) return Fail(ErrCrypto);
    // Has to come before the data: CCM compares the tag during the update itself, the other modes
    // in the Final call.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) return Fail(ErrCrypto);
    if (ccm_) {
      if (EVP_DecryptUpdate(c, nullptr, &l, nullptr, n) != 1) return Fail(ErrOpen);
      if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &l, U(ad.data()), static_cast<int>(ad.size())) != 1)
        return Fail(ErrOpen);
      // CCM verifies in the update; it writes nothing on failure. An empty
      // message still needs an output pointer, or the update is read as
      // associated data and the tag goes unchecked.
      unsigned char none = 0;
      if (EVP_DecryptUpdate(c, n ? U(out) : &none, &l, n ? U(in.data()) : &none, n) != 1) return Fail(ErrOpen);
      return Ok();
    }
    if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &l, U(ad.data()), static_cast<int>(ad.size())) != 1)
      return Fail(ErrOpen);
    if (EVP_DecryptUpdate(c, U(out), &l, U(in.data()), n) != 1) return Fail(ErrOpen);
    int f = 0;
    if (EVP_DecryptFinal_ex(c, U(out) + l, &f) != 1) {
      // GCM deciphers before it checks: leave no unauthenticated plaintext.
      OPENSSL_cleanse(out, static_cast<size_t>(n));
      return Fail(ErrOpen);
    }
    return Ok();
  }

 private:
  // Builds one direction's context in steps: cipher, then nonce and tag lengths, then key. The
  // slot is filled only when all of them succeed, so after a failure it stays null and the next
  // call tries again.
  bool Init(CtxPtr& slot, bool enc) {
    CtxPtr c(EVP_CIPHER_CTX_new());
    if (!c) return false;
    if (EVP_CipherInit_ex(c.get(), cipher_, nullptr, nullptr, nullptr, enc) != 1) return false;
    // For CCM a 12-byte nonce leaves 3 bytes for the length field, which limits a message to 2^24
    // - 1 bytes.
    if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1) return false;
    // The null pointer sets only the tag length. OpenSSL's CCM otherwise defaults to a 12-byte
    // tag.
    if (ccm_ && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, 16, nullptr) != 1) return false;
    if (EVP_CipherInit_ex(c.get(), nullptr, nullptr, U(key_.data()), nullptr, enc) != 1) return false;
    slot = std::move(c);
    return true;
  }

  const EVP_CIPHER* cipher_;
  std::vector<std::byte> key_;
  bool ccm_;
  // Null until first used, so an object that only seals or only opens pays for one context.
  CtxPtr enc_, dec_;
};

// The key length alone chooses AES-128, AES-192 or AES-256. Null for other lengths, which the
// makers turn into ErrKeySize.
const EVP_CIPHER* AesCipher(size_t n, bool ccm) {
  switch (n) {
    case 16: return ccm ? EVP_aes_128_ccm() : EVP_aes_128_gcm();
    case 24: return ccm ? EVP_aes_192_ccm() : EVP_aes_192_gcm();
    case 32: return ccm ? EVP_aes_256_ccm() : EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// libsodium's detached AEADs (the IETF ChaCha20 and XChaCha20 forms share
// one signature).
using SodiumSeal = int (*)(unsigned char*, unsigned char*, unsigned long long*, const unsigned char*,
                           unsigned long long, const unsigned char*, unsigned long long, const unsigned char*,
                           const unsigned char*, const unsigned char*);
using SodiumOpen = int (*)(unsigned char*, unsigned char*, const unsigned char*, unsigned long long,
                           const unsigned char*, const unsigned char*, unsigned long long, const unsigned char*,
                           const unsigned char*);

// The two functions are template arguments, so one class body serves both nonce sizes, with a
// 32-byte key and a 16-byte tag in each case.
template <SodiumSeal kSeal, SodiumOpen kOpen, size_t kNonce>
class SodiumAead final : public Aead {
 public:
  // Reads 32 bytes unconditionally; the makers have checked the length before they construct this.
  explicit SodiumAead(Bytes key) { std::memcpy(key_, key.data(), 32); }
  ~SodiumAead() override { sodium_memzero(key_, sizeof key_); }
  size_t KeySize() const override { return 32; }
  size_t NonceSize() const override { return kNonce; }
  Result<> Seal(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    // The detached form takes the tag's address separately, which puts it directly after the
    // ciphertext. The null arguments are the optional tag length and the unused secret nonce.
    kSeal(U(out), U(out) + in.size(), nullptr, U(in.data()), in.size(), U(ad.data()), ad.size(), nullptr,
          U(nonce.data()), key_);
    return Ok();
  }
  Result<> Open(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    if (in.size() < 16) return Fail(ErrOpen);
    size_t n = in.size() - 16;
    unsigned char tag[16];
    std::memcpy(tag, in.data() + n, 16);
    // libsodium checks the tag before it deciphers, so a forged message never yields plaintext in
    // out.
    if (kOpen(U(out), nullptr, U(in.data()), n, tag, U(ad.data()), ad.size(), U(nonce.data()), key_) != 0)
      return Fail(ErrOpen);
    return Ok();
  }

 private:
  unsigned char key_[32];
};
using XChaChaAead = SodiumAead<crypto_aead_xchacha20poly1305_ietf_encrypt_detached,
                               crypto_aead_xchacha20poly1305_ietf_decrypt_detached, 24>;
using SodiumChaChaAead =
    SodiumAead<crypto_aead_chacha20poly1305_ietf_encrypt_detached, crypto_aead_chacha20poly1305_ietf_decrypt_detached, 12>;

// RFC 8439 ChaCha20-Poly1305 from both libraries by message size. OpenSSL's
// vector code is the faster per byte, but each call pays a fixed cost in
// its EVP glue and set-up about twice libsodium's whole call for a short
// message; Shadowsocks and Snell seal every chunk's 2-byte length on its own,
// so short messages go to libsodium and long ones to OpenSSL. Both are the
// same construction, so the split never shows on the wire.
class ChaCha20Poly1305Aead final : public Aead {
 public:
  // Where OpenSSL starts to win on our machines (about 1 KiB).
  static constexpr size_t kShort = 1024;

  // Both halves copy the key now, but the EVP contexts wait for the first long message; a
  // connection with only short ones never creates them.
  explicit ChaCha20Poly1305Aead(Bytes key) : evp_(EVP_chacha20_poly1305(), key, false), sodium_(key) {}
  size_t KeySize() const override { return 32; }
  size_t NonceSize() const override { return 12; }

  Result<> Seal(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    if (in.size() >= kShort) return evp_.Seal(nonce, in, out, ad);
    return sodium_.Seal(nonce, in, out, ad);
  }
  Result<> Open(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    // The 16 accounts for the tag, so both directions split at the same plaintext size: 1,024
    // bytes seal to 1,040 and go to OpenSSL, while 1,039 sealed bytes hold 1,023 and go to
    // libsodium.
    if (in.size() >= kShort + 16) return evp_.Open(nonce, in, out, ad);
    return sodium_.Open(nonce, in, out, ad);
  }

 private:
  EvpAead evp_;
  SodiumChaChaAead sodium_;
};

// RFC 8439 section 2.8 over our ChaCha core with a free round count; the
// one-time key is the first 32 bytes of block 0, Poly1305 from libsodium.
class ChaChaPolyAead final : public Aead {
 public:
  ChaChaPolyAead(Bytes key, int rounds) : rounds_(rounds) { std::memcpy(key_.data(), key.data(), 32); }
  ~ChaChaPolyAead() override { sodium_memzero(key_.data(), key_.size()); }
  size_t KeySize() const override { return 32; }
  size_t NonceSize() const override { return 12; }

  Result<> Seal(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    ChaChaStream s(key_, nonce, rounds_, 0);
    unsigned char otk[64];
    // Taking block 0 first moves the stream on, so the message is enciphered from block 1 and
    // never shares key stream with the one-time key.
    s.Block(reinterpret_cast<std::byte*>(otk));
    s.XOR(in, out);
    // The tag covers ciphertext, so it is computed from out after the XOR.
    Tag(otk, ad, Bytes(out, in.size()), U(out) + in.size());
    sodium_memzero(otk, sizeof otk);
    return Ok();
  }

  Result<> Open(Bytes nonce, Bytes in, std::byte* out, Bytes ad) override {
    if (in.size() < 16) return Fail(ErrOpen);
    size_t n = in.size() - 16;
    ChaChaStream s(key_, nonce, rounds_, 0);
    unsigned char otk[64];
    s.Block(reinterpret_cast<std::byte*>(otk));
    unsigned char tag[16];
    // The tag is computed before deciphering: in place, the XOR would overwrite the ciphertext it
    // covers, and on a mismatch out stays untouched.
    Tag(otk, ad, in.first(n), tag);
    sodium_memzero(otk, sizeof otk);
    // A constant-time comparison, so timing does not reveal how many tag bytes matched.
    if (sodium_memcmp(tag, U(in.data()) + n, 16) != 0) return Fail(ErrOpen);
    s.XOR(in.first(n), out);
    return Ok();
  }

 private:
  static void Tag(const unsigned char* otk, Bytes ad, Bytes ct, unsigned char* tag) {
    Rfc8439Tag(reinterpret_cast<const std::byte*>(otk), ad, ct, reinterpret_cast<std::byte*>(tag));
  }

  std::array<std::byte, 32> key_{};
  int rounds_;
};

// Ignores key and nonce and authenticates nothing, so Open accepts whatever it is given. memmove
// allows overlapping buffers, and the empty check keeps a null span pointer away from it.
class NoneAead final : public Aead {
 public:
  size_t KeySize() const override { return 0; }
  size_t NonceSize() const override { return 0; }
  size_t Overhead() const override { return 0; }
  Result<> Seal(Bytes, Bytes in, std::byte* out, Bytes) override {
    if (!in.empty() && out != in.data()) std::memmove(out, in.data(), in.size());
    return Ok();
  }
  Result<> Open(Bytes, Bytes in, std::byte* out, Bytes) override {
    if (!in.empty() && out != in.data()) std::memmove(out, in.data(), in.size());
    return Ok();
  }
};

}  // namespace

// Feeds Poly1305 the associated data and the ciphertext, each zero-padded to 16 bytes, then both
// lengths. Reads 32 bytes of otk, which must serve one message only and remains the caller's to
// wipe.
void Rfc8439Tag(const std::byte* otk, Bytes ad, Bytes ct, std::byte* tag) {
  static const unsigned char zeros[16] = {};
  crypto_onetimeauth_poly1305_state st;
  crypto_onetimeauth_poly1305_init(&st, U(otk));
  crypto_onetimeauth_poly1305_update(&st, U(ad.data()), ad.size());
  // The outer modulo avoids a whole block of padding: 5 bytes get 11 zeros, 16 or 0 bytes get
  // none.
  crypto_onetimeauth_poly1305_update(&st, zeros, (16 - ad.size() % 16) % 16);
  crypto_onetimeauth_poly1305_update(&st, U(ct.data()), ct.size());
  crypto_onetimeauth_poly1305_update(&st, zeros, (16 - ct.size() % 16) % 16);
  unsigned char lens[16];
  uint64_t a = ad.size(), c = ct.size();
  // Both lengths are written as 64-bit little-endian, so 300 becomes 2c 01 and six zeros. They
  // tell real trailing zeros from padding.
  for (int i = 0; i < 8; ++i) {
    lens[i] = static_cast<unsigned char>(a >> (8 * i));
    lens[8 + i] = static_cast<unsigned char>(c >> (8 * i));
  }
  crypto_onetimeauth_poly1305_update(&st, lens, 16);
  crypto_onetimeauth_poly1305_final(&st, U(tag));
  // The state is derived from the one-time key, so it is wiped as well.
  sodium_memzero(&st, sizeof st);
}

Result<AeadPtr> NewAESGCM(Bytes key) {
  auto* c = AesCipher(key.size(), false);
  if (!c) return Fail(Error(ErrKeySize, fmt::format("crypto/aes: invalid key size {}", key.size())));
  return AeadPtr(std::make_unique<EvpAead>(c, key, false));
}

Result<AeadPtr> NewAESCCM(Bytes key) {
  auto* c = AesCipher(key.size(), true);
  if (!c) return Fail(Error(ErrKeySize, fmt::format("crypto/aes: invalid key size {}", key.size())));
  return AeadPtr(std::make_unique<EvpAead>(c, key, true));
}

Result<AeadPtr> NewChaCha20Poly1305(Bytes key) {
  if (key.size() != 32) return Fail(Error(ErrKeySize, "chacha20poly1305: bad key length"));
  // sodium_init returns 1 when it has already run, so only a negative value is a failure and each
  // maker can call it again.
  if (sodium_init() < 0) return Fail(ErrCrypto);
  return AeadPtr(std::make_unique<ChaCha20Poly1305Aead>(key));
}

Result<AeadPtr> NewXChaCha20Poly1305(Bytes key) {
  if (key.size() != 32) return Fail(Error(ErrKeySize, "chacha20poly1305: bad key length"));
  if (sodium_init() < 0) return Fail(ErrCrypto);
  return AeadPtr(std::make_unique<XChaChaAead>(key));
}

Result<AeadPtr> NewChaCha8Poly1305(Bytes key) { return NewChaChaPoly1305Rounds(key, 8); }

Result<AeadPtr> NewChaChaPoly1305Rounds(Bytes key, int rounds) {
  if (key.size() != 32) return Fail(Error(ErrKeySize, "chacha8poly1305: bad key length"));
  if (sodium_init() < 0) return Fail(ErrCrypto);
  return AeadPtr(std::make_unique<ChaChaPolyAead>(key, rounds));
}

AeadPtr NewNone() { return std::make_unique<NoneAead>(); }

void RandomBytes(MutBytes b) {
  // An empty span may carry a null pointer and needs no bytes.
  if (b.empty()) return;
  // The function returns nothing, so a caller could not learn that its buffer was left unfilled;
  // failure goes to Fatal instead.
  if (RAND_bytes(U(b.data()), static_cast<int>(b.size())) != 1) Fatal("secure random source failed");
}

}  // namespace nimbra::aead
