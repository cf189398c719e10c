/*
 * Wraps OpenSSL for a TLS engine: key derivation, the handshake transcript, record encryption, key
 * agreement and signatures. HKDF and the TLS 1.2 PRF are both built on Hmac, with Md and HashLen
 * tying a Hash value to its digest and size. Transcript keeps the raw messages beside the running
 * digest, so the hash can be chosen after messages were added. A client generates a share, sends
 * its public half and calls Agree on the reply; RespondKeyShare does the server's side in one
 * call. The ML-KEM half comes from process-wide hooks under a mutex, which must be installed
 * before hybrid shares work.
 */
#include "component/tlsengine/crypto.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <mutex>

namespace nimbra::tlsengine {

const EVP_MD* Md(Hash h) { return h == Hash::kSha384 ? EVP_sha384() : EVP_sha256(); }
size_t HashLen(Hash h) { return h == Hash::kSha384 ? 48 : 32; }

Bytes Digest(Hash h, ByteView data) {
  Bytes out(HashLen(h));
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, Md(h), nullptr);
  return out;
}

Bytes Hmac(Hash h, ByteView key, ByteView data) {
  Bytes out(HashLen(h));
  unsigned n = 0;
  // OpenSSL's HMAC interface gives a null key pointer a meaning of its own, so an empty key is
  // passed as a real address with length 0.
  static const uint8_t kEmpty = 0;
  HMAC(Md(h), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       out.data(), &n);
  return out;
}

Bytes HkdfExtract(Hash h, ByteView salt, ByteView ikm) {
  // Declared outside the if because salt is a view: once it points at these bytes, they must live
  // until Hmac has read them.
  Bytes zero;
  if (salt.empty()) {
    zero.assign(HashLen(h), 0);
    salt = zero;
  }
  return Hmac(h, salt, ikm);
}

