/*
 * Derives QUIC packet keys and adds or removes packet and header protection, calling libcrypto's
 * provider functions directly for the per-packet work. A traffic secret goes through HKDF labels
 * picked by version into an AEAD key, an IV and a header key; the Initial level first makes its
 * secret from a version salt and a connection ID. A sender seals the payload and then masks the
 * header, because the mask is computed from the ciphertext. A receiver unmasks first, because the
 * nonce needs the packet number. AEAD contexts are keyed once and given a new IV per packet, so
 * they carry state and calls on one context must not overlap.
 */
#include "transport/quic/protection.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <strings.h>

#include <cstring>

namespace nimbra::quic {

namespace te = tlsengine;

namespace {

// Fixed and public, so both ends reach the same Initial keys with no earlier exchange. One changed
// byte would make the first packets fail their tag at the peer.
constexpr uint8_t kSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                               0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kSaltV2[] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                               0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};
constexpr uint8_t kRetryKeyV1[] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                   0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kRetryNonceV1[] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr uint8_t kRetryKeyV2[] = {0x8f, 0xb4, 0xb0, 0x1b, 0x56, 0xac, 0x48, 0xe2,
                                   0x60, 0xfb, 0xcb, 0xce, 0xad, 0x7c, 0xcc, 0x92};
constexpr uint8_t kRetryNonceV2[] = {0xd8, 0x69, 0x69, 0xbc, 0x2d, 0x7c, 0x6d, 0x99, 0x90, 0xef, 0xb0, 0x4a};

// Positional, in the order key, iv, hp, ku of Labels. Swapped strings would still compile and show
// up only as packets the peer cannot open.
const Labels kLabelsV1{"quic key", "quic iv", "quic hp", "quic ku"};
const Labels kLabelsV2{"quicv2 key", "quicv2 iv", "quicv2 hp", "quicv2 ku"};

// Serves both the packet key and the header key: 16 bytes for AES-128-GCM, 32 for AES-256-GCM and
// ChaCha20-Poly1305.
size_t KeyLen(te::Cipher c) { return c == te::Cipher::kAes128Gcm ? 16 : 32; }

}  // namespace

// A version other than kVersion2 gets the version 1 labels with no error, so the version must be
// settled before keys are derived.
const Labels& LabelsOf(uint32_t version) { return version == kVersion2 ? kLabelsV2 : kLabelsV1; }

