/*
 * Turns payload into padded wire bytes and back, in two codings that share the padding threshold
 * and the Pending overflow buffer. In the clue-set coding, Write runs the Encode template over the
 * whole buffer, and Read packs the clues of each carrier read and decodes them in fours. In the
 * 6-bit coding, Write passes bits through Push and Group, and Read reassembles them. Both reads
 * hand out pending_ before they touch the carrier, which keeps the bytes in order. Each connection
 * encodes into one reused buffer that the suspended carrier write still points at, so one Write
 * must finish before the next starts.
 */
#include "transport/sudoku/obfs/conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace nimbra::sudoku::obfs {

namespace {

constexpr size_t kRawBuf = 32768;
constexpr size_t kPackedRawBuf = 98304;

// The 24 orders of four clues. std::next_permutation reaches all of them only because p starts
// sorted.
constexpr std::array<std::array<uint8_t, 4>, 24> kOrders = [] {
  std::array<std::array<uint8_t, 4>, 24> o{};
  std::array<uint8_t, 4> p{0, 1, 2, 3};
  int i = 0;
  do {
    o[i++] = p;
  } while (std::next_permutation(p.begin(), p.end()));
  return o;
}();

// Bytes go to pending only once p is full, so everything in p comes before everything in pending.
void Place(net::MutableBytes p, size_t& n, Pending& pending, uint8_t b) {
  if (n < p.size())
    p[n++] = std::byte{b};
  else
    pending.data.push_back(b);
}

// A zero result is acceptable: Rand's seeded constructor replaces it, because xorshift never
// leaves the zero state.
uint64_t Seed() {
  uint8_t b[8];
  if (RAND_bytes(b, 8) != 1)
    return uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
  uint64_t v = 0;
  for (auto x : b) v = v << 8 | x;
  return v;
}

}  // namespace

Rand::Rand() : Rand(Seed()) {}

// Percent p becomes p * 2^32 / 100, so 25 gives 2^30 and 100 gives exactly 2^32. Bounds are
// clamped to 0..100, and a max below min is raised to min. Equal bounds take no draw. The
// difference is at most 2^32 and the draw is below 2^32, so their product fits 64 bits.
uint64_t PickPaddingThreshold(Rand& rng, int min, int max) {
  min = std::max(min, 0);
  max = std::max(max, min);
  min = std::min(min, 100);
  max = std::min(max, 100);
  auto t = [](int p) { return (uint64_t(p) << 31) / 50; };
  const uint64_t lo = t(min), hi = t(max);
  if (hi <= lo) return lo;
  return lo + (((hi - lo) * rng.Uint32()) >> 32);
}

size_t Pending::Take(net::MutableBytes p) {
  const size_t n = std::min(p.size(), data.size() - off);
  std::memcpy(p.data(), data.data() + off, n);
  off += n;
  // Once drained, the vector is emptied and off reset, so bytes that Place appends later start at
  // index 0.
  if (off >= data.size()) {
    data.clear();
    off = 0;
  }
  return n;
}