// Each block is the HMAC of the previous block, info and a counter that starts at 1; the first
// round has no previous block. For 48 bytes with SHA-256, two rounds give 64 bytes and the final
// resize cuts them to 48. The counter is a single byte, so len may be at most 255 hash lengths, or
// 8160 bytes for SHA-256.
Bytes HkdfExpand(Hash h, ByteView prk, ByteView info, size_t len) {
  Bytes out;
  Bytes t;
  uint8_t counter = 1;
  while (out.size() < len) {
    Bytes in(t);
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(counter++);
    t = Hmac(h, prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

// Builds the HKDF info as a two-byte output length, the prefixed label and the context. For label
// "key", an empty context and len 16 that is 00 10, then 09 (6 for "tls13 " plus 3), the nine
// characters, and 00 for the context: 13 bytes. Label and context lengths must each fit in one
// byte.
Bytes ExpandLabel(Hash h, ByteView secret, std::string_view label, ByteView context, size_t len) {
  Bytes info;
  Writer w(info);
  w.U16(static_cast<uint16_t>(len));
  w.U8(static_cast<uint8_t>(6 + label.size()));
  w.Put("tls13 ");
  w.Put(label);
  w.Prefixed(1, context);
  return HkdfExpand(h, secret, info, len);
}

// Runs two HMAC chains: a is rehashed from its own last value, starting at label plus seed, and
// each output block is the HMAC of a followed by label plus seed. Unlike HkdfExpand there is no
// counter, so the length has no such limit; extra bytes of the last block are dropped.
Bytes Prf12(Hash h, ByteView secret, std::string_view label, ByteView seed, size_t len) {
  Bytes ls(label.begin(), label.end());
  ls.insert(ls.end(), seed.begin(), seed.end());
  Bytes out;
  Bytes a = ls;
  while (out.size() < len) {
    a = Hmac(h, secret, a);
    Bytes in(a);
    in.insert(in.end(), ls.begin(), ls.end());
    Bytes p = Hmac(h, secret, in);
    out.insert(out.end(), p.begin(), p.end());
  }
  out.resize(len);
  return out;
}

// --- transcript ----------------------------------------------------------------

Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

// Builds a fresh context and replays pending_ into it, so whatever pending_ holds at the call is
// what the digest covers. Reset and RestartWithMessageHash depend on this and change pending_
// first. Calling it again drops the old context.
void Transcript::SetHash(Hash h) {
  hash_ = h;
  EVP_MD_CTX_free(ctx_);
  ctx_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx_, Md(h), nullptr);
  EVP_DigestUpdate(ctx_, pending_.data(), pending_.size());
}

void Transcript::Add(ByteView msg) {
  if (ctx_) EVP_DigestUpdate(ctx_, msg.data(), msg.size());
  // Kept even while a context is running, because Messages returns these bytes and a later SetHash
  // replays them.
  pending_.insert(pending_.end(), msg.begin(), msg.end());
}

// Finalises a copy of the context, since finalising ends a digest and more messages may still
// follow. Before SetHash has run, it hashes the stored messages with the default SHA-256.
Bytes Transcript::Current() const {
  if (!ctx_) return Digest(hash_, pending_);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(c, ctx_);
  Bytes out(HashLen(hash_));
  unsigned n = 0;
  EVP_DigestFinal_ex(c, out.data(), &n);
  EVP_MD_CTX_free(c);
  return out;
}

void Transcript::Reset(ByteView messages) {
  pending_.assign(messages.begin(), messages.end());
  if (ctx_) SetHash(hash_);
}

// Replaces the history with one synthetic message: type 254, a three-byte length and the digest so
// far. With SHA-256 that is 254, 0, 0, 32 and 32 bytes of hash, 36 in all.
void Transcript::RestartWithMessageHash() {
  // The digest must be taken before pending_ is cleared and the context rebuilt, as both sources
  // of it are gone afterwards.
  Bytes h = Current();
  pending_.clear();
  Bytes msg{254, 0, 0, static_cast<uint8_t>(h.size())};
  msg.insert(msg.end(), h.begin(), h.end());
  // pending_ is empty here, so the new context starts from nothing and the Add below counts the
  // message exactly once.
  SetHash(hash_);
  Add(msg);
}

// --- suites and AEAD ---------------------------------------------------------------

std::optional<Suite> LookupSuite(uint16_t id) {
  using C = Cipher;
  using H = Hash;
  // The last flag separates pairs that differ only in the server's key type: 0xc02b is the ECDSA
  // form of 0xc02f. The TLS 1.3 ids leave it false because those suites do not name a key type.
  switch (id) {
    case 0x1301: return Suite{id, C::kAes128Gcm, H::kSha256, true, false};
    case 0x1302: return Suite{id, C::kAes256Gcm, H::kSha384, true, false};
    case 0x1303: return Suite{id, C::kChaCha20Poly1305, H::kSha256, true, false};
    case 0xc02b: return Suite{id, C::kAes128Gcm, H::kSha256, false, true};
    case 0xc02f: return Suite{id, C::kAes128Gcm, H::kSha256, false, false};
    case 0xc02c: return Suite{id, C::kAes256Gcm, H::kSha384, false, true};
    case 0xc030: return Suite{id, C::kAes256Gcm, H::kSha384, false, false};
    case 0xcca9: return Suite{id, C::kChaCha20Poly1305, H::kSha256, false, true};
    case 0xcca8: return Suite{id, C::kChaCha20Poly1305, H::kSha256, false, false};
    default: return std::nullopt;
  }
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}
// Both pointers start as null through their member initialisers, so the assignment has nothing to
// free in a new object.
Aead::Aead(Aead&& o) noexcept { *this = std::move(o); }
Aead& Aead::operator=(Aead&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    // Leaving null in the source keeps its destructor from freeing contexts that now belong to
    // this object.
    enc_ = std::exchange(o.enc_, nullptr);
    dec_ = std::exchange(o.dec_, nullptr);
  }
  return *this;
}

Result<Aead> Aead::New(Cipher c, ByteView key) {
  const EVP_CIPHER* ci = c == Cipher::kAes128Gcm   ? EVP_aes_128_gcm()
                         : c == Cipher::kAes256Gcm ? EVP_aes_256_gcm()
                                                   : EVP_chacha20_poly1305();
  // The init calls below take a bare pointer and read as many bytes as the cipher needs, so the
  // length must be checked first: 16 for AES-128, 32 for the other two.
  if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(ci))) return Failf("tls: bad key length");
  Aead a;
  a.enc_ = EVP_CIPHER_CTX_new();
  a.dec_ = EVP_CIPHER_CTX_new();
  // Sets cipher and key but no nonce; Seal and Open later pass only a nonce and keep the key. If
  // either call fails, the destructor of a frees both contexts.
  if (EVP_EncryptInit_ex(a.enc_, ci, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(a.dec_, ci, nullptr, key.data(), nullptr) != 1)
    return Failf("tls: cipher setup failed");
  return a;
}