namespace detail {

// The EVP layer asks the provider for the IV length on every init and moves
// the tag through a named-parameter call, each a string search over the
// provider's parameter names: per packet, that showed in profiles beside
// the cipher itself. The same provider functions are called here directly,
// with the IV length known and the tag parameter built once per call on the
// stack; what the provider still matches by name is its one tag entry.
struct CipherFns {
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* set = nullptr;
  // Handed to newctx as the provider's own state; it belongs to the provider and is not freed
  // here.
  void* provctx = nullptr;
  // Held for the process's life (it keeps the provider loaded), and
  // reachable from here so leak checkers see it as in use.
  EVP_CIPHER* cipher = nullptr;
  // The eight pointers are called without further null checks, so a table lacking one of them must
  // not leave FnsOf.
  bool Ok() const { return newctx && freectx && einit && dinit && update && final && get && set; }
};

namespace {

// Compares whole names from a colon-separated list, ignoring case. In "AES-128-GCM:alias" the
// first cut is at 11, so "aes-128-gcm" matches and "AES-128" does not, its size being 7.
bool NameListed(const char* names, std::string_view want) {
  std::string_view all(names);
  while (!all.empty()) {
    size_t cut = all.find(':');
    std::string_view one = all.substr(0, cut);
    if (one.size() == want.size() && strncasecmp(one.data(), want.data(), want.size()) == 0) return true;
    // The last name has no colon. Without this break npos + 1 would wrap to 0, nothing would be
    // removed and the loop would not end.
    if (cut == std::string_view::npos) break;
    all.remove_prefix(cut + 1);
  }
  return false;
}

// Copies the provider's function pointers for one cipher. When the fetch fails or the name is not
// found the pointers stay null, which Ok() reports; no error is raised here.
CipherFns Lookup(const char* name) {
  CipherFns f;
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (!c) return f;
  f.cipher = c;
  const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(c);
  int no_cache = 0;
  const OSSL_ALGORITHM* algs = prov ? OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_cache) : nullptr;
  // The table ends at an entry with null names, and a failed query gives a null table that skips
  // the loop.
  for (const OSSL_ALGORITHM* a = algs; a && a->algorithm_names; ++a) {
    if (!NameListed(a->algorithm_names, name)) continue;
    // A function_id of 0 ends the dispatch list. The accessors cast the generic pointer in an
    // entry to its real signature, so a case must pair an id with its own accessor.
    for (const OSSL_DISPATCH* d = a->implementation; d->function_id; ++d) {
      switch (d->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX: f.newctx = OSSL_FUNC_cipher_newctx(d); break;
        case OSSL_FUNC_CIPHER_FREECTX: f.freectx = OSSL_FUNC_cipher_freectx(d); break;
        case OSSL_FUNC_CIPHER_ENCRYPT_INIT: f.einit = OSSL_FUNC_cipher_encrypt_init(d); break;
        case OSSL_FUNC_CIPHER_DECRYPT_INIT: f.dinit = OSSL_FUNC_cipher_decrypt_init(d); break;
        case OSSL_FUNC_CIPHER_UPDATE: f.update = OSSL_FUNC_cipher_update(d); break;
        case OSSL_FUNC_CIPHER_FINAL: f.final = OSSL_FUNC_cipher_final(d); break;
        case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: f.get = OSSL_FUNC_cipher_get_ctx_params(d); break;
        case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: f.set = OSSL_FUNC_cipher_set_ctx_params(d); break;
        default: break;
      }
    }
    break;
  }
  // Gives back the table only. The copied pointers stay callable because f.cipher keeps the
  // provider loaded.
  if (algs) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
  f.provctx = prov ? OSSL_PROVIDER_get0_provider_ctx(prov) : nullptr;
  return f;
}

const CipherFns* FnsOf(const char* name) {
  // The first call looks up all six ciphers, once and under the language's lock for local statics.
  // CipherCtx keeps pointers to these objects, so they must have static lifetime.
  static const CipherFns kAes128Gcm = Lookup("AES-128-GCM"), kAes256Gcm = Lookup("AES-256-GCM"),
                         kChaChaPoly = Lookup("ChaCha20-Poly1305"), kAes128Ecb = Lookup("AES-128-ECB"),
                         kAes256Ecb = Lookup("AES-256-ECB"), kChaCha = Lookup("ChaCha20");
  std::string_view n(name);
  const CipherFns* f = n == "AES-128-GCM"         ? &kAes128Gcm
                       : n == "AES-256-GCM"       ? &kAes256Gcm
                       : n == "ChaCha20-Poly1305" ? &kChaChaPoly
                       : n == "AES-128-ECB"       ? &kAes128Ecb
                       : n == "AES-256-ECB"       ? &kAes256Ecb
                       : n == "ChaCha20"          ? &kChaCha
                                                  : nullptr;
  return f && f->Ok() ? f : nullptr;
}

// Holds the caller's pointer, not a copy: get writes the 16 tag bytes through it, set reads them
// from it.
OSSL_PARAM TagParam(void* tag) {
  return OSSL_PARAM{OSSL_CIPHER_PARAM_AEAD_TAG, OSSL_PARAM_OCTET_STRING, tag, kTagLen, OSSL_PARAM_UNMODIFIED};
}

}  // namespace

