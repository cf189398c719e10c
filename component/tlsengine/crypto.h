// The primitives the engine takes from libcrypto: digests and HKDF, the
// record AEADs, key-share groups and handshake signatures.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "common/errors/error.h"
#include "component/tlsengine/wire.h"

struct evp_md_st;
struct evp_md_ctx_st;
struct evp_cipher_ctx_st;
struct evp_pkey_st;

namespace nimbra::tlsengine {

// --- constants -------------------------------------------------------------

inline constexpr uint16_t kVersion10 = 0x0301;
inline constexpr uint16_t kVersion11 = 0x0302;
inline constexpr uint16_t kVersion12 = 0x0303;
inline constexpr uint16_t kVersion13 = 0x0304;

namespace group {
inline constexpr uint16_t kP256 = 23, kP384 = 24, kP521 = 25, kX25519 = 29, kX448 = 30;
inline constexpr uint16_t kFfdhe2048 = 0x0100, kFfdhe3072 = 0x0101;
inline constexpr uint16_t kX25519MLKEM768 = 0x11EC;
}  // namespace group

namespace sig {
inline constexpr uint16_t kRsaPkcs1Sha1 = 0x0201, kEcdsaSha1 = 0x0203;
inline constexpr uint16_t kRsaPkcs1Sha256 = 0x0401, kRsaPkcs1Sha384 = 0x0501, kRsaPkcs1Sha512 = 0x0601;
inline constexpr uint16_t kEcdsaP256 = 0x0403, kEcdsaP384 = 0x0503, kEcdsaP521 = 0x0603;
inline constexpr uint16_t kPssRsae256 = 0x0804, kPssRsae384 = 0x0805, kPssRsae512 = 0x0806;
inline constexpr uint16_t kEd25519 = 0x0807, kEd448 = 0x0808;
inline constexpr uint16_t kPssPss256 = 0x0809, kPssPss384 = 0x080a, kPssPss512 = 0x080b;
}  // namespace sig

// GREASE values (RFC 8701) are 0x?A?A.
inline bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// --- digests and HKDF --------------------------------------------------------

enum class Hash { kSha256, kSha384 };
const evp_md_st* Md(Hash h);
size_t HashLen(Hash h);
Bytes Digest(Hash h, ByteView data);
Bytes Hmac(Hash h, ByteView key, ByteView data);
Bytes HkdfExtract(Hash h, ByteView salt, ByteView ikm);
Bytes HkdfExpand(Hash h, ByteView prk, ByteView info, size_t len);
// RFC 8446 section 7.1.
Bytes ExpandLabel(Hash h, ByteView secret, std::string_view label, ByteView context, size_t len);
// The TLS 1.2 PRF (RFC 5246 section 5).
Bytes Prf12(Hash h, ByteView secret, std::string_view label, ByteView seed, size_t len);

// The running hash of the handshake messages.
class Transcript {
 public:
  Transcript() = default;
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  // Messages added before the hash is known are kept and hashed on SetHash.
  void SetHash(Hash h);
  void Add(ByteView msg);
  Bytes Current() const;
  // HelloRetryRequest: the first ClientHello becomes a message_hash message.
  void RestartWithMessageHash();
  // Starts over from these messages (same hash).
  void Reset(ByteView messages);
  Hash HashId() const { return hash_; }
  // Every message added so far (TLS 1.2 signs them whole).
  const Bytes& Messages() const { return pending_; }

 private:
  Hash hash_ = Hash::kSha256;
  evp_md_ctx_st* ctx_ = nullptr;
  Bytes pending_;
};

// --- cipher suites and record AEADs -----------------------------------------

enum class Cipher { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

struct Suite {
  uint16_t id = 0;
  Cipher cipher = Cipher::kAes128Gcm;
  Hash hash = Hash::kSha256;
  bool tls13 = false;
  bool ecdsa = false;  // TLS 1.2: the server's key is ECDSA (else RSA)
  size_t KeyLen() const { return cipher == Cipher::kAes128Gcm ? 16 : 32; }
};
// The suites this engine can run; nullopt for any other.
std::optional<Suite> LookupSuite(uint16_t id);

// One direction's AEAD with its key set once; nonces per record.
class Aead {
 public:
  Aead() = default;
  ~Aead();
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  static Result<Aead> New(Cipher c, ByteView key);
  static constexpr size_t kTagLen = 16;
  // Seals data in place and writes the tag after it (data has room).
  bool Seal(const uint8_t nonce[12], ByteView aad, uint8_t* data, size_t len, uint8_t* tag);
  // Opens data in place; the tag follows the data.
  bool Open(const uint8_t nonce[12], ByteView aad, uint8_t* data, size_t len, const uint8_t* tag);

 private:
  evp_cipher_ctx_st* enc_ = nullptr;
  evp_cipher_ctx_st* dec_ = nullptr;
};

// --- key shares ---------------------------------------------------------------

// One offered (EC)DHE or hybrid key share. The client side makes it with
// Generate and agrees with the server's share; the server side answers a
// client share with Respond.
class KeyShare {
 public:
  virtual ~KeyShare() = default;
  virtual uint16_t Group() const = 0;
  virtual const Bytes& Public() const = 0;
  virtual Result<Bytes> Agree(ByteView peer) = 0;
  // The classic ECDHE private key inside the share (the X25519 half of a
  // hybrid share), for callers that derive keys of their own from it.
  virtual evp_pkey_st* EcdhKey() const = 0;
};
using KeySharePtr = std::unique_ptr<KeyShare>;

// The groups Generate and Respond support.
bool GroupSupported(uint16_t group);
Result<KeySharePtr> GenerateKeyShare(uint16_t group);
// A share of a group from a caller's private key (X25519: 32 bytes).
Result<KeySharePtr> KeyShareFromPrivate(uint16_t group, ByteView priv);
struct ServerShare {
  Bytes public_key;  // the server's key_share entry
  Bytes secret;
};
Result<ServerShare> RespondKeyShare(uint16_t group, ByteView client_public);

// The hybrid share's post-quantum half; installed by the ML-KEM component.
struct KemHooks {
  // public key, secret key
  std::function<Result<std::pair<Bytes, Bytes>>()> generate;
  std::function<Result<std::pair<Bytes, Bytes>>(ByteView pub)> encapsulate;  // ciphertext, shared key
  std::function<Result<Bytes>(ByteView secret_key, ByteView ciphertext)> decapsulate;
};
void SetMlKem768(KemHooks hooks);

// --- signatures -----------------------------------------------------------------

// Verifies sig by scheme with the leaf's public key (DER certificate).
Result<> VerifySignature(uint16_t scheme, evp_pkey_st* pub, ByteView signed_data, ByteView sig);
// Signs with a private key; the scheme must fit the key.
Result<Bytes> Sign(uint16_t scheme, evp_pkey_st* key, ByteView data);
// Whether a scheme can be used with a key (type and curve).
bool SchemeFitsKey(uint16_t scheme, evp_pkey_st* key);

void RandomBytes(uint8_t* p, size_t n);

}  // namespace nimbra::tlsengine