// The order is fixed by the EVP interface: nonce, additional data, plaintext, final, and only then
// the tag. The additional data goes in with a null output pointer, which marks it as authenticated
// but not encrypted. The caller must not use a nonce twice under one key, since both GCM and
// ChaCha20-Poly1305 lose their protection then.
bool Aead::Seal(const uint8_t nonce[12], ByteView aad, uint8_t* data, size_t len, uint8_t* tag) {
  int n = 0;
  if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (EVP_EncryptUpdate(enc_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  // An empty record skips this call and still gets a tag over the additional data.
  if (len && EVP_EncryptUpdate(enc_, data, &n, data, static_cast<int>(len)) != 1) return false;
  if (EVP_EncryptFinal_ex(enc_, data + len, &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagLen, tag) == 1;
}

// Decrypts in place before the tag is compared, which happens in the final call. When this returns
// false, data may already be overwritten with unauthenticated plaintext and must not be used.
bool Aead::Open(const uint8_t nonce[12], ByteView aad, uint8_t* data, size_t len, const uint8_t* tag) {
  int n = 0;
  if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (EVP_DecryptUpdate(dec_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (len && EVP_DecryptUpdate(dec_, data, &n, data, static_cast<int>(len)) != 1) return false;
  // The control call takes a non-const pointer for reading and setting tags alike; setting only
  // reads it, so the cast is harmless to the caller's bytes.
  if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagLen, const_cast<uint8_t*>(tag)) != 1) return false;
  return EVP_DecryptFinal_ex(dec_, data + len, &n) == 1;
}

void RandomBytes(uint8_t* p, size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) Fatal("tls: random source failed");
}

// --- key shares ---------------------------------------------------------------------

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Zero means no NIST curve. X25519 gives zero as well, so callers test for it before they come
// here.
int CurveNid(uint16_t g) {
  switch (g) {
    case group::kP256: return NID_X9_62_prime256v1;
    case group::kP384: return NID_secp384r1;
    case group::kP521: return NID_secp521r1;
    default: return 0;
  }
}

// k stays null for a group that matches neither branch, so one check covers both an unsupported
// group and a failed generation.
Result<PkeyPtr> GenerateKey(uint16_t g) {
  EVP_PKEY* k = nullptr;
  if (g == group::kX25519) {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  } else if (int nid = CurveNid(g)) {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", OBJ_nid2sn(nid));
  }
  if (!k) return Failf("tls: key generation failed for group {}", g);
  return PkeyPtr(k, EVP_PKEY_free);
}

Bytes PublicOf(EVP_PKEY* k, uint16_t g) {
  Bytes out;
  if (g == group::kX25519) {
    size_t n = 32;
    out.resize(n);
    EVP_PKEY_get_raw_public_key(k, out.data(), &n);
  } else {
    // OpenSSL allocates this buffer, so the bytes are copied out and the buffer freed here. A
    // P-256 point takes 65 bytes: the format byte and two 32-byte coordinates.
    unsigned char* p = nullptr;
    size_t n = EVP_PKEY_get1_encoded_public_key(k, &p);
    out.assign(p, p + n);
    OPENSSL_free(p);
  }
  return out;
}

Result<PkeyPtr> PeerKey(uint16_t g, ByteView pub) {
  if (g == group::kX25519) {
    if (pub.size() != 32) return Failf("tls: invalid server key share");
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
    if (!k) return Failf("tls: invalid server key share");
    return PkeyPtr(k, EVP_PKEY_free);
  }
  int nid = CurveNid(g);
  // A leading 4 marks an uncompressed point, the only form accepted here.
  if (!nid || pub.empty() || pub[0] != 4) return Failf("tls: invalid server key share");
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  OSSL_PARAM params[3];
  // These entries hold pointers to the name and to pub rather than copies, so pub must stay valid
  // until fromdata returns. A length of 0 lets OpenSSL measure the string itself.
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(OBJ_nid2sn(nid)), 0);
  params[1] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(pub.data()), pub.size());
  params[2] = OSSL_PARAM_construct_end();
  bool ok = pc && EVP_PKEY_fromdata_init(pc) == 1 && EVP_PKEY_fromdata(pc, &k, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(pc);
  if (!ok || !k) return Failf("tls: invalid server key share");
  // fromdata does not check that the point is on the curve.
  EVP_PKEY_CTX* chk = EVP_PKEY_CTX_new(k, nullptr);
  ok = chk && EVP_PKEY_public_check(chk) == 1;
  EVP_PKEY_CTX_free(chk);
  if (!ok) {
    // k is still a raw pointer at this point; ownership passes to PkeyPtr only on the successful
    // return.
    EVP_PKEY_free(k);
    return Failf("tls: invalid server key share");
  }
  return PkeyPtr(k, EVP_PKEY_free);
}

// Asks for the size with a null buffer, then derives into a buffer of that size. The second resize
// follows the length actually written.
Result<Bytes> Derive(EVP_PKEY* priv, EVP_PKEY* peer) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(priv, nullptr);
  size_t n = 0;
  Bytes out;
  bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, peer) == 1 &&
            EVP_PKEY_derive(c, nullptr, &n) == 1;
  if (ok) {
    out.resize(n);
    ok = EVP_PKEY_derive(c, out.data(), &n) == 1;
    out.resize(n);
  }
  EVP_PKEY_CTX_free(c);
  if (!ok) return Failf("tls: key agreement failed");
  // An all-zero X25519 result means a small-order point.
  bool zero = true;
  // zero starts as true, so an empty result is refused along with an all-zero one.
  for (uint8_t b : out) zero = zero && b == 0;
  if (zero) return Failf("tls: key agreement failed");
  return out;
}