CipherCtx::~CipherCtx() {
  if (ctx_) fns_->freectx(ctx_);
}
// Taking ctx_ and leaving null behind keeps one owner, so the context is freed once.
CipherCtx::CipherCtx(CipherCtx&& o) noexcept : fns_(o.fns_), ctx_(std::exchange(o.ctx_, nullptr)) {}
CipherCtx& CipherCtx::operator=(CipherCtx&& o) noexcept {
  if (this != &o) {
    // Must run before fns_ is replaced: a context goes back to the table that made it. The
    // self-move check above matters too, since otherwise ctx_ would keep the pointer just freed.
    if (ctx_) fns_->freectx(ctx_);
    fns_ = o.fns_;
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

Result<CipherCtx> CipherCtx::New(const char* name, ByteView key, bool encrypt) {
  CipherCtx c;
  c.fns_ = FnsOf(name);
  if (!c.fns_) return Failf("quic: cipher {} unavailable", name);
  c.ctx_ = c.fns_->newctx(c.fns_->provctx);
  if (!c.ctx_) return Failf("quic: out of memory");
  auto init = encrypt ? c.fns_->einit : c.fns_->dinit;
  // Sets the key without an IV; the AEAD calls later pass an IV without a key. On failure the
  // destructor of c frees the context.
  if (init(c.ctx_, key.data(), key.size(), nullptr, 0, nullptr) != 1) return Failf("quic: {} key setup failed", name);
  return c;
}

Result<PacketAead> PacketAead::New(te::Cipher c, ByteView key) {
  const char* name = c == te::Cipher::kAes128Gcm   ? "AES-128-GCM"
                     : c == te::Cipher::kAes256Gcm ? "AES-256-GCM"
                                                   : "ChaCha20-Poly1305";
  if (key.size() != KeyLen(c)) return Failf("quic: packet key of {} bytes", key.size());
  PacketAead a;
  // One context per direction, so sealing does not disturb the state used for opening.
  NIMBRA_TRY(a.enc_, CipherCtx::New(name, key, true));
  NIMBRA_TRY(a.dec_, CipherCtx::New(name, key, false));
  return a;
}

// Encrypts in place and writes 16 bytes at tag. A nonce must not be used for two different packets
// under one key.
bool PacketAead::Seal(const uint8_t nonce[12], ByteView aad, uint8_t* data, size_t len, uint8_t* tag) {
  const CipherFns& f = enc_.Fns();
  void* c = enc_.Raw();
  size_t n = 0;
  uint8_t none[16];
  // A null key keeps the key schedule from New and resets only the IV and the running tag.
  if (f.einit(c, nullptr, 0, nonce, 12, nullptr) != 1) return false;
  // A null output pointer marks the input as associated data, which has to go in before the
  // payload.
  if (!aad.empty() && f.update(c, nullptr, &n, aad.size(), aad.data(), aad.size()) != 1) return false;
  if (len && f.update(c, data, &n, len, data, len) != 1) return false;
  if (f.final(c, none, &n, sizeof none) != 1) return false;
  // The tag exists only once final has run; final itself adds no bytes, so `none` is just a place
  // to point at.
  OSSL_PARAM p[2] = {TagParam(tag), OSSL_PARAM_END};
  return f.get(c, p) == 1;
}

// Decrypts in place before the tag is compared. On false, data may already be overwritten with
// unverified bytes and must be dropped.
bool PacketAead::Open(const uint8_t nonce[12], ByteView aad, uint8_t* data, size_t len, const uint8_t* tag) {
  const CipherFns& f = dec_.Fns();
  void* c = dec_.Raw();
  size_t n = 0;
  uint8_t none[16];
  if (f.dinit(c, nullptr, 0, nonce, 12, nullptr) != 1) return false;
  if (!aad.empty() && f.update(c, nullptr, &n, aad.size(), aad.data(), aad.size()) != 1) return false;
  if (len && f.update(c, data, &n, len, data, len) != 1) return false;
  // The cast only fits OSSL_PARAM's type, as set reads the tag. It must come before final, which
  // does the comparison.
  OSSL_PARAM p[2] = {TagParam(const_cast<uint8_t*>(tag)), OSSL_PARAM_END};
  if (f.set(c, p) != 1) return false;
  return f.final(c, none, &n, sizeof none) == 1;
}

}  // namespace detail

Result<HeaderProtector> HeaderProtector::New(te::Cipher c, ByteView key) {
  HeaderProtector h;
  h.chacha_ = c == te::Cipher::kChaCha20Poly1305;
  if (key.size() != KeyLen(c)) return Failf("quic: header protection key of {} bytes", key.size());
  const char* name = h.chacha_ ? "ChaCha20" : c == te::Cipher::kAes128Gcm ? "AES-128-ECB" : "AES-256-ECB";
  // Set up for encryption in both directions: sender and receiver compute the same mask and XOR
  // undoes itself.
  NIMBRA_TRY(h.ctx_, detail::CipherCtx::New(name, key, true));
  if (!h.chacha_) {
    // One block in, one block out: no padding.
    unsigned int zero = 0;
    OSSL_PARAM p[2] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_PADDING, &zero), OSSL_PARAM_END};
    if (h.ctx_.Fns().set(h.ctx_.Raw(), p) != 1) return Failf("quic: header protection setup failed");
  }
  return h;
}