namespace {

enum class Padding { kNone, kSome, kAlways };

// One loop per padding kind, so the per-slot choice is not a branch. Every
// draw is taken exactly where, and only when, the plain form of the coding
// draws it ("pad with chance p, then pick a pad"), so a given generator
// state puts the same bytes on the wire.
template <Padding kPad>
size_t Encode(uint8_t* out, const Table& t, Rand& rng, uint64_t threshold, net::ConstBytes payload) {
  const uint8_t* pool = t.PaddingPool.data();
  const uint64_t pool_n = t.PaddingPool.size();
  const size_t pick = pool_n >= 2;  // Intn draws nothing below two
  // The most draws one byte takes (a chance and a pick per pad slot, and the
  // choice of clue set and of order), and generator steps made per byte:
  // a little above what a byte takes on average, so the stream seldom runs
  // short and the waiting draws stay near their bound.
  constexpr size_t kPerByte = kPad == Padding::kSome ? 12 : kPad == Padding::kAlways ? 7 : 2;
  constexpr int kSteps = kPad == Padding::kSome ? 5 : kPad == Padding::kAlways ? 4 : 1;
  static_assert(kPerByte + 2 * kSteps < Rand::Ahead::kMaxWaiting);
  Rand::Ahead draws(rng);
  uint8_t* w = out;
  auto maybe = [&] {
    if constexpr (kPad == Padding::kSome) {
      // The candidate pad is stored whether or not it is wanted, and w moves only if it is;
      // otherwise the next store overwrites it. The stray store needs a spare byte, which the
      // extra 1 in MaxEncodedSize provides after the last clue.
      const size_t take = draws.Take() < threshold;
      *w = pool[(pool_n * draws.Next()) >> 32];
      draws.Skip(take & pick);
      w += take;
    } else if constexpr (kPad == Padding::kAlways) {
      *w++ = pool[(pool_n * draws.Next()) >> 32];
      draws.Skip(pick);
    }
  };
  for (auto byte : payload) {
    // With padding drawn by chance this adds 10 draws while fewer than 246 wait, so the count
    // stays below 256. Ensure then covers the worst case for one byte, since the draws below do
    // not check for themselves.
    if (draws.Waiting() < Rand::Ahead::kMaxWaiting - 2 * kSteps) draws.Produce(kSteps);
    draws.Ensure(kPerByte);
    maybe();
    const auto list = t.Encodings(uint8_t(byte));
    const auto& e = list[(uint64_t(list.size()) * draws.Next()) >> 32];
    // The index above only peeked at the draw. A list of one gives index 0 whatever the draw is,
    // and leaves it for the order, as Intn would.
    draws.Skip(list.size() >= 2);
    const auto& o = kOrders[(uint64_t(24) * draws.Take()) >> 32];
    for (int k = 0; k < 4; ++k) {
      maybe();
      *w++ = e[o[k]];
    }
  }
  draws.Ensure(2);
  maybe();
  // Ahead steps its own copy of the state; without Commit the next payload would reuse the same
  // draws.
  draws.Commit();
  return size_t(w - out);
}

}  // namespace

size_t EncodeSudokuPayload(uint8_t* out, const Table& t, Rand& rng, uint64_t threshold, net::ConstBytes payload) {
  if (threshold == 0) return Encode<Padding::kNone>(out, t, rng, threshold, payload);
  // At 2^32 each 32-bit draw would pass the chance test, so this form takes no chance draws at
  // all.
  if (threshold >= (uint64_t(1) << 32)) return Encode<Padding::kAlways>(out, t, rng, threshold, payload);
  return Encode<Padding::kSome>(out, t, rng, threshold, payload);
}

void EncodeSudokuPayload(std::vector<uint8_t>& out, const Table& t, Rand& rng, uint64_t threshold,
                         net::ConstBytes payload) {
  const size_t old = out.size();
  // Grows to the worst case, then trims to the length written. The growth may reallocate, so
  // payload must not point into out.
  out.resize(old + MaxEncodedSize(payload.size()));
  out.resize(old + EncodeSudokuPayload(out.data() + old, t, rng, threshold, payload));
}

// The table is held by reference and must outlive the connection. raw_ has kCarry bytes beyond the
// largest read, because reads land after the carry area.
Conn::Conn(net::ConnPtr carrier, const Table& table, int padding_min, int padding_max, bool record)
    : WrapperConn(std::move(carrier)), table_(table), raw_(kCarry + kRawBuf), recording_(record) {
  threshold_ = PickPaddingThreshold(rng_, padding_min, padding_max);
}

Task<Result<size_t>> Conn::Write(net::ConstBytes buf) {
  if (buf.empty()) co_return 0;
  const size_t room = MaxEncodedSize(buf.size());
  // The old contents need not survive growth, since each write encodes from the start of the
  // buffer.
  if (write_room_ < room) {
    write_buf_ = std::make_unique_for_overwrite<uint8_t[]>(room);
    write_room_ = room;
  }
  const size_t n = EncodeSudokuPayload(write_buf_.get(), table_, rng_, threshold_, buf);
  auto w = co_await conn_->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(write_buf_.get()), n));
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