// Member order matters: pub_ is computed from key_, so key_ must be declared, and thereby
// initialised, before it. The private key stays after Agree, and EcdhKey lends it without giving
// up ownership.
class EcdheShare final : public KeyShare {
 public:
  EcdheShare(uint16_t g, PkeyPtr k) : group_(g), key_(std::move(k)), pub_(PublicOf(key_.get(), g)) {}
  uint16_t Group() const override { return group_; }
  const Bytes& Public() const override { return pub_; }
  Result<Bytes> Agree(ByteView peer) override {
    NIMBRA_TRY(auto pk, PeerKey(group_, peer));
    return Derive(key_.get(), pk.get());
  }
  evp_pkey_st* EcdhKey() const override { return key_.get(); }

 private:
  uint16_t group_;
  PkeyPtr key_;
  Bytes pub_;
};

std::mutex g_kem_mu;
KemHooks g_kem;

// Returns a copy so that the hooks run without the lock held; a slow hook does not block others,
// and a hook may itself call SetMlKem768.
KemHooks Kem() {
  std::lock_guard l(g_kem_mu);
  return g_kem;
}

constexpr size_t kMlKemPublic = 1184, kMlKemCiphertext = 1088;

// X25519MLKEM768: ML-KEM-768 first, then X25519, in both shares and secrets.
class HybridShare final : public KeyShare {
 public:
  // Takes the 1184-byte ML-KEM key first and appends the 32 X25519 bytes, giving a 1216-byte
  // public share. The X25519 share must not be null.
  HybridShare(Bytes kem_pub, Bytes kem_secret, std::unique_ptr<EcdheShare> x)
      : kem_secret_(std::move(kem_secret)), x_(std::move(x)) {
    pub_ = std::move(kem_pub);
    pub_.insert(pub_.end(), x_->Public().begin(), x_->Public().end());
  }
  uint16_t Group() const override { return group::kX25519MLKEM768; }
  const Bytes& Public() const override { return pub_; }
  Result<Bytes> Agree(ByteView peer) override {
    // The exact size, 1088 + 32 = 1120, is checked first because the split below relies on it.
    if (peer.size() != kMlKemCiphertext + 32) return Failf("tls: invalid server key share");
    auto kem = Kem();
    if (!kem.decapsulate) return Fail(ErrNotSupported);
    NIMBRA_TRY(Bytes ss, kem.decapsulate(kem_secret_, peer.first(kMlKemCiphertext)));
    NIMBRA_TRY(Bytes xs, x_->Agree(peer.subspan(kMlKemCiphertext)));
    // The ML-KEM secret comes before the X25519 one; RespondKeyShare joins them in the same order,
    // and the two sides get different keys if either changes.
    ss.insert(ss.end(), xs.begin(), xs.end());
    return ss;
  }
  evp_pkey_st* EcdhKey() const override { return x_->EcdhKey(); }

 private:
  Bytes kem_secret_;
  std::unique_ptr<EcdheShare> x_;
  Bytes pub_;
};

}  // namespace

// Hybrid shares look the hooks up again when they agree, so a replacement also affects shares
// generated earlier.
void SetMlKem768(KemHooks hooks) {
  std::lock_guard l(g_kem_mu);
  g_kem = std::move(hooks);
}

