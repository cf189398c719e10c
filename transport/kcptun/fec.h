// Reed-Solomon forward error correction of KCP datagrams, in the published
// packet format (little-endian):
//
//   data shard:   seqid(4) type 0xf1(2) size(2) | KCP segments   (size counts itself)
//   parity shard: seqid(4) type 0xf2(2) | parity over [size .. end] of the group's
//                 data shards, each padded with zeros to the longest
//
// Shards are numbered consecutively: seqid % (data + parity) is the index in
// its group, the data shards first. The code is systematic over GF(2^8)
// (polynomial 0x11d), built from a Vandermonde matrix times the inverse of
// its top square, as the peers build it.
//
// The decoder keeps at most kMaxGroups incomplete groups and drops a group
// after kExpireMs without completing it, so what a peer can make it hold is
// bounded by those, the shard count and the datagram size.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/pool/pool.h"

namespace nimbra::kcptun {

inline constexpr size_t kFecHeaderSize = 6;
inline constexpr size_t kFecHeaderSizePlus2 = 8;
inline constexpr uint16_t kTypeData = 0xf1, kTypeParity = 0xf2;
inline constexpr size_t kMtuLimit = 1500;

// The generator matrix (data + parity rows, data columns) and the codec.
class ReedSolomon {
 public:
  ReedSolomon(int data, int parity);
  int Data() const { return data_; }
  int Parity() const { return parity_; }
  // parity[i] = row (data + i) applied to the data shards; all of `len` bytes.
  void Encode(std::span<const std::byte* const> data, std::span<std::byte* const> parity, size_t len) const;
  // Fills the missing data shards (present[i] false) from any `data` present
  // shards; all shards `len` bytes. False when too few are present.
  bool Reconstruct(std::span<std::byte* const> shards, std::span<const bool> present, size_t len) const;

 private:
  int data_, parity_;
  std::vector<uint8_t> m_;  // (data + parity) x data, row major
};

class FecEncoder {
 public:
  // `offset`: bytes in front of the FEC header (the cipher header).
  FecEncoder(int data, int parity, size_t offset);
  // Marks the datagram p ([offset][8-byte FEC header][segments]) as the
  // next data shard; when it completes a group, the parity datagrams (each
  // with `offset` free bytes in front) are returned, valid until the next call.
  std::span<const std::span<std::byte>> Encode(std::span<std::byte> p);

 private:
  ReedSolomon rs_;
  size_t offset_;
  uint32_t next_ = 0, paws_;
  int count_ = 0;
  size_t max_size_ = 0;
  std::vector<std::vector<std::byte>> cache_;
  std::vector<std::span<std::byte>> out_;
};

class FecDecoder {
 public:
  static constexpr size_t kMaxGroups = 4;
  static constexpr uint32_t kExpireMs = 60000;

  FecDecoder(int data, int parity);
  // One FEC datagram (starting at the seqid); returns the recovered data
  // shards' contents (from their size field on), valid until the next call.
  std::span<const std::span<const std::byte>> Decode(std::span<const std::byte> pkt, uint32_t now_ms);

 private:
  struct Group {
    uint32_t base = 0;
    uint32_t ts = 0;
    int count = 0, data_count = 0;
    size_t max_len = 0;
    std::vector<pool::Buffer> shards;  // by index; empty when missing
  };
  ReedSolomon rs_;
  int shard_size_;
  std::vector<Group> groups_;
  // Groups already completed, so that their late shards start nothing.
  std::array<uint32_t, 16> done_{};
  size_t done_next_ = 0, done_count_ = 0;
  std::vector<pool::Buffer> recovered_;
  std::vector<std::span<const std::byte>> out_;
};

}  // namespace nimbra::kcptun