bool HeaderProtector::Mask(const uint8_t sample[16], uint8_t mask[5]) {
  const detail::CipherFns& f = ctx_.Fns();
  void* c = ctx_.Raw();
  size_t n = 0;
  if (chacha_) {
    // The sample is the cipher's 16-byte IV: a little-endian block counter
    // and the 96-bit nonce.
    static constexpr uint8_t kZeros[5] = {};
    // Encrypting zeros yields the raw keystream. The IV must be set again per sample, or the
    // keystream would run on from the last packet.
    if (f.einit(c, nullptr, 0, sample, 16, nullptr) != 1) return false;
    return f.update(c, mask, &n, 5, kZeros, 5) == 1 && n == 5;
  }
  uint8_t block[16];
  // ECB blocks are independent, so no init is needed between samples; the first 5 of 16 output
  // bytes are the mask.
  if (f.update(c, block, &n, sizeof block, sample, 16) != 1 || n != 16) return false;
  std::memcpy(mask, block, 5);
  return true;
}

Result<PacketProtector> PacketProtector::FromSecret(te::Cipher c, te::Hash h, ByteView secret, uint32_t version) {
  PacketProtector p;
  p.cipher_ = c;
  p.hash_ = h;
  p.version_ = version;
  // Kept because Next derives the following phase from it.
  p.secret_.assign(secret.begin(), secret.end());
  const Labels& l = LabelsOf(version);
  Bytes key = te::ExpandLabel(h, secret, l.key, {}, KeyLen(c));
  Bytes iv = te::ExpandLabel(h, secret, l.iv, {}, 12);
  p.hp_ = te::ExpandLabel(h, secret, l.hp, {}, KeyLen(c));
  std::memcpy(p.iv_.data(), iv.data(), 12);
  NIMBRA_TRY(auto aead, detail::PacketAead::New(c, key));
  // Copies of a PacketProtector share these contexts, so they share their state too.
  p.aead_ = std::make_shared<detail::PacketAead>(std::move(aead));
  return p;
}

// Leaves this object usable for late packets of the old phase. The result's HpKey is not meant for
// use: a key update keeps the old header key.
Result<PacketProtector> PacketProtector::Next() const {
  Bytes next = te::ExpandLabel(hash_, secret_, LabelsOf(version_).ku, {}, te::HashLen(hash_));
  return FromSecret(cipher_, hash_, next, version_);
}

void PacketProtector::Nonce(uint64_t pn, uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  // XORs the packet number, big-endian, into the last 8 IV bytes. For pn 0x0102, out[11] takes
  // 0x02 and out[10] takes 0x01; out[0..3] stay as in the IV.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
}

bool PacketProtector::Seal(uint64_t pn, ByteView header, uint8_t* p, size_t n) {
  uint8_t nonce[12];
  Nonce(pn, nonce);
  return aead_->Seal(nonce, header, p, n, p + n);
}

bool PacketProtector::Open(uint64_t pn, ByteView header, uint8_t* p, size_t n) {
  // Keeps n - kTagLen from wrapping. With n = 36 there are 20 ciphertext bytes and the tag is at p
  // + 20; n = 16 is an empty payload.
  if (n < kTagLen) return false;
  uint8_t nonce[12];
  Nonce(pn, nonce);
  return aead_->Open(nonce, header, p, n - kTagLen, p + n - kTagLen);
}