bool GroupSupported(uint16_t g) {
  // Only generate is tested here; encapsulate and decapsulate are checked where they are used and
  // give ErrNotSupported when unset.
  if (g == group::kX25519MLKEM768) return static_cast<bool>(Kem().generate);
  return g == group::kX25519 || CurveNid(g) != 0;
}

Result<KeySharePtr> GenerateKeyShare(uint16_t g) {
  if (g == group::kX25519MLKEM768) {
    auto kem = Kem();
    if (!kem.generate) return Fail(Error(ErrNotSupported).Wrap("tls: X25519MLKEM768"));
    NIMBRA_TRY(auto kp, kem.generate());
    NIMBRA_TRY(auto x, GenerateKey(group::kX25519));
    return KeySharePtr(std::make_unique<HybridShare>(std::move(kp.first), std::move(kp.second),
                                                     std::make_unique<EcdheShare>(group::kX25519, std::move(x))));
  }
  NIMBRA_TRY(auto k, GenerateKey(g));
  return KeySharePtr(std::make_unique<EcdheShare>(g, std::move(k)));
}

Result<KeySharePtr> KeyShareFromPrivate(uint16_t g, ByteView priv) {
  if (g != group::kX25519 || priv.size() != 32) return Fail(ErrNotSupported);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (!k) return Failf("tls: bad X25519 private key");
  return KeySharePtr(std::make_unique<EcdheShare>(g, PkeyPtr(k, EVP_PKEY_free)));
}

// The server's key pair lives only for this call. For the hybrid group, 1184 + 32 = 1216 bytes
// come in and the reply is the ciphertext followed by the X25519 public key; other groups leave
// the size check to PeerKey inside Agree.
Result<ServerShare> RespondKeyShare(uint16_t g, ByteView client_public) {
  if (g == group::kX25519MLKEM768) {
    if (client_public.size() != kMlKemPublic + 32) return Failf("tls: invalid client key share");
    auto kem = Kem();
    if (!kem.encapsulate) return Fail(ErrNotSupported);
    NIMBRA_TRY(auto enc, kem.encapsulate(client_public.first(kMlKemPublic)));
    NIMBRA_TRY(auto x, GenerateKeyShare(group::kX25519));
    NIMBRA_TRY(Bytes xs, x->Agree(client_public.subspan(kMlKemPublic)));
    ServerShare s;
    s.public_key = std::move(enc.first);
    s.public_key.insert(s.public_key.end(), x->Public().begin(), x->Public().end());
    s.secret = std::move(enc.second);
    s.secret.insert(s.secret.end(), xs.begin(), xs.end());
    return s;
  }
  NIMBRA_TRY(auto share, GenerateKeyShare(g));
  NIMBRA_TRY(Bytes secret, share->Agree(client_public));
  return ServerShare{share->Public(), std::move(secret)};
}

// --- signatures -------------------------------------------------------------------------

