// BLAKE3 (hash, keyed hash, key derivation; any output length), a portable
// implementation of our own: Debian 12 packages no BLAKE3 library. The 2022
// Shadowsocks methods derive their session keys with DeriveKey.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace nimbra::blake3 {

class Hasher {
 public:
  Hasher();                                        // plain hash
  explicit Hasher(std::span<const std::byte, 32> key);  // keyed hash
  static Hasher ForDeriveKey(std::string_view context);
  void Update(std::span<const std::byte> in);
  // Any length of output (the extendable output of the root node).
  void Finalize(std::span<std::byte> out) const;

 private:
  Hasher(const std::array<uint32_t, 8>& key, uint32_t flags);
  void PushChunk(const std::array<uint32_t, 8>& cv, uint64_t total_chunks);

  struct Chunk {
    std::array<uint32_t, 8> cv;
    uint64_t counter = 0;
    std::array<std::byte, 64> block{};
    uint8_t block_len = 0;
    uint8_t blocks_done = 0;
  };
  std::array<uint32_t, 8> key_;
  uint32_t flags_;
  Chunk chunk_;
  std::array<std::array<uint32_t, 8>, 54> stack_{};
  uint8_t stack_len_ = 0;
};

void DeriveKey(std::string_view context, std::span<const std::byte> material, std::span<std::byte> out);

}  // namespace nimbra::blake3
