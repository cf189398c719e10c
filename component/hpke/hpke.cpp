/*
 * Two parties run set-up, each reaching the same X25519 secret from opposite key halves.
 * KemSharedSecret binds that secret to both public keys, and KeySchedule turns it into a cipher
 * key, a base nonce and an exporter secret. A Context keeps these and mixes its own sequence
 * number into the nonce of each message. The number is not sent, so messages have to be opened in
 * the order they were sealed. Exports depend on neither the sequence number nor earlier messages.
 */
#include "component/hpke/hpke.h"

#include <cstring>
#include <memory>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace nimbra::hpke {
namespace {

using Bytes = std::vector<uint8_t>;

// The span only points into the text, so the text must outlive it; the callers here pass string
// literals or labels that do.
std::span<const uint8_t> Str(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void Append(Bytes& out, std::span<const uint8_t> part) { out.insert(out.end(), part.begin(), part.end()); }
// High byte first, as the suite ids and length prefixes need: 0x0020 becomes 00 20.
void Append16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// suite_id of the KEM ("KEM" || kem_id) or of the whole suite ("HPKE" || ids).
Bytes KemSuiteId(uint16_t kem) {
  Bytes id;
  Append(id, Str("KEM"));
  Append16(id, kem);
  return id;
}
// Ten bytes, with the ids in the order kem, kdf, aead. The default suite gives "HPKE" 00 20 00 01
// 00 01. Both sides hash these bytes into each derived value, so a different order would break
// interoperability.
Bytes HpkeSuiteId(const Suite& s) {
  Bytes id;
  Append(id, Str("HPKE"));
  Append16(id, s.kem);
  Append16(id, s.kdf);
  Append16(id, s.aead);
  return id;
}

// Puts the version, suite id and label ahead of the input, so the same input under another label
// or suite gives an unrelated result.
std::array<uint8_t, 32> LabeledExtract(std::span<const uint8_t> suite_id, std::span<const uint8_t> salt,
                                       std::string_view label, std::span<const uint8_t> ikm) {
  Bytes labeled;
  Append(labeled, Str("HPKE-v1"));
  Append(labeled, suite_id);
  Append(labeled, Str(label));
  Append(labeled, ikm);
  auto prk = HkdfExtract(salt, labeled);
  // The buffer holds a copy of ikm, which may be a DH result or key seed, so it is wiped before
  // its memory is freed.
  OPENSSL_cleanse(labeled.data(), labeled.size());
  return prk;
}

// The output length leads the info, so a 16-byte output is not just the start of a 32-byte one.
// The 16-bit cast loses nothing within HkdfExpand's limit of 8160 bytes.
Bytes LabeledExpand(std::span<const uint8_t> suite_id, std::span<const uint8_t> prk, std::string_view label,
                    std::span<const uint8_t> info, size_t length) {
  Bytes labeled;
  Append16(labeled, static_cast<uint16_t>(length));
  Append(labeled, Str("HPKE-v1"));
  Append(labeled, suite_id);
  Append(labeled, Str(label));
  Append(labeled, info);
  return HkdfExpand(prk, labeled, length);
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The result may hold null when libcrypto rejects the key; both callers test for that.
PkeyPtr PrivateKey(std::span<const uint8_t> sk) {
  return {EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk.data(), sk.size()), &EVP_PKEY_free};
}

// X25519; libcrypto refuses an all-zero result (a small-order peer key).
Result<std::array<uint8_t, 32>> Dh(std::span<const uint8_t> sk, std::span<const uint8_t> pk) {
  if (sk.size() != kX25519KeySize || pk.size() != kX25519KeySize) return Fail(ErrInvalidKey);
  PkeyPtr priv = PrivateKey(sk);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pk.data(), pk.size()), &EVP_PKEY_free);
  if (!priv || !peer) return Fail(ErrInvalidKey);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr),
                                                                   &EVP_PKEY_CTX_free);
  std::array<uint8_t, 32> out;
  // On input len is the room in out, on return the number of bytes written, hence the comparison
  // after the derive.
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size())
    return Fail(ErrInvalidKey);
  return out;
}

