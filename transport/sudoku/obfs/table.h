// Sudoku hint tables: every byte value is one 4x4 Sudoku grid, chosen by a
// key-seeded shuffle, and travels as four clue bytes that identify that grid
// alone. Both peers build their tables from the key and the settings; nothing
// of a table is ever sent, so every rule here is part of the wire format.
// Tables are built once per proxy or server and then only read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors/error.h"

namespace nimbra::sudoku::obfs {

inline const ErrorKind ErrMapMiss{"INVALID_SUDOKU_MAP_MISS"};

using Grid = std::array<uint8_t, 16>;
// The 288 grids in lexicographic order of their cells.
const std::vector<Grid>& AllGrids();

struct ByteLayout {
  std::string name;
  uint8_t hintMask = 0, hintValue = 0, padMarker = 0;
  std::vector<uint8_t> paddingPool;
  std::array<bool, 256> hintTable{};
  std::array<uint8_t, 64> encodeGroup{};
  std::array<uint8_t, 256> decodeGroup{};
  std::array<bool, 256> groupValid{};
  uint8_t EncodeHint(int v, int p) const { return encodeGroup[(v - 1) * 16 + p]; }
};

struct Table {
  std::array<std::vector<std::array<uint8_t, 4>>, 256> EncodeTable;
  std::unordered_map<uint32_t, uint8_t> DecodeMap;
  // DecodeMap again as one open-addressed array: the reader looks up every
  // four clue bytes, and node lookups missed the cache on each.
  std::vector<uint64_t> flat_;
  int flat_bits_ = 0;
  // The byte of a decode key, or -1 when the key is no clue set.
  int Decode(uint32_t key) const {
    const uint32_t mask = (1u << flat_bits_) - 1;
    for (uint32_t i = (key * 0x9E3779B1u) >> (32 - flat_bits_);; i = (i + 1) & mask) {
      const uint64_t e = flat_[i];
      if (e == 0) return -1;
      if (uint32_t(e >> 32) == key) return int(e & 0xFF);
    }
  }
  std::vector<uint8_t> PaddingPool;
  bool IsASCII = false;
  std::shared_ptr<const ByteLayout> layout;
  uint32_t hint = 0;

  // The table of the other direction (this one when both use one layout).
  const Table& Opposite() const { return opposite_ ? *opposite_ : *this; }

  std::shared_ptr<Table> down_;  // owned downlink table, when it differs
  const Table* opposite_ = nullptr;
};
using TablePtr = std::shared_ptr<const Table>;

// Sorted clue bytes as one number: the same for every arrival order.
inline uint32_t DecodeKey(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  if (a > b) std::swap(a, b);
  if (c > d) std::swap(c, d);
  if (a > c) std::swap(a, c);
  if (b > d) std::swap(b, d);
  if (b > c) std::swap(b, c);
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}

enum class Kind { kASCII, kEntropy };
struct Mode {
  Kind up = Kind::kEntropy, down = Kind::kEntropy;
};
Result<Mode> ParseASCIIMode(std::string_view text);
Result<std::string> NormalizeASCIIMode(std::string_view text);
Result<std::shared_ptr<const ByteLayout>> ResolveLayout(std::string_view mode, std::string_view pattern);
Result<std::shared_ptr<Table>> NewSingleDirectionTable(std::string_view key, std::string_view mode,
                                                       std::string_view pattern);
// The uplink table; its Opposite serves the downlink.
Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view table_type, std::string_view pattern);
uint32_t TableHintFingerprint(std::string_view key, std::string_view canonical, std::string_view up_pattern,
                              std::string_view down_pattern);

// The key-seeded generator behind the grid shuffle (exposed for tests).
class SeededSource {
 public:
  explicit SeededSource(int64_t seed);
  uint64_t Uint64();
  uint32_t Uint32() { return uint32_t((Uint64() & 0x7FFFFFFFFFFFFFFFull) >> 31); }
  uint32_t Bounded(uint32_t n);

 private:
  std::array<int64_t, 607> vec_{};
  int tap_ = 0, feed_ = 0;
};
int64_t SeedOfKey(std::string_view key);

}  // namespace nimbra::sudoku::obfs