Result<DirectionKeys> DirectionKeys::FromSecret(te::Cipher c, te::Hash h, ByteView secret, uint32_t version) {
  NIMBRA_TRY(auto p, PacketProtector::FromSecret(c, h, secret, version));
  // HpKey is a view into p, so this has to run before p is moved from.
  NIMBRA_TRY(auto hp, HeaderProtector::New(c, p.HpKey()));
  return DirectionKeys{std::move(p), std::move(hp)};
}

InitialSecrets DeriveInitialSecrets(uint32_t version, ByteView dcid) {
  ByteView salt = version == kVersion2 ? ByteView(kSaltV2) : ByteView(kSaltV1);
  Bytes initial = te::HkdfExtract(te::Hash::kSha256, salt, dcid);
  return {te::ExpandLabel(te::Hash::kSha256, initial, "client in", {}, 32),
          te::ExpandLabel(te::Hash::kSha256, initial, "server in", {}, 32)};
}

// client_side names the sender whose packets the keys cover, so an endpoint needs both: one set to
// send, the other to receive.
Result<DirectionKeys> InitialKeys(uint32_t version, ByteView dcid, bool client_side) {
  auto s = DeriveInitialSecrets(version, dcid);
  return DirectionKeys::FromSecret(te::Cipher::kAes128Gcm, te::Hash::kSha256, client_side ? s.client : s.server,
                                   version);
}

bool ProtectHeader(HeaderProtector& hp, uint8_t* buf, size_t len, size_t pn_offset, size_t pn_len) {
  // The sample always starts 4 bytes past pn_offset, as a receiver does not yet know the number's
  // length. With a 1-byte number and the 16-byte tag, the payload needs at least 3 bytes. pn_len
  // must be 1 to 4, for mask has 5 bytes.
  if (len < pn_offset + 4 + 16) return false;
  uint8_t mask[5];
  if (!hp.Mask(buf + pn_offset + 4, mask)) return false;
  // Long headers hide the low 4 bits, short ones the low 5. Bit 0x80 is never masked, so both ends
  // choose alike.
  buf[0] ^= mask[0] & ((buf[0] & 0x80) ? 0x0f : 0x1f);
  for (size_t i = 0; i < pn_len; ++i) buf[pn_offset + i] ^= mask[1 + i];
  return true;
}

size_t UnprotectHeader(HeaderProtector& hp, uint8_t* buf, size_t len, size_t pn_offset) {
  if (len < pn_offset + 4 + 16) return 0;
  uint8_t mask[5];
  if (!hp.Mask(buf + pn_offset + 4, mask)) return 0;
  buf[0] ^= mask[0] & ((buf[0] & 0x80) ? 0x0f : 0x1f);
  // Readable only after the line above: an unmasked 0xc3 gives 4 bytes. A success is therefore 1
  // to 4 and cannot be confused with 0.
  size_t pn_len = (buf[0] & 0x03) + 1;
  for (size_t i = 0; i < pn_len; ++i) buf[pn_offset + i] ^= mask[1 + i];
  return pn_len;
}

std::array<uint8_t, 16> RetryIntegrityTag(uint32_t version, ByteView odcid, ByteView retry) {
  Bytes pseudo;
  pseudo.reserve(1 + odcid.size() + retry.size());
  // The connection ID is prefixed with its length in one byte, then the Retry follows. All of it
  // goes in as associated data with an empty plaintext, so the tag is the only output.
  pseudo.push_back(static_cast<uint8_t>(odcid.size()));
  pseudo.insert(pseudo.end(), odcid.begin(), odcid.end());
  pseudo.insert(pseudo.end(), retry.begin(), retry.end());
  bool v2 = version == kVersion2;
  auto aead = te::Aead::New(te::Cipher::kAes128Gcm, v2 ? ByteView(kRetryKeyV2) : ByteView(kRetryKeyV1));
  std::array<uint8_t, 16> tag{};
  uint8_t none[1] = {};
  if (aead) aead->Seal(v2 ? kRetryNonceV2 : kRetryNonceV1, pseudo, none, 0, tag.data());
  return tag;
}

}  // namespace nimbra::quic