// ExtractAndExpand of DHKEM: the KEM's shared secret.
Bytes KemSharedSecret(std::span<const uint8_t> dh, std::span<const uint8_t> enc, std::span<const uint8_t> pk_r) {
  // This step uses the KEM's own suite id; the full one with kdf and aead enters in KeySchedule.
  Bytes suite = KemSuiteId(kKemX25519HkdfSha256);
  auto prk = LabeledExtract(suite, {}, "eae_prk", dh);
  // Both sides must join enc and the recipient's public key in this order, 64 bytes in all, or
  // their secrets differ.
  Bytes kem_context;
  Append(kem_context, enc);
  Append(kem_context, pk_r);
  Bytes ss = LabeledExpand(suite, prk, "shared_secret", kem_context, 32);
  OPENSSL_cleanse(prk.data(), prk.size());
  return ss;
}

// Zero stands for an unknown id and for export only, which has no key; KeySchedule does not ask in
// that case.
size_t KeySize(uint16_t aead) {
  switch (aead) {
    case kAeadAes128Gcm: return 16;
    case kAeadAes256Gcm:
    case kAeadChaCha20Poly1305: return 32;
    default: return 0;
  }
}

// Supported also relies on the null result to turn down unknown AEAD ids.
const EVP_CIPHER* Cipher(uint16_t aead) {
  switch (aead) {
    case kAeadAes128Gcm: return EVP_aes_128_gcm();
    case kAeadAes256Gcm: return EVP_aes_256_gcm();
    case kAeadChaCha20Poly1305: return EVP_chacha20_poly1305();
    default: return nullptr;
  }
}

Result<KeyMaterial> KeySchedule(const Suite& suite, std::span<const uint8_t> shared_secret,
                            std::span<const uint8_t> info) {
  if (!Supported(suite)) return Fail(ErrUnsupportedSuite);
  Bytes id = HpkeSuiteId(suite);
  // Base mode has no pre-shared key, yet the hash of the empty id still has its place in the
  // context.
  auto psk_id_hash = LabeledExtract(id, {}, "psk_id_hash", {});
  auto info_hash = LabeledExtract(id, {}, "info_hash", info);
  // Grows to 65 bytes: the mode byte and two 32-byte hashes. Through info_hash, sides that
  // disagree on info end up with different keys.
  Bytes ctx{0x00};  // mode_base
  Append(ctx, psk_id_hash);
  Append(ctx, info_hash);
  // The shared secret goes in as the salt; the input material is the pre-shared key, empty in base
  // mode.
  auto secret = LabeledExtract(id, shared_secret, "secret", {});
  KeyMaterial km;
  // For export only the key stays empty and the nonce zero; NextNonce refuses to work with such a
  // context.
  if (suite.aead != kAeadExportOnly) {
    km.key = LabeledExpand(id, secret, "key", ctx, KeySize(suite.aead));
    Bytes nonce = LabeledExpand(id, secret, "base_nonce", ctx, 12);
    std::memcpy(km.base_nonce.data(), nonce.data(), 12);
  }
  Bytes exp = LabeledExpand(id, secret, "exp", ctx, 32);
  std::memcpy(km.exporter_secret.data(), exp.data(), 32);
  OPENSSL_cleanse(secret.data(), secret.size());
  OPENSSL_cleanse(exp.data(), exp.size());
  return km;
}

}  // namespace

std::array<uint8_t, 32> HkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  static const uint8_t kZeros[32] = {};
  // HMAC pads a short key with zeros, so 32 zero bytes give the same result as an empty salt while
  // the key pointer is never null.
  if (salt.empty()) salt = kZeros;
  std::array<uint8_t, 32> prk;
  unsigned len = 0;
  if (HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), ikm.data(), ikm.size(), prk.data(), &len) ==
      nullptr)
    Fatal("hpke: HMAC-SHA256 failed");
  return prk;
}