Task<Result<size_t>> Conn::Read(net::MutableBytes buf) {
  if (buf.empty()) co_return 0;
  if (broken_) co_return Fail(ErrMapMiss);
  if (!pending_.Empty()) co_return pending_.Take(buf);
  for (;;) {
    size_t limit = kRawBuf;
    // Scales the read to the caller's buffer to limit what spills into pending_: 100 bytes wanted
    // gives 564 raw bytes, hence at most 141 decoded. Dividing first keeps 5 * size from
    // overflowing.
    if (limit > 64 && (limit - 64) / 5 >= buf.size()) limit = 5 * buf.size() + 64;
    uint8_t* const raw = raw_.data();
    auto r = co_await conn_->Read(net::MutableBytes(reinterpret_cast<std::byte*>(raw + kCarry), limit));
    if (!r) co_return Fail(r.error());
    if (recording_) recorded_.insert(recorded_.end(), raw + kCarry, raw + kCarry + *r);
    const size_t clues = table_.PackClues(raw, carry_, kCarry, kCarry + *r);
    // What the caller's buffer cannot hold waits in pending_.
    const size_t n = clues / 4, direct = std::min(n, buf.size());
    bool good = table_.DecodeQuads(raw, direct, reinterpret_cast<uint8_t*>(buf.data()));
    if (n > direct) {
      pending_.data.resize(n - direct);
      pending_.off = 0;
      good = table_.DecodeQuads(raw + 4 * direct, n - direct, pending_.data.data()) && good;
    }
    // Zero to three clues are left over. With 3 carried and 10 new, 13 clues make 3 bytes and
    // raw[12] moves to raw[0] for the next read.
    carry_ = clues - 4 * n;
    for (size_t k = 0; k < carry_; ++k) raw[k] = raw[4 * n + k];
    // A miss is final: the bytes decoded from this read are dropped, and later non-empty reads
    // fail at the top.
    if (!good) {
      broken_ = true;
      pending_ = {};
      co_return Fail(ErrMapMiss);
    }
    // A read of padding alone, or one that completes no group of four, goes round again instead of
    // returning 0.
    if (direct > 0) co_return direct;
  }
}

PackedConn::PackedConn(net::ConnPtr carrier, const Table& table, int padding_min, int padding_max)
    : WrapperConn(std::move(carrier)), table_(table), raw_(kPackedRawBuf) {
  threshold_ = PickPaddingThreshold(rng_, padding_min, padding_max);
  pad_marker_ = table.layout->padMarker;
  // The reader discards its held bits at the marker, while ordinary pads may fall between two
  // groups of one byte, so the other pool values serve as pads.
  for (auto b : table.PaddingPool)
    if (b != pad_marker_) pad_pool_.push_back(b);
  if (pad_pool_.empty()) pad_pool_.push_back(pad_marker_);
  write_buf_.reserve(4096);
}

void PackedConn::Pad(std::vector<uint8_t>& out, bool forced) {
  if (forced) {
    out.push_back(pad_pool_[rng_.Intn(pad_pool_.size())]);
    return;
  }
  if (threshold_ == 0) return;
  if (rng_.Uint32() < threshold_ || threshold_ >= (uint64_t(1) << 32))
    out.push_back(pad_pool_[(uint64_t(pad_pool_.size()) * rng_.Uint32()) >> 32]);
}

void PackedConn::Group(std::vector<uint8_t>& out, uint32_t g) {
  Pad(out, false);
  out.push_back(table_.layout->encodeGroup[g & 63]);
}

// Emits one or two groups and keeps the remaining 0, 2 or 4 bits. From empty, 0xAB emits 42 and
// keeps 3; 0xCD then makes 0x3CD, emits 60 and keeps 13.
void PackedConn::Push(std::vector<uint8_t>& out, uint8_t b) {
  bit_buf_ = bit_buf_ << 8 | b;
  bit_count_ += 8;
  while (bit_count_ >= 6) {
    bit_count_ -= 6;
    Group(out, uint32_t(bit_buf_ >> bit_count_));
    bit_buf_ &= (uint64_t(1) << bit_count_) - 1;
  }
}

