// Authenticated ciphers behind one small interface, sealing and opening in
// caller-owned memory (in place or between two buffers), so framing code on
// hot paths never allocates. The makers pick OpenSSL or libsodium where they
// have the construction; the rest are ours (see the makers below).
//
// An Aead object is keyed once and is not thread-safe: each direction of a
// connection holds its own.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "common/errors/error.h"

namespace nimbra::aead {

using Bytes = std::span<const std::byte>;
using MutBytes = std::span<std::byte>;

inline const ErrorKind ErrOpen{"cipher: message authentication failed"};
inline const ErrorKind ErrKeySize{"crypto/aes: invalid key size"};
inline const ErrorKind ErrCrypto{"crypto library failure"};

class Aead {
 public:
  virtual ~Aead() = default;
  virtual size_t KeySize() const = 0;
  virtual size_t NonceSize() const = 0;
  virtual size_t Overhead() const { return 16; }
  // Seals `in` into `out` (in.size() + Overhead() bytes; out may alias in).
  virtual Result<> Seal(Bytes nonce, Bytes in, std::byte* out, Bytes ad = {}) = 0;
  // Opens `in` (ciphertext and tag) into `out` (in.size() - Overhead()
  // bytes; may alias in). ErrOpen when the tag does not verify.
  virtual Result<> Open(Bytes nonce, Bytes in, std::byte* out, Bytes ad = {}) = 0;
};
using AeadPtr = std::unique_ptr<Aead>;

// OpenSSL: AES-GCM (16/24/32-byte key, 12-byte nonce), AES-CCM (12-byte
// nonce, 16-byte tag), ChaCha20-Poly1305 (RFC 8439; messages under 1 KiB
// through libsodium, whose call costs less for them).
Result<AeadPtr> NewAESGCM(Bytes key);
Result<AeadPtr> NewAESCCM(Bytes key);
Result<AeadPtr> NewChaCha20Poly1305(Bytes key);
// libsodium: XChaCha20-Poly1305 (24-byte nonce).
Result<AeadPtr> NewXChaCha20Poly1305(Bytes key);
// Ours: the RFC 8439 construction with the ChaCha core cut to 8 rounds.
Result<AeadPtr> NewChaCha8Poly1305(Bytes key);
// The same construction at any round count (20 is RFC 8439; for tests).
Result<AeadPtr> NewChaChaPoly1305Rounds(Bytes key, int rounds);
// Ours: AES-GCM-SIV (RFC 8452), 16- or 32-byte key, 12-byte nonce.
Result<AeadPtr> NewAESGCMSIV(Bytes key);
// Ours, for the rarer Shadowsocks methods (one file each, 16-byte tags):
// AEGIS-128L (16-byte key and nonce) and AEGIS-256 (32-byte key and nonce).
Result<AeadPtr> NewAEGIS128L(Bytes key);
Result<AeadPtr> NewAEGIS256(Bytes key);
// Ascon-128 and Ascon-128a v1.2 (16-byte key and nonce).
Result<AeadPtr> NewAscon128(Bytes key);
Result<AeadPtr> NewAscon128a(Bytes key);
// LEA-GCM (16-, 24- or 32-byte key, 12-byte nonce). Our GCM runs over
// OpenSSL's AES too, and the raw LEA block is open, for the tests.
Result<AeadPtr> NewLEAGCM(Bytes key);
Result<AeadPtr> NewGCMOverAES(Bytes key);
void LEAEncryptBlock(Bytes key, const std::byte* in, std::byte* out);
// Deoxys-II-256-128 (32-byte key, 15-byte nonce).
Result<AeadPtr> NewDeoxysII256(Bytes key);
// AEZ v5 with a 48-byte key (the extracted key; other lengths refused),
// 12-byte nonce and 16-byte tag; the associated data is one string, none
// when empty. The general form (any tag length tau, a vector of
// associated-data strings) is open for the tests against the reference
// vectors, on the CPU's AES instruction or (portable) without it whatever
// the CPU; decryption fails with ErrOpen.
Result<AeadPtr> NewAEZ384(Bytes key);
Result<std::vector<std::byte>> AEZEncrypt(Bytes key, Bytes nonce, std::span<const Bytes> ad, size_t tau, Bytes in,
                                          bool portable = false);
Result<std::vector<std::byte>> AEZDecrypt(Bytes key, Bytes nonce, std::span<const Bytes> ad, size_t tau, Bytes in,
                                          bool portable = false);
// Rabbit with Poly1305 as RFC 8439 builds ChaCha20-Poly1305 (16-byte key,
// 8-byte nonce); the raw Rabbit key stream (empty IV: key only) for tests.
Result<AeadPtr> NewRabbit128Poly1305(Bytes key);
void RabbitKeystream(Bytes key, Bytes iv, MutBytes out);
// No encryption, no tag (a "none" method that still frames chunks).
AeadPtr NewNone();

// Fills b from the operating system's secure random source.
void RandomBytes(MutBytes b);

}  // namespace nimbra::aead