// Each round hashes the previous block, info and a counter starting at 1. A length of 48 takes two
// rounds, 64 bytes, cut to 48; a length of 0 takes none and gives an empty result.
std::vector<uint8_t> HkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length) {
  // The counter is a single byte, so 255 blocks of 32 bytes are the most it can number before
  // wrapping.
  if (length > 255 * 32) Fatal("hpke: HKDF-Expand length out of range");
  std::vector<uint8_t> out;
  // Room for a whole last block keeps the inserts from reallocating, which would leave copies of
  // key bytes in freed memory.
  out.reserve(length + 32);
  std::array<uint8_t, 32> t{};
  size_t t_len = 0;
  Bytes block;
  for (uint8_t i = 1; out.size() < length; ++i) {
    block.assign(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(t_len));
    Append(block, info);
    block.push_back(i);
    unsigned len = 0;
    if (HMAC(EVP_sha256(), prk.data(), static_cast<int>(prk.size()), block.data(), block.size(), t.data(), &len) ==
        nullptr)
      Fatal("hpke: HMAC-SHA256 failed");
    t_len = len;
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  OPENSSL_cleanse(t.data(), t.size());
  return out;
}

// Export only has no cipher, so it is admitted by id before the Cipher lookup.
bool Supported(const Suite& s) {
  return s.kem == kKemX25519HkdfSha256 && s.kdf == kKdfHkdfSha256 &&
         (s.aead == kAeadExportOnly || Cipher(s.aead) != nullptr);
}

Result<std::array<uint8_t, kX25519KeySize>> PublicKeyOf(std::span<const uint8_t> private_key) {
  if (private_key.size() != kX25519KeySize) return Fail(ErrInvalidKey);
  PkeyPtr key = PrivateKey(private_key);
  std::array<uint8_t, kX25519KeySize> pk;
  size_t len = pk.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pk.data(), &len) != 1) return Fail(ErrInvalidKey);
  return pk;
}

KeyPair GenerateKeyPair() {
  std::array<uint8_t, 32> ikm;
  if (RAND_bytes(ikm.data(), static_cast<int>(ikm.size())) != 1) Fatal("hpke: no random bytes");
  auto kp = DeriveKeyPair(ikm);
  OPENSSL_cleanse(ikm.data(), ikm.size());
  if (!kp) Fatal("hpke: key generation failed");
  return *kp;
}

// Any 32 bytes serve as an X25519 private key, because the scalar bits are fixed up during the
// multiplication; no retry loop is needed.
Result<KeyPair> DeriveKeyPair(std::span<const uint8_t> ikm) {
  Bytes suite = KemSuiteId(kKemX25519HkdfSha256);
  auto prk = LabeledExtract(suite, {}, "dkp_prk", ikm);
  Bytes sk = LabeledExpand(suite, prk, "sk", {}, kX25519KeySize);
  KeyPair kp;
  std::memcpy(kp.private_key.data(), sk.data(), kX25519KeySize);
  OPENSSL_cleanse(sk.data(), sk.size());
  OPENSSL_cleanse(prk.data(), prk.size());
  NIMBRA_TRY(kp.public_key, PublicKeyOf(kp.private_key));
  return kp;
}

Result<Sender> SetupBaseSender(const Suite& suite, std::span<const uint8_t> pk_r, std::span<const uint8_t> info,
                               std::span<const uint8_t> ikm_e) {
  if (!Supported(suite)) return Fail(ErrUnsupportedSuite);
  NIMBRA_TRY(auto eph, DeriveKeyPair(ikm_e));
  auto dh = Dh(eph.private_key, pk_r);
  // The ephemeral private key has done its only job, and wiping it before dh is checked covers the
  // failure path too.
  OPENSSL_cleanse(eph.private_key.data(), eph.private_key.size());
  if (!dh) return Fail(dh.error());
  Bytes ss = KemSharedSecret(*dh, eph.public_key, pk_r);
  OPENSSL_cleanse(dh->data(), dh->size());
  auto ctx = KeySchedule(suite, ss, info);
  OPENSSL_cleanse(ss.data(), ss.size());
  if (!ctx) return Fail(ctx.error());
  // The ephemeral public key travels as enc; the recipient cannot repeat the DH without it.
  return Sender{eph.public_key, SenderContext(suite, std::move(*ctx))};
}

Result<Sender> SetupBaseSender(const Suite& suite, std::span<const uint8_t> pk_r, std::span<const uint8_t> info) {
  std::array<uint8_t, 32> ikm;
  if (RAND_bytes(ikm.data(), static_cast<int>(ikm.size())) != 1) Fatal("hpke: no random bytes");
  auto s = SetupBaseSender(suite, pk_r, info, ikm);
  // The result is held in s so that the seed is wiped whether set-up worked or not.
  OPENSSL_cleanse(ikm.data(), ikm.size());
  return s;
}

