#include "transport/quic/reassembly.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace nimbra::quic {
namespace {

// The byte at offset i of every test stream.
uint8_t At(uint64_t i) { return static_cast<uint8_t>(i * 131 + 7); }

Bytes Piece(uint64_t off, size_t len) {
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = At(off + i);
  return b;
}

// Delivers everything continuing floor and checks it is the stream's bytes.
uint64_t DrainChecked(Reassembly& r, uint64_t floor) {
  return r.Drain(floor, [&](ByteView d) {
    for (size_t i = 0; i < d.size(); ++i) ASSERT_EQ(d[i], At(floor + i)) << "offset " << floor + i;
    floor += d.size();
  });
}

struct Arrival {
  uint64_t off;
  size_t len;
};

TEST(Reassembly, PiecesCoalesceAsTheyArrive) {
  struct Case {
    const char* name;
    std::vector<Arrival> pieces;  // in arrival order, none at the floor 0
    size_t ranges;                // ranges held after them
    size_t held;                  // bytes held after them
  };
  const Case cases[] = {
      {"touching pieces join", {{10, 5}, {15, 5}, {5, 5}}, 1, 15},
      {"a gap keeps two", {{10, 5}, {20, 5}}, 2, 10},
      {"a piece bridging two runs", {{10, 5}, {20, 5}, {14, 7}}, 1, 15},
      {"a piece covering several runs", {{10, 2}, {14, 2}, {18, 2}, {8, 14}}, 1, 14},
      {"a copy of held bytes", {{10, 5}, {11, 3}, {10, 5}}, 1, 5},
      {"overlap at both ends", {{10, 5}, {12, 10}, {8, 4}}, 1, 14},
      {"built backwards one byte at a time", {{9, 1}, {8, 1}, {7, 1}, {6, 1}, {5, 1}, {4, 1}, {3, 1}, {2, 1}, {1, 1}}, 1, 9},
      {"every other byte stays apart", {{2, 1}, {4, 1}, {6, 1}, {8, 1}}, 4, 4},
      {"then the gaps fill", {{2, 1}, {4, 1}, {6, 1}, {3, 1}, {5, 1}}, 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembly r(64);
    for (const auto& p : c.pieces) {
      Bytes b = Piece(p.off, p.len);
      ASSERT_EQ(r.Insert(0, p.off, b), Reassembly::Put::kStored);
    }
    EXPECT_EQ(r.Ranges(), c.ranges);
    EXPECT_EQ(r.Held(), c.held);
    // Nothing continues offset 0 until it arrives; then all that touches it does.
    EXPECT_EQ(DrainChecked(r, 0), 0u);
    uint64_t lowest = c.pieces.front().off;
    for (const auto& p : c.pieces) lowest = std::min(lowest, p.off);
    uint64_t floor = DrainChecked(r, lowest);
    EXPECT_GT(floor, lowest);
  }
}

TEST(Reassembly, MatchesAByteModelUnderRandomArrivals) {
  // Random cuts, overlaps and orders of one stream, against a plain model of
  // which bytes arrived; the floor moves as a reader would move it.
  std::mt19937 rng(46);
  const uint64_t span = 2000;
  for (int round = 0; round < 100; ++round) {
    Reassembly r(1 << 20);
    std::vector<bool> have(span + 256);
    uint64_t floor = 0;
    for (int n = 0; n < 300 && floor < span; ++n) {
      uint64_t off = rng() % span;
      size_t len = 1 + rng() % (rng() % 4 == 0 ? 200 : 8);
      for (uint64_t i = off; i < off + len; ++i) have[i] = true;
      if (off <= floor && off + len > floor && rng() % 8 == 0) {
        // Data at the floor goes straight to the reader, as a connection does.
        floor = DrainChecked(r, off + len);
      } else {
        Bytes b = Piece(off, len);
        ASSERT_EQ(r.Insert(floor, off, b), Reassembly::Put::kStored);
        floor = DrainChecked(r, floor);
      }
      uint64_t model_floor = 0;
      while (have[model_floor]) model_floor++;
      ASSERT_EQ(floor, model_floor) << "round " << round << " arrival " << n;
      size_t model_held = 0;
      for (uint64_t i = floor; i < have.size(); ++i) model_held += have[i];
      ASSERT_EQ(r.Held(), model_held) << "round " << round << " arrival " << n;
    }
  }
}

TEST(Reassembly, BoundsRangesPerStreamAndPerConnection) {
  auto budget = std::make_shared<RangeBudget>(RangeBudget{0, 5});
  Reassembly a(3, budget), b(8, budget);
  for (uint64_t k = 1; k <= 3; ++k) ASSERT_EQ(a.Insert(0, k * 10, Piece(k * 10, 1)), Reassembly::Put::kStored);
  // A fourth run is past a's own bound, and nothing of it is kept.
  EXPECT_EQ(a.Insert(0, 100, Piece(100, 4)), Reassembly::Put::kTooMany);
  EXPECT_EQ(a.Held(), 3u);
  // Growing a run needs no new range.
  EXPECT_EQ(a.Insert(0, 11, Piece(11, 4)), Reassembly::Put::kStored);
  EXPECT_EQ(a.Ranges(), 3u);
  // b has room of its own, but the connection only two more.
  EXPECT_EQ(b.Insert(0, 10, Piece(10, 1)), Reassembly::Put::kStored);
  EXPECT_EQ(b.Insert(0, 20, Piece(20, 1)), Reassembly::Put::kStored);
  EXPECT_EQ(b.Insert(0, 30, Piece(30, 1)), Reassembly::Put::kTooMany);
  EXPECT_EQ(budget->used, 5u);
  // Delivering a run gives its range back to the connection.
  uint64_t floor = a.Drain(10, [](ByteView) {});
  EXPECT_EQ(floor, 15u);
  EXPECT_EQ(budget->used, 4u);
  EXPECT_EQ(b.Insert(0, 30, Piece(30, 1)), Reassembly::Put::kStored);
  // A closed stream gives back all it held.
  b.Clear();
  { Reassembly gone(8, budget); ASSERT_EQ(gone.Insert(0, 50, Piece(50, 1)), Reassembly::Put::kStored); }
  EXPECT_EQ(budget->used, 2u);
}

TEST(Reassembly, OneBytePiecesAtEveryOtherOffsetCostAFewKiB) {
  // The hostile shape: one-byte pieces at offsets 2, 4, 6 ... with offset 0
  // never sent. Past the bound nothing more is kept, so what the peer pins
  // is the bound's worth of small runs.
  Reassembly r(32);
  size_t refused = 0;
  for (uint64_t off = 2; off < 65536; off += 2) {
    Bytes b = Piece(off, 1);
    if (r.Insert(0, off, b) == Reassembly::Put::kTooMany) refused++;
  }
  EXPECT_EQ(r.Ranges(), 32u);
  EXPECT_EQ(refused, 32767u - 32u);
  EXPECT_LT(r.Footprint(), 8u * 1024);
}

TEST(Reassembly, RunBuiltBackwardsStaysOneCompactRun) {
  // A run built from its end towards its start keeps room in front of it;
  // that room stays within a small factor of the bytes held.
  Reassembly r(4);
  const uint64_t n = 1 << 16;
  for (uint64_t off = n; off-- > 1;) ASSERT_EQ(r.Insert(0, off, Piece(off, 1)), Reassembly::Put::kStored);
  EXPECT_EQ(r.Ranges(), 1u);
  EXPECT_EQ(r.Held(), n - 1);
  EXPECT_LT(r.Footprint(), 3 * n);
  EXPECT_EQ(DrainChecked(r, 1), n);
}

}  // namespace
}  // namespace nimbra::quic
