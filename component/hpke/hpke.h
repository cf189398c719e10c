// HPKE (RFC 9180), base mode, for Encrypted ClientHello: DHKEM(X25519,
// HKDF-SHA256), HKDF-SHA256, and AES-128-GCM, AES-256-GCM or
// ChaCha20-Poly1305 (or export only). Our own code because OpenSSL 3.0 has
// none; the primitives are libcrypto's.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/errors/error.h"

namespace nimbra::hpke {

inline constexpr uint16_t kKemX25519HkdfSha256 = 0x0020;
inline constexpr uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr uint16_t kAeadAes128Gcm = 0x0001;
inline constexpr uint16_t kAeadAes256Gcm = 0x0002;
inline constexpr uint16_t kAeadChaCha20Poly1305 = 0x0003;
inline constexpr uint16_t kAeadExportOnly = 0xffff;

inline constexpr size_t kX25519KeySize = 32;  // public, private and enc alike
inline constexpr size_t kTagSize = 16;

inline const ErrorKind ErrUnsupportedSuite{"hpke: unsupported cipher suite"};
inline const ErrorKind ErrInvalidKey{"hpke: invalid key"};
inline const ErrorKind ErrOpen{"hpke: message authentication failed"};
inline const ErrorKind ErrMessageLimit{"hpke: message limit reached"};

struct Suite {
  uint16_t kem = kKemX25519HkdfSha256;
  uint16_t kdf = kKdfHkdfSha256;
  uint16_t aead = kAeadAes128Gcm;
};
bool Supported(const Suite& s);

struct KeyPair {
  std::array<uint8_t, kX25519KeySize> private_key;
  std::array<uint8_t, kX25519KeySize> public_key;
};
KeyPair GenerateKeyPair();
// DeriveKeyPair of the KEM: the same input keying material gives the same pair.
Result<KeyPair> DeriveKeyPair(std::span<const uint8_t> ikm);
Result<std::array<uint8_t, kX25519KeySize>> PublicKeyOf(std::span<const uint8_t> private_key);

// What the key schedule derives; a context is made from it.
struct KeyMaterial {
  std::vector<uint8_t> key;  // empty for export only
  std::array<uint8_t, 12> base_nonce{};
  std::array<uint8_t, 32> exporter_secret{};
};

// The state both sides share after set-up. Seal and Open move the sequence
// number on; an Open that fails leaves it where it was.
class Context {
 public:
  Context(const Suite& suite, KeyMaterial km) : suite_(suite), km_(std::move(km)) {}
  Context(Context&&) = default;
  Context& operator=(Context&&) = default;
  ~Context();

  const Suite& suite() const { return suite_; }
  uint64_t sequence() const { return seq_; }
  // Export(exporter_context, length), at most 255 * 32 bytes.
  Result<std::vector<uint8_t>> Export(std::span<const uint8_t> exporter_context, size_t length) const;

 protected:
  Result<std::vector<uint8_t>> SealNext(std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
  Result<std::vector<uint8_t>> OpenNext(std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext);

 private:
  Result<std::array<uint8_t, 12>> NextNonce() const;
  Suite suite_;
  KeyMaterial km_;
  uint64_t seq_ = 0;
};

class SenderContext : public Context {
 public:
  using Context::Context;
  // Ciphertext with its 16-byte tag appended.
  Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
    return SealNext(aad, plaintext);
  }
};

class RecipientContext : public Context {
 public:
  using Context::Context;
  Result<std::vector<uint8_t>> Open(std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext) {
    return OpenNext(aad, ciphertext);
  }
};

struct Sender {
  std::array<uint8_t, kX25519KeySize> enc;  // the encapsulated key for the recipient
  SenderContext context;
};

// SetupBaseS with a fresh ephemeral key.
Result<Sender> SetupBaseSender(const Suite& suite, std::span<const uint8_t> recipient_public_key,
                               std::span<const uint8_t> info);
// Deterministic form: the ephemeral key is DeriveKeyPair(ikm_e) (known answers).
Result<Sender> SetupBaseSender(const Suite& suite, std::span<const uint8_t> recipient_public_key,
                               std::span<const uint8_t> info, std::span<const uint8_t> ikm_e);
Result<RecipientContext> SetupBaseRecipient(const Suite& suite, std::span<const uint8_t> enc,
                                            std::span<const uint8_t> recipient_private_key,
                                            std::span<const uint8_t> info);

// HKDF-SHA256, shared with the ECH acceptance computations.
std::array<uint8_t, 32> HkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
std::vector<uint8_t> HkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length);

}  // namespace nimbra::hpke