// Mirrors the sender: sk_r with enc gives the same DH value as the ephemeral key with pk_r. The
// public key is recomputed from sk_r because it is part of the KEM context.
Result<RecipientContext> SetupBaseRecipient(const Suite& suite, std::span<const uint8_t> enc,
                                            std::span<const uint8_t> sk_r, std::span<const uint8_t> info) {
  if (!Supported(suite)) return Fail(ErrUnsupportedSuite);
  NIMBRA_TRY(auto pk_r, PublicKeyOf(sk_r));
  NIMBRA_TRY(auto dh, Dh(sk_r, enc));
  Bytes ss = KemSharedSecret(dh, enc, pk_r);
  OPENSSL_cleanse(dh.data(), dh.size());
  auto ctx = KeySchedule(suite, ss, info);
  OPENSSL_cleanse(ss.data(), ss.size());
  if (!ctx) return Fail(ctx.error());
  return RecipientContext(suite, std::move(*ctx));
}

// Also runs on a moved-from context, whose two arrays were copied by the move and still hold
// secrets.
Context::~Context() {
  OPENSSL_cleanse(km_.key.data(), km_.key.size());
  OPENSSL_cleanse(km_.base_nonce.data(), km_.base_nonce.size());
  OPENSSL_cleanse(km_.exporter_secret.data(), km_.exporter_secret.size());
}

Result<std::array<uint8_t, 12>> Context::NextNonce() const {
  if (suite_.aead == kAeadExportOnly) return Fail(Error(ErrUnsupportedSuite, "hpke: export-only context"));
  // The sequence is 64 bits wide, below the 96-bit limit of the nonce.
  if (seq_ == UINT64_MAX) return Fail(ErrMessageLimit);
  std::array<uint8_t, 12> nonce = km_.base_nonce;
  // XORs the sequence number, big-endian, into the last eight bytes. Sequence 1 changes only
  // nonce[11] by 1, and 256 changes only nonce[10] by 1.
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return nonce;
}

Result<std::vector<uint8_t>> Context::SealNext(std::span<const uint8_t> aad, std::span<const uint8_t> pt) {
  NIMBRA_TRY(auto nonce, NextNonce());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  Bytes out(pt.size() + kTagSize);
  int len = 0;
  // A null output buffer marks the data as associated data, which has to go in before the
  // plaintext. The tag can be read only after the final call and lands right behind the
  // ciphertext.
  bool ok = c && EVP_EncryptInit_ex(c.get(), Cipher(suite_.aead), nullptr, km_.key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(c.get(), out.data(), &len, pt.data(), static_cast<int>(pt.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), out.data() + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + pt.size()) == 1;
  if (!ok) return Fail(Error::New("hpke: seal failed"));
  // Moving on after each sealed message keeps a nonce from serving twice under one key.
  ++seq_;
  return out;
}

Result<std::vector<uint8_t>> Context::OpenNext(std::span<const uint8_t> aad, std::span<const uint8_t> ct) {
  NIMBRA_TRY(auto nonce, NextNonce());
  // Without this check the subtraction below would wrap. Exactly 16 bytes is a tag over an empty
  // plaintext.
  if (ct.size() < kTagSize) return Fail(ErrOpen);
  const size_t n = ct.size() - kTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  Bytes out(n);
  int len = 0;
  std::array<uint8_t, kTagSize> tag;
  std::memcpy(tag.data(), ct.data() + n, kTagSize);
  // The expected tag must be set before the final call, which is where it is compared.
  bool ok = c && EVP_DecryptInit_ex(c.get(), Cipher(suite_.aead), nullptr, km_.key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), out.data(), &len, ct.data(), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.get(), out.data() + len, &len) == 1;
  if (!ok) {
    // The plaintext was written before the tag was compared, so unauthenticated bytes are wiped.
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(ErrOpen);
  }
  ++seq_;
  return out;
}

Result<std::vector<uint8_t>> Context::Export(std::span<const uint8_t> exporter_context, size_t length) const {
  // HkdfExpand treats this length as fatal, so a caller's request is turned into an ordinary error
  // first.
  if (length > 255 * 32) return Fail(Error(ErrInvalidArgument, "hpke: export length too large"));
  return LabeledExpand(HpkeSuiteId(suite_), km_.exporter_secret, "sec", exporter_context, length);
}

}  // namespace nimbra::hpke
