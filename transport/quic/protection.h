// Packet and header protection (RFC 9001 section 5): keys from a TLS
// traffic secret or from the Initial salt, AEAD over the payload, a mask
// over the first byte and the packet number.
#pragma once

#include <array>
#include <memory>

#include "common/errors/error.h"
#include "component/tlsengine/crypto.h"
#include "transport/quic/wire.h"

namespace nimbra::quic {

namespace detail {
struct CipherFns;
// One context of a libcrypto cipher driven through its provider's dispatch
// table (see protection.cpp for why).
class CipherCtx {
 public:
  CipherCtx() = default;
  ~CipherCtx();
  CipherCtx(CipherCtx&& o) noexcept;
  CipherCtx& operator=(CipherCtx&& o) noexcept;
  static Result<CipherCtx> New(const char* name, ByteView key, bool encrypt);
  explicit operator bool() const { return ctx_ != nullptr; }
  const CipherFns& Fns() const { return *fns_; }
  void* Raw() const { return ctx_; }

 private:
  const CipherFns* fns_ = nullptr;
  void* ctx_ = nullptr;
};

// AES-GCM or ChaCha20-Poly1305 with the tag after the data; no lookup or
// allocation per call.
class PacketAead {
 public:
  static Result<PacketAead> New(tlsengine::Cipher c, ByteView key);
  bool Seal(const uint8_t nonce[12], ByteView aad, uint8_t* data, size_t len, uint8_t* tag);
  bool Open(const uint8_t nonce[12], ByteView aad, uint8_t* data, size_t len, const uint8_t* tag);

 private:
  CipherCtx enc_, dec_;
};
}  // namespace detail

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr uint32_t kVersion2 = 0x6b3343cf;
inline constexpr size_t kTagLen = 16;

// The labels of a version ("quic key" or "quicv2 key", ...).
struct Labels {
  std::string_view key, iv, hp, ku;
};
const Labels& LabelsOf(uint32_t version);

// The 5-byte mask function of one direction.
class HeaderProtector {
 public:
  HeaderProtector() = default;
  static Result<HeaderProtector> New(tlsengine::Cipher c, ByteView hp_key);
  bool Mask(const uint8_t sample[16], uint8_t mask[5]);

 private:
  detail::CipherCtx ctx_;
  bool chacha_ = false;
};

// The AEAD of one direction and key phase.
class PacketProtector {
 public:
  static Result<PacketProtector> FromSecret(tlsengine::Cipher c, tlsengine::Hash h, ByteView secret, uint32_t version);
  // The next key phase (RFC 9001 section 6): the secret through "quic ku".
  Result<PacketProtector> Next() const;

  // Seals payload p[0..n) in place under AAD `header` and writes the tag at p + n.
  bool Seal(uint64_t pn, ByteView header, uint8_t* p, size_t n);
  // Opens p[0..n) whose last kTagLen bytes are the tag; n >= kTagLen.
  bool Open(uint64_t pn, ByteView header, uint8_t* p, size_t n);
  tlsengine::Cipher Cipher() const { return cipher_; }
  ByteView Secret() const { return secret_; }
  ByteView HpKey() const { return hp_; }

 private:
  void Nonce(uint64_t pn, uint8_t out[12]) const;
  tlsengine::Cipher cipher_ = tlsengine::Cipher::kAes128Gcm;
  tlsengine::Hash hash_ = tlsengine::Hash::kSha256;
  uint32_t version_ = kVersion1;
  std::shared_ptr<detail::PacketAead> aead_;
  std::array<uint8_t, 12> iv_{};
  Bytes secret_;
  Bytes hp_;
};

// Both keys of one direction at one level.
struct DirectionKeys {
  PacketProtector packet;
  HeaderProtector header;
  static Result<DirectionKeys> FromSecret(tlsengine::Cipher c, tlsengine::Hash h, ByteView secret, uint32_t version);
};

struct InitialSecrets {
  Bytes client, server;
};
InitialSecrets DeriveInitialSecrets(uint32_t version, ByteView dcid);
// AES-128-GCM keys of the Initial level for one side.
Result<DirectionKeys> InitialKeys(uint32_t version, ByteView dcid, bool client_side);

// Applies header protection to a packet whose payload is already sealed:
// buf[0..len), the packet number starting at pn_offset.
bool ProtectHeader(HeaderProtector& hp, uint8_t* buf, size_t len, size_t pn_offset, size_t pn_len);
// Removes it; answers the packet number length, or 0 when the packet is too
// short to hold a sample.
size_t UnprotectHeader(HeaderProtector& hp, uint8_t* buf, size_t len, size_t pn_offset);

// The Retry Integrity Tag (RFC 9001 section 5.8) over the pseudo-packet of a
// Retry without its tag.
std::array<uint8_t, 16> RetryIntegrityTag(uint32_t version, ByteView odcid, ByteView retry_without_tag);

}  // namespace nimbra::quic
