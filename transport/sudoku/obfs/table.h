// Sudoku hint tables: every byte value is one 4x4 Sudoku grid, chosen by a
// key-seeded shuffle, and travels as four clue bytes that identify that grid
// alone. Both peers build their tables from the key and the settings; nothing
// of a table is ever sent, so every rule here is part of the wire format.
// Tables are built once per proxy or server and then only read.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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
  // Every clue set of each byte, four hint bytes in cell order.
  std::span<const std::array<uint8_t, 4>> Encodings(uint8_t b) const {
    return {encodings_.data() + encode_start_[b], size_t(encode_start_[b + 1] - encode_start_[b])};
  }
  // The clue of a raw byte: 0..63 for (value - 1) * 16 + cell, kNoClue for a
  // hint byte that encodes no clue (the peer's coding is not this table's),
  // kSkip for a byte that is not a hint at all.
  static constexpr uint8_t kNoClue = 64, kSkip = 0xFF;
  uint8_t ClueOf(uint8_t b) const { return clue_of_[b]; }
  // The byte named by four clues in any order, or -1 when they name none: a
  // set of grids per clue, and four clues name a byte when exactly one grid
  // shows all of them and that grid carries a byte. The sets take 2.6 KiB,
  // so a reader keeps them in L1 where a map of every clue set (up to 32 Ki
  // of them) missed the cache on nearly every lookup.
  int DecodeClues(uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3) const {
    const auto &a = grids_with_[c0], &b = grids_with_[c1], &c = grids_with_[c2], &d = grids_with_[c3];
    const uint64_t w0 = a[0] & b[0] & c[0] & d[0], w1 = a[1] & b[1] & c[1] & d[1], w2 = a[2] & b[2] & c[2] & d[2],
                   w3 = a[3] & b[3] & c[3] & d[3], w4 = a[4] & b[4] & c[4] & d[4];
    const uint64_t any = w0 | w1 | w2 | w3 | w4;
    const int nonzero = (w0 != 0) + (w1 != 0) + (w2 != 0) + (w3 != 0) + (w4 != 0);
    if (nonzero != 1 || (any & (any - 1)) != 0) return -1;
    const int base = 64 * ((w1 != 0) + 2 * (w2 != 0) + 3 * (w3 != 0) + 4 * (w4 != 0));
    return byte_of_grid_[base + std::countr_zero(any)];
  }
  // Packs the clues of raw[from, to) in place, from raw[at] on (at <= from);
  // the end of the packed clues.
  size_t PackClues(uint8_t* raw, size_t at, size_t from, size_t to) const;
  // The bytes of n packed clue quads into out; false when one names none.
  bool DecodeQuads(const uint8_t* clues, size_t n, uint8_t* out) const;
  // The same for four raw hint bytes.
  int Decode(uint8_t a, uint8_t b, uint8_t c, uint8_t d) const {
    auto clue = [&](uint8_t x) { return clue_of_[x] == kSkip ? kNoClue : clue_of_[x]; };
    return DecodeClues(clue(a), clue(b), clue(c), clue(d));
  }
  std::vector<uint8_t> PaddingPool;
  bool IsASCII = false;
  std::shared_ptr<const ByteLayout> layout;
  uint32_t hint = 0;

  // The table of the other direction (this one when both use one layout).
  const Table& Opposite() const { return opposite_ ? *opposite_ : *this; }

  std::shared_ptr<Table> down_;  // owned downlink table, when it differs
  const Table* opposite_ = nullptr;

  static constexpr int kGridWords = 5;  // 288 grids, one bit each (DecodeClues spells out the five)
  std::vector<std::array<uint8_t, 4>> encodings_;
  std::array<uint32_t, 257> encode_start_{};
  std::array<std::array<uint64_t, kGridWords>, 65> grids_with_{};  // entry kNoClue stays empty
  std::array<int16_t, kGridWords * 64> byte_of_grid_{};            // -1: a grid that carries no byte
  std::array<uint8_t, 256> clue_of_{};
};
using TablePtr = std::shared_ptr<const Table>;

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
