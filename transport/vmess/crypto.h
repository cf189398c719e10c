// Small primitives of the VMess wire format on libcrypto: one-shot AES-GCM,
// AES-ECB of one block, a streaming AES-128-CFB, and SHAKE128 squeezed two
// bytes at a time (the chunk-length mask; OpenSSL 3.0 cannot squeeze more
// than once, so the sponge is ours).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/errors/error.h"

struct evp_cipher_ctx_st;

namespace nimbra::vmess {

using Bytes = std::span<const uint8_t>;

std::vector<uint8_t> Sha256(Bytes b);
std::array<uint8_t, 16> Md5(Bytes b);
std::array<uint8_t, 16> HmacMd5(Bytes key, Bytes msg);
uint32_t Fnv1a(Bytes b);

// AES-128-GCM (16-byte key) or ChaCha20-Poly1305 (32-byte key), 12-byte
// nonce, 16-byte tag appended.
std::vector<uint8_t> GcmSeal(Bytes key, Bytes nonce, Bytes plain, Bytes aad);
Result<std::vector<uint8_t>> GcmOpen(Bytes key, Bytes nonce, Bytes sealed, Bytes aad);
void AesEcbEncrypt(Bytes key, const uint8_t in[16], uint8_t out[16]);
void AesEcbDecrypt(Bytes key, const uint8_t in[16], uint8_t out[16]);

// AES-128-CFB keeping its position across calls.
class Cfb {
 public:
  Cfb(Bytes key, Bytes iv, bool encrypt);
  ~Cfb();
  Cfb(const Cfb&) = delete;
  Cfb& operator=(const Cfb&) = delete;
  void Apply(uint8_t* data, size_t n);

 private:
  evp_cipher_ctx_st* ctx_;
};

class Shake128 {
 public:
  explicit Shake128(Bytes seed);
  uint16_t Next16();

 private:
  void Permute();
  std::array<uint64_t, 25> s_{};
  size_t pos_ = 0;  // bytes of the current block handed out
};

}  // namespace nimbra::vmess