Task<Result<size_t>> PackedConn::Write(net::ConstBytes buf) {
  if (buf.empty()) co_return 0;
  auto& out = write_buf_;
  out.clear();
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  const size_t n = buf.size();
  // A varied opening: one or two pads, then pads among the first groups, so
  // no two writes start alike.
  for (size_t k = 0; k < rng_.Intn(2) + 1; ++k) Pad(out, true);
  size_t gap = rng_.Intn(2) + 1, counter = 0, i = 0;
  for (; i < std::min<size_t>(n, 14); ++i) {
    Push(out, p[i]);
    if (++counter == gap) {
      Pad(out, true);
      gap = rng_.Intn(2) + 1;
      counter = 0;
    }
  }
  // The loop below bypasses the bit buffer, so it must start with none held. Fourteen bytes leave
  // 4 bits, and a fifteenth clears them.
  for (; i < n && bit_count_ != 0; ++i) Push(out, p[i]);
  for (; i + 3 <= n; i += 3) {
    const uint32_t b0 = p[i], b1 = p[i + 1], b2 = p[i + 2];
    Group(out, b0 >> 2);
    Group(out, (b0 & 3) << 4 | b1 >> 4);
    Group(out, (b1 & 15) << 2 | b2 >> 6);
    Group(out, b2 & 63);
  }
  for (; i < n; ++i) Push(out, p[i]);
  // Zero bits fill the last group, and the marker makes the reader drop them. A lone 0xAB goes out
  // as 42 and 48, leaving the reader 4 filler bits that would otherwise shift the next write.
  if (bit_count_ > 0) {
    Group(out, uint32_t(bit_buf_ << (6 - bit_count_)));
    bit_buf_ = 0;
    bit_count_ = 0;
    out.push_back(pad_marker_);
  }
  Pad(out, false);
  auto w = co_await conn_->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(out.data()), out.size()));
  if (!w) co_return Fail(w.error());
  co_return n;
}

Task<Result<size_t>> PackedConn::Read(net::MutableBytes buf) {
  if (buf.empty()) co_return 0;
  if (!pending_.Empty()) co_return pending_.Take(buf);
  const auto& l = *table_.layout;
  size_t placed = 0;
  for (;;) {
    const size_t want = buf.size() - placed;
    size_t limit = raw_.size();
    if (limit > 64 && want > 0 && (limit - 64) / 2 >= want) limit = 2 * want + 64;
    auto r = co_await conn_->Read(net::MutableBytes(reinterpret_cast<std::byte*>(raw_.data()), limit));
    if (!r) {
      // An unfinished byte cannot be completed after the end of the stream, so its bits are
      // dropped.
      if (r.error().Is(ErrEOF)) {
        read_bit_buf_ = 0;
        read_bits_ = 0;
      }
      if (placed > 0) co_return placed;
      co_return Fail(r.error());
    }
    for (size_t i = 0; i < *r; ++i) {
      const uint8_t b = raw_[i];
      // This test comes first because the checks below would not clear the held bits.
      if (b == pad_marker_) {
        read_bit_buf_ = 0;
        read_bits_ = 0;
        continue;
      }
      if (!l.hintTable[b]) continue;
      if (!l.groupValid[b]) co_return Fail(ErrMapMiss);
      read_bit_buf_ = read_bit_buf_ << 6 | l.decodeGroup[b];
      read_bits_ += 6;
      // Fewer than 8 bits are held before each group, so a group completes at most one byte.
      // Groups 42 and 60 make 0xABC, which yields 0xAB and keeps 12 in 4 bits.
      if (read_bits_ >= 8) {
        read_bits_ -= 8;
        Place(buf, placed, pending_, uint8_t(read_bit_buf_ >> read_bits_));
        read_bit_buf_ &= (uint64_t(1) << read_bits_) - 1;
      }
    }
    if (placed > 0) co_return placed;
  }
}

}  // namespace nimbra::sudoku::obfs
