// The ChaCha family core with a free round count (RFC 8439 block function,
// 20 rounds standard, 8 for the reduced variant), its 64-bit and 32-bit
// counter layouts, and HChaCha20. Ours because neither OpenSSL nor libsodium
// offers 8 rounds, and libsodium's IETF stream aborts the process when its
// 32-bit counter overflows, where our streams wrap around.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nimbra::aead {

// A key stream; XOR continues across calls.
class ChaChaStream {
 public:
  // nonce: 8 bytes (64-bit counter in words 12-13) or 12 bytes (32-bit
  // counter in word 12, wrapping). rounds: 8, 12 or 20.
  ChaChaStream(std::span<const std::byte, 32> key, std::span<const std::byte> nonce, int rounds = 20,
               uint64_t counter = 0);
  void XOR(std::span<const std::byte> in, std::byte* out);
  // One 64-byte block at the current counter, advancing it.
  void Block(std::byte out[64]);

 private:
  std::array<uint32_t, 16> state_{};
  std::array<std::byte, 64> ks_{};
  size_t used_ = 64;
  int rounds_;
  bool wide_counter_;
};

// The RFC 8439 tag: Poly1305 (libsodium) keyed with the 32-byte one-time
// key over the padded associated data, the padded ciphertext and both
// lengths.
void Rfc8439Tag(const std::byte* otk, std::span<const std::byte> ad, std::span<const std::byte> ct, std::byte* tag);

// HChaCha20 (the XChaCha sub-key): 32-byte key, 16-byte input.
std::array<std::byte, 32> HChaCha20(std::span<const std::byte, 32> key, std::span<const std::byte, 16> in);

}  // namespace nimbra::aead
