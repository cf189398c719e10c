// ML-KEM-768 (FIPS 203): the post-quantum key encapsulation of hybrid TLS key
// shares. Our own code because OpenSSL 3.0 has none; hashing and randomness
// come from libcrypto.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/errors/error.h"

namespace nimbra::mlkem {

inline constexpr size_t kPublicKeySize = 1184;
inline constexpr size_t kSecretKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedKeySize = 32;

inline const ErrorKind ErrInvalidPublicKey{"mlkem: invalid public key"};
inline const ErrorKind ErrInvalidCiphertext{"mlkem: invalid ciphertext"};
inline const ErrorKind ErrInvalidSecretKey{"mlkem: invalid secret key"};

struct KeyPair {
  std::array<uint8_t, kPublicKeySize> public_key;
  std::array<uint8_t, kSecretKeySize> secret_key;
};

// A fresh key pair from the system's random source.
KeyPair GenerateKeyPair();
// The key pair of a 64-byte seed d || z.
KeyPair GenerateKeyPair(std::span<const uint8_t, 64> seed_d_z);

struct Encapsulation {
  std::array<uint8_t, kCiphertextSize> ciphertext;
  std::array<uint8_t, kSharedKeySize> shared_key;
};

// Fails on a public key of the wrong size or with a coefficient not below q.
Result<Encapsulation> Encapsulate(std::span<const uint8_t> public_key);
// Deterministic form with the 32-byte message m (tests, known answers).
Result<Encapsulation> Encapsulate(std::span<const uint8_t> public_key, std::span<const uint8_t, 32> m);

// Fails on a ciphertext of the wrong size or a secret key whose embedded
// public-key hash does not match. A ciphertext that does not decrypt
// consistently yields the implicit-rejection key, not an error.
Result<std::array<uint8_t, kSharedKeySize>> Decapsulate(std::span<const uint8_t, kSecretKeySize> secret_key,
                                                        std::span<const uint8_t> ciphertext);

}  // namespace nimbra::mlkem
