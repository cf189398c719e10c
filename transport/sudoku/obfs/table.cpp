/*
 * Builds the lookup tables that turn a byte into four hint bytes and back. NewTableWithCustom
 * parses the mode, hashes the settings into one hint, and has NewSingleDirectionTable build the
 * uplink table and, when the directions differ, a downlink table that the uplink one owns. That
 * step picks a byte layout, shuffles the grids with a generator seeded from the key, and collects
 * the clue sets that fit one grid alone. PackClues and DecodeQuads then read the finished indexes
 * to go the other way. Results depend on exact order: grids, cell sets and random draws must come
 * in the same sequence at both ends.
 */
#include "transport/sudoku/obfs/table.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>

namespace nimbra::sudoku::obfs {

namespace {

constexpr int kLen = 607;
constexpr int kTap = 273;
constexpr int64_t kInt32Max = 2147483647;

// The additive generator's constant table; peers seeded alike must agree on
// every word, so it is produced by running the reference generator (see
// testdata/cooked) rather than written by hand.
const std::array<int64_t, kLen>& Cooked() {
  static const std::array<int64_t, kLen> t = {
#include "transport/sudoku/obfs/cooked.inc"
  };
  return t;
}

// Computes 48271 * x mod (2^31 - 1) by splitting x at Q, so that no product leaves int32 range: A
// * Q + R is the modulus itself. An x of 1 gives 48271. Zero would map to zero for ever, which is
// why the seed is kept nonzero.
int32_t SeedRand(int32_t x) {
  constexpr int32_t A = 48271, Q = 44488, R = 3399;
  int32_t hi = x / Q, lo = x % Q;
  x = A * lo - R * hi;
  if (x < 0) x += int32_t(kInt32Max);
  return x;
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Error InvalidMode(std::string_view text) { return Error::New(fmt::format("invalid ascii mode: {}", text)); }

std::shared_ptr<ByteLayout> ASCIILayout() {
  auto l = std::make_shared<ByteLayout>();
  l->name = "ascii";
  l->hintMask = l->hintValue = 0x40;
  l->padMarker = 0x3F;
  for (int b = 0x20; b <= 0x3F; ++b) l->paddingPool.push_back(uint8_t(b));
  // Group 63 would land on 0x7F, a control character, so it travels as a newline instead; the
  // other groups take 0x40 to 0x7E.
  for (int g = 0; g < 64; ++g) l->encodeGroup[g] = g == 63 ? 0x0A : uint8_t(0x40 + g);
  for (int b = 0; b < 256; ++b) {
    // Bytes with the top bit set, and 0x7F, also pass as hints here though encodeGroup never
    // yields them. A table later marks those as kNoClue rather than skipping them as padding.
    if (b & 0x40) {
      l->hintTable[b] = true;
      l->decodeGroup[b] = uint8_t(b & 0x3F);
    }
  }
  l->hintTable[0x0A] = true;
  l->decodeGroup[0x0A] = 63;
  l->groupValid = l->hintTable;
  return l;
}

std::shared_ptr<ByteLayout> EntropyLayout() {
  auto l = std::make_shared<ByteLayout>();
  l->name = "entropy";
  l->hintMask = 0x90;
  l->hintValue = 0;
  l->padMarker = 0x80;
  // These padding bytes have either bit 7 or bit 4 set, and hints have both clear, so the two
  // cannot be confused.
  for (int i = 0; i < 8; ++i) {
    l->paddingPool.push_back(uint8_t(0x80 + i));
    l->paddingPool.push_back(uint8_t(0x10 + i));
  }
  // Moves the upper two group bits up by one to keep bit 4 clear: group 53 (0x35) becomes 0x05 +
  // 0x60 = 0x65, and the decoding below gives 16 * 3 + 5 = 53 again.
  for (int g = 0; g < 64; ++g) l->encodeGroup[g] = uint8_t((g & 0x0F) + 2 * (g & 0x30));
  for (int b = 0; b < 256; ++b) {
    if ((b & 0x90) == 0) {
      l->hintTable[b] = true;
      l->decodeGroup[b] = uint8_t(16 * ((b >> 5) & 3) + (b & 0x0F));
    }
  }
  l->groupValid = l->hintTable;
  return l;
}

// Builds a layout from eight symbols, the first standing for bit 7. The x bits mark a hint, the p
// bits carry the clue's value less one, and the v bits carry its cell. Case and spaces in the
// pattern do not matter.
Result<std::shared_ptr<ByteLayout>> CustomLayout(std::string_view pattern) {
  std::string p;
  for (char c : TrimSpace(pattern))
    if (c != ' ') p.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  if (p.size() != 8) return Fail(Error::New(fmt::format("custom table must have 8 symbols, got {}", p.size())));
  uint8_t x = 0;
  std::vector<uint8_t> ps, vs;
  for (size_t i = 0; i < 8; ++i) {
    const uint8_t bit = uint8_t(1u << (7 - i));
    switch (p[i]) {
      case 'x': x |= bit; break;
      case 'p': ps.push_back(bit); break;
      case 'v': vs.push_back(bit); break;
      default: return Fail(Error::New(fmt::format("invalid char '{}' in custom table", p[i])));
    }
  }
  if (std::popcount(x) != 2 || ps.size() != 2 || vs.size() != 4)
    return Fail(Error::New("custom table must contain exactly 2 x, 2 p, 4 v"));
  auto l = std::make_shared<ByteLayout>();
  l->name = fmt::format("custom({})", p);
  l->hintMask = l->hintValue = x;
  // Listed from the highest group bit to the lowest, in pattern order; encoding and decoding both
  // walk this array, so they stay inverse. With "xpxvvpvv", x is 0xA0 and group 33 sets ps[0] and
  // vs[3], giving 0xA0 | 0x40 | 0x01 = 0xE1.
  const uint8_t bits[6] = {ps[0], ps[1], vs[0], vs[1], vs[2], vs[3]};
  for (int g = 0; g < 64; ++g) {
    uint8_t b = x;
    for (int k = 0; k < 6; ++k)
      if (g & (32 >> k)) b |= bits[k];
    l->encodeGroup[g] = b;
  }
  for (int b = 0; b < 256; ++b) {
    if ((b & x) == x) {
      l->hintTable[b] = true;
      int v = 0;
      for (int k = 0; k < 6; ++k)
        if (b & bits[k]) v |= 32 >> k;
      l->decodeGroup[b] = uint8_t(v);
    }
    const int xs = std::popcount(unsigned(b & x));
    // Padding has exactly one of the two x bits, so it never reads as a hint, and at least four of
    // the six others. That always leaves 44 bytes, so front() below has an element; for x = 0xA0
    // it is 0x2F.
    if (xs == 1 && std::popcount(unsigned(b & ~x & 0xFF)) >= 4) l->paddingPool.push_back(uint8_t(b));
  }
  l->padMarker = l->paddingPool.front();
  l->groupValid = l->hintTable;
  return l;
}

std::array<uint8_t, 32> Sha256(std::string_view s) {
  std::array<uint8_t, 32> d{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// Lists the 1820 ways to choose 4 of 16 cells, each in ascending order. The order of the list
// fixes the order of a byte's encodings.
const std::vector<std::array<uint8_t, 4>>& PositionSets() {
  static const auto sets = [] {
    std::vector<std::array<uint8_t, 4>> out;
    for (uint8_t a = 0; a < 16; ++a)
      for (uint8_t b = a + 1; b < 16; ++b)
        for (uint8_t c = b + 1; c < 16; ++c)
          for (uint8_t d = c + 1; d < 16; ++d) out.push_back({a, b, c, d});
    return out;
  }();
  return sets;
}

std::string_view KindName(Kind k) { return k == Kind::kASCII ? "ascii" : "entropy"; }

}  // namespace

const std::vector<Grid>& AllGrids() {
  static const std::vector<Grid> grids = [] {
    std::vector<Grid> out;
    Grid g{};
    // Checks v only against cells already filled, those before this one, for the same row, column
    // or 2x2 box. Later cells may hold anything.
    auto ok = [&](int cell, uint8_t v) {
      const int r = cell / 4, c = cell % 4;
      for (int i = 0; i < cell; ++i) {
        const int ri = i / 4, ci = i % 4;
        if (g[i] == v && (ri == r || ci == c || (ri / 2 == r / 2 && ci / 2 == c / 2))) return false;
      }
      return true;
    };
    // Backtracks cell by cell, trying values in ascending order, which is what makes the list
    // lexicographic. The shuffle starts from this order, so changing it would change which byte a
    // grid stands for. The lambda takes itself as a parameter in order to recurse.
    auto fill = [&](auto& self, int cell) -> void {
      if (cell == 16) {
        out.push_back(g);
        return;
      }
      for (uint8_t v = 1; v <= 4; ++v) {
        if (!ok(cell, v)) continue;
        g[cell] = v;
        self(self, cell + 1);
      }
      g[cell] = 0;
    };
    fill(fill, 0);
    return out;
  }();
  return grids;
}

SeededSource::SeededSource(int64_t seed) {
  tap_ = 0;
  feed_ = kLen - kTap;
  // Folds the seed into 1..2^31 - 2, the range SeedRand needs. Seeds that differ by a multiple of
  // 2^31 - 1 therefore give the same stream.
  seed = seed % kInt32Max;
  if (seed < 0) seed += kInt32Max;
  if (seed == 0) seed = 89482311;
  int32_t x = int32_t(seed);
  const auto& cooked = Cooked();
  // The 20 negative rounds only advance x. After them each state word takes three steps,
  // overlapped at shifts 40, 20 and 0 and mixed with the constant table.
  for (int i = -20; i < kLen; ++i) {
    x = SeedRand(x);
    if (i >= 0) {
      uint64_t u = uint64_t(int64_t(x)) << 40;
      x = SeedRand(x);
      u ^= uint64_t(int64_t(x)) << 20;
      x = SeedRand(x);
      u ^= uint64_t(int64_t(x));
      u ^= uint64_t(cooked[i]);
      vec_[i] = int64_t(u);
    }
  }
}

// Both indexes step down and wrap, so the first call adds words 333 and 606 and stores the sum at
// 333 for later draws. The addition is unsigned because it has to wrap at 2^64.
uint64_t SeededSource::Uint64() {
  if (--tap_ < 0) tap_ += kLen;
  if (--feed_ < 0) feed_ += kLen;
  const uint64_t x = uint64_t(vec_[feed_]) + uint64_t(vec_[tap_]);
  vec_[feed_] = int64_t(x);
  return x;
}

// Scales a 32-bit draw to 0..n-1 by taking the high half of v * n. Low halves below 2^32 mod n are
// redrawn to keep the result even; for n = 288 that threshold is 256. A redraw uses up another
// word, so both peers must apply the same rule or their shuffles part from there on.
uint32_t SeededSource::Bounded(uint32_t n) {
  uint32_t v = Uint32();
  uint64_t prod = uint64_t(v) * n;
  uint32_t low = uint32_t(prod);
  if (low < n) {
    const uint32_t thresh = uint32_t(-n) % n;
    while (low < thresh) {
      v = Uint32();
      prod = uint64_t(v) * n;
      low = uint32_t(prod);
    }
  }
  return uint32_t(prod >> 32);
}

int64_t SeedOfKey(std::string_view key) {
  const auto d = Sha256(key);
  uint64_t v = 0;
  // Takes the first eight digest bytes, most significant first.
  for (int i = 0; i < 8; ++i) v = v << 8 | d[i];
  return int64_t(v);
}

Result<Mode> ParseASCIIMode(std::string_view text) {
  const std::string t = Lower(TrimSpace(text));
  auto kind = [](std::string_view tok) -> std::optional<Kind> {
    if (tok == "ascii" || tok == "prefer_ascii") return Kind::kASCII;
    // An empty direction counts as entropy, so "up__down_ascii" parses as entropy up and ASCII
    // down.
    if (tok == "entropy" || tok == "prefer_entropy" || tok.empty()) return Kind::kEntropy;
    return std::nullopt;
  };
  if (t == "ascii" || t == "prefer_ascii") return Mode{Kind::kASCII, Kind::kASCII};
  if (t == "entropy" || t == "prefer_entropy" || t.empty()) return Mode{};
  if (t.starts_with("up_")) {
    std::string_view rest = std::string_view(t).substr(3);
    auto at = rest.find("_down_");
    if (at != std::string_view::npos) {
      auto up = kind(Lower(TrimSpace(rest.substr(0, at))));
      auto down = kind(Lower(TrimSpace(rest.substr(at + 6))));
      if (up && down) return Mode{*up, *down};
    }
  }
  return Fail(InvalidMode(text));
}

namespace {
// Gives equivalent spellings one name, so "ascii" and "up_ascii_down_ascii" both lead to the same
// table hint.
std::string Canonical(Mode m) {
  if (m.up == Kind::kASCII && m.down == Kind::kASCII) return "prefer_ascii";
  if (m.up == Kind::kEntropy && m.down == Kind::kEntropy) return "prefer_entropy";
  return fmt::format("up_{}_down_{}", KindName(m.up), KindName(m.down));
}
}  // namespace

Result<std::string> NormalizeASCIIMode(std::string_view text) {
  NIMBRA_TRY(auto m, ParseASCIIMode(text));
  return Canonical(m);
}

// Handles one direction only: "up_..._down_..." modes fail here, and the mode is not trimmed. The
// pattern counts only for entropy, and a blank one selects the standard entropy layout.
Result<std::shared_ptr<const ByteLayout>> ResolveLayout(std::string_view mode, std::string_view pattern) {
  std::string m(mode);
  for (auto& c : m) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (m == "ascii" || m == "prefer_ascii") return std::shared_ptr<const ByteLayout>(ASCIILayout());
  if (m == "entropy" || m == "prefer_entropy" || m.empty()) {
    if (!TrimSpace(pattern).empty()) {
      NIMBRA_TRY(auto l, CustomLayout(pattern));
      return std::shared_ptr<const ByteLayout>(std::move(l));
    }
    return std::shared_ptr<const ByteLayout>(EntropyLayout());
  }
  return Fail(InvalidMode(mode));
}

Result<std::shared_ptr<Table>> NewSingleDirectionTable(std::string_view key, std::string_view mode,
                                                       std::string_view pattern) {
  NIMBRA_TRY(auto layout, ResolveLayout(mode, pattern));
  auto t = std::make_shared<Table>();
  t->IsASCII = layout->name == "ascii";
  t->PaddingPool = layout->paddingPool;
  t->layout = layout;
  const auto& grids = AllGrids();
  std::vector<Grid> shuffled = grids;
  SeededSource src(SeedOfKey(key));
  // Shuffles from the end down, one bounded draw per position. Afterwards the first 256 grids
  // stand for the byte values, and the remaining 32 carry none.
  for (size_t i = shuffled.size() - 1; i > 0; --i) std::swap(shuffled[i], shuffled[src.Bounded(uint32_t(i + 1))]);
  // A clue set identifies a grid when no other grid shows the same values at
  // those four cells; counting every grid's values per set finds those.
  std::array<uint16_t, 256> count{};
  // Packs four values into eight bits, two bits each: values 1, 2, 3, 4 give 0 + 4 + 32 + 192 =
  // 228.
  auto valueKey = [](const Grid& g, const std::array<uint8_t, 4>& s) {
    return (g[s[0]] - 1) | (g[s[1]] - 1) << 2 | (g[s[2]] - 1) << 4 | (g[s[3]] - 1) << 6;
  };
  std::array<std::vector<std::array<uint8_t, 4>>, 256> lists;
  for (const auto& s : PositionSets()) {
    count.fill(0);
    // Counts over all the grids, including those that carry no byte, because DecodeClues also
    // intersects over all of them.
    for (const auto& g : grids) ++count[valueKey(g, s)];
    for (int b = 0; b < 256; ++b) {
      const Grid& g = shuffled[b];
      if (count[valueKey(g, s)] != 1) continue;
      std::array<uint8_t, 4> e{};
      for (int k = 0; k < 4; ++k) e[k] = layout->EncodeHint(g[s[k]], s[k]);
      lists[b].push_back(e);
    }
  }
  // Joins the lists into one array with start offsets. The extra offset at 256 closes the last
  // byte, as Encodings reads the entry after its own.
  for (int b = 0; b < 256; ++b) {
    t->encode_start_[b] = uint32_t(t->encodings_.size());
    t->encodings_.insert(t->encodings_.end(), lists[b].begin(), lists[b].end());
  }
  t->encode_start_[256] = uint32_t(t->encodings_.size());
  // A clue set names a grid when no other grid shows its four clues, which
  // is exactly when the sets of grids showing each clue meet in that grid
  // alone: the same clue sets as the counting above.
  t->clue_of_.fill(Table::kSkip);
  // The three passes go from general to specific: skip, then hint without a clue, then the clue
  // number. Another order would overwrite the clue numbers.
  for (int b = 0; b < 256; ++b)
    if (layout->hintTable[b]) t->clue_of_[b] = Table::kNoClue;
  for (int clue = 0; clue < 64; ++clue) t->clue_of_[layout->encodeGroup[clue]] = uint8_t(clue);
  for (size_t i = 0; i < grids.size(); ++i)
    for (int cell = 0; cell < 16; ++cell) {
      // Uses the same numbering as EncodeHint, so value 3 at cell 5 is clue 37. Bits are set by
      // the grid's index in AllGrids, not its shuffled place; byte_of_grid_ makes that last step.
      const int clue = (grids[i][cell] - 1) * 16 + cell;
      t->grids_with_[clue][i / 64] |= uint64_t(1) << (i % 64);
    }
  t->byte_of_grid_.fill(-1);
  for (int b = 0; b < 256; ++b) {
    const size_t i = size_t(std::find(grids.begin(), grids.end(), shuffled[b]) - grids.begin());
    t->byte_of_grid_[i] = int16_t(b);
  }
  return t;
}

// Out of line, away from the reader's coroutine frame: every byte stored
// through a pointer may alias the frame, which made the compiler reload the
// frame's fields on every byte.
size_t Table::PackClues(uint8_t* raw, size_t at, size_t from, size_t to) const {
  for (size_t i = from; i < to; ++i) {
    const uint8_t c = clue_of_[raw[i]];
    // Stores first and advances only for a hint, so a skipped byte's marker is overwritten by the
    // next one. Since at never passes i, no unread byte is lost.
    raw[at] = c;
    at += c != kSkip;
  }
  return at;
}

// Each clue must be at most kNoClue, as it indexes grids_with_; PackClues output meets this. A bad
// quad does not stop the loop but stores 0xFF, so out is meaningful only when the result is true.
bool Table::DecodeQuads(const uint8_t* clues, size_t n, uint8_t* out) const {
  bool bad = false;
  for (size_t q = 0; q < n; ++q, clues += 4) {
    const int v = DecodeClues(clues[0], clues[1], clues[2], clues[3]);
    bad |= v < 0;
    out[q] = uint8_t(v);
  }
  return !bad;
}

uint32_t TableHintFingerprint(std::string_view key, std::string_view canonical, std::string_view up_pattern,
                              std::string_view down_pattern) {
  std::string s = "sudoku-table-hint";
  for (std::string_view part : {key, canonical}) {
    // The zero byte before each part keeps the boundaries in the hash, so moving a character from
    // one part to the next changes the input.
    s.push_back('\0');
    s.append(part);
  }
  for (std::string_view part : {up_pattern, down_pattern}) {
    s.push_back('\0');
    s.append(Lower(TrimSpace(part)));
  }
  const auto d = Sha256(s);
  return uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
}

Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view table_type, std::string_view pattern) {
  NIMBRA_TRY(auto m, ParseASCIIMode(table_type));
  // The pattern is blanked for an ASCII direction, which keeps a pattern that has no effect out of
  // the hint.
  const std::string up_pat = m.up == Kind::kEntropy ? std::string(pattern) : std::string();
  const std::string down_pat = m.down == Kind::kEntropy ? std::string(pattern) : std::string();
  const uint32_t hint = TableHintFingerprint(key, Canonical(m), up_pat, down_pat);
  auto modeOf = [](Kind k) { return k == Kind::kASCII ? "prefer_ascii" : "prefer_entropy"; };
  NIMBRA_TRY(auto up, NewSingleDirectionTable(key, modeOf(m.up), up_pat));
  up->hint = hint;
  if (m.up != m.down) {
    NIMBRA_TRY(auto down, NewSingleDirectionTable(key, modeOf(m.down), down_pat));
    down->hint = hint;
    // The back pointer is raw because up owns down; a shared one would form a cycle. The downlink
    // table lives only as long as the uplink one, and down.get() must be read before the move
    // below.
    down->opposite_ = up.get();
    up->opposite_ = down.get();
    up->down_ = std::move(down);
  }
  return TablePtr(std::move(up));
}

}  // namespace nimbra::sudoku::obfs