namespace {

// What OpenSSL needs to run one signature scheme. A null md is for Ed25519 and Ed448, which take
// the message itself instead of a digest chosen by the caller.
struct SchemeInfo {
  int key_type;  // EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_ED25519...
  const EVP_MD* md;
  bool pss;
  int curve;  // for ECDSA in TLS 1.3; 0 for any
};

std::optional<SchemeInfo> Scheme(uint16_t s) {
  switch (s) {
    case sig::kRsaPkcs1Sha1: return SchemeInfo{EVP_PKEY_RSA, EVP_sha1(), false, 0};
    case sig::kRsaPkcs1Sha256: return SchemeInfo{EVP_PKEY_RSA, EVP_sha256(), false, 0};
    case sig::kRsaPkcs1Sha384: return SchemeInfo{EVP_PKEY_RSA, EVP_sha384(), false, 0};
    case sig::kRsaPkcs1Sha512: return SchemeInfo{EVP_PKEY_RSA, EVP_sha512(), false, 0};
    case sig::kEcdsaSha1: return SchemeInfo{EVP_PKEY_EC, EVP_sha1(), false, 0};
    case sig::kEcdsaP256: return SchemeInfo{EVP_PKEY_EC, EVP_sha256(), false, NID_X9_62_prime256v1};
    case sig::kEcdsaP384: return SchemeInfo{EVP_PKEY_EC, EVP_sha384(), false, NID_secp384r1};
    case sig::kEcdsaP521: return SchemeInfo{EVP_PKEY_EC, EVP_sha512(), false, NID_secp521r1};
    // The Rsae and Pss families use the same padding and differ in the key they need: a plain RSA
    // key here, a key restricted to PSS for the other.
    case sig::kPssRsae256: return SchemeInfo{EVP_PKEY_RSA, EVP_sha256(), true, 0};
    case sig::kPssRsae384: return SchemeInfo{EVP_PKEY_RSA, EVP_sha384(), true, 0};
    case sig::kPssRsae512: return SchemeInfo{EVP_PKEY_RSA, EVP_sha512(), true, 0};
    case sig::kPssPss256: return SchemeInfo{EVP_PKEY_RSA_PSS, EVP_sha256(), true, 0};
    case sig::kPssPss384: return SchemeInfo{EVP_PKEY_RSA_PSS, EVP_sha384(), true, 0};
    case sig::kPssPss512: return SchemeInfo{EVP_PKEY_RSA_PSS, EVP_sha512(), true, 0};
    case sig::kEd25519: return SchemeInfo{EVP_PKEY_ED25519, nullptr, false, 0};
    case sig::kEd448: return SchemeInfo{EVP_PKEY_ED448, nullptr, false, 0};
    default: return std::nullopt;
  }
}

// Gives 0 both for a key without a group name and for a name OpenSSL does not know, so neither
// equals a curve that a scheme demands.
int KeyCurve(EVP_PKEY* k) {
  char name[64] = {};
  size_t n = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &n) != 1) return 0;
  return OBJ_sn2nid(name);
}

}  // namespace

bool SchemeFitsKey(uint16_t scheme, EVP_PKEY* key) {
  auto s = Scheme(scheme);
  if (!s || !key) return false;
  int t = EVP_PKEY_get_base_id(key);
  if (t != s->key_type) return false;
  // A P-384 key is refused for kEcdsaP256 even though both are EC keys; kEcdsaSha1 has curve 0 and
  // takes any curve.
  if (s->curve && KeyCurve(key) != s->curve) return false;
  return true;
}

// Compares only the key's type with the scheme; the curve test belongs to SchemeFitsKey.
Result<> VerifySignature(uint16_t scheme, EVP_PKEY* pub, ByteView data, ByteView signature) {
  auto s = Scheme(scheme);
  if (!s) return Failf("tls: unsupported signature algorithm {:#06x}", scheme);
  int t = EVP_PKEY_get_base_id(pub);
  bool type_ok = t == s->key_type || (s->key_type == EVP_PKEY_RSA_PSS && t == EVP_PKEY_RSA_PSS);
  if (!type_ok) return Failf("tls: signature algorithm {:#06x} does not match the certificate key", scheme);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  // Owned by c once the init call has set it, so it is not freed separately.
  EVP_PKEY_CTX* pc = nullptr;
  bool ok = EVP_DigestVerifyInit(c, &pc, s->md, nullptr, pub) == 1;
  if (ok && s->pss) {
    // TLS fixes the PSS salt at the digest's length, so a signature with another salt length fails
    // here.
    ok = EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // The one-shot call is needed because Ed25519 and Ed448 cannot be fed in pieces.
  ok = ok && EVP_DigestVerify(c, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) return Failf("tls: invalid signature by the server certificate");
  return Ok();
}

// Does not consult key_type, so the caller must pair scheme and key beforehand, as SchemeFitsKey
// does.
Result<Bytes> Sign(uint16_t scheme, EVP_PKEY* key, ByteView data) {
  auto s = Scheme(scheme);
  if (!s) return Failf("tls: unsupported signature algorithm {:#06x}", scheme);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pc = nullptr;
  bool ok = EVP_DigestSignInit(c, &pc, s->md, nullptr, key) == 1;
  if (ok && s->pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  size_t n = 0;
  Bytes out;
  ok = ok && EVP_DigestSign(c, nullptr, &n, data.data(), data.size()) == 1;
  if (ok) {
    out.resize(n);
    ok = EVP_DigestSign(c, out.data(), &n, data.data(), data.size()) == 1;
    // The first call reports an upper bound. ECDSA signatures are DER-encoded and vary in length,
    // so the buffer is cut to what was written.
    out.resize(n);
  }
  EVP_MD_CTX_free(c);
  if (!ok) return Failf("tls: signing failed");
  return out;
}

}  // namespace nimbra::tlsengine
