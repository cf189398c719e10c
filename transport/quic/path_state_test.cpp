#include <gtest/gtest.h>

#include <vector>

#include "transport/quic/io.h"
#include "transport/quic/path.h"

namespace nimbra::quic::detail {
namespace {

TEST(QuicPathState, MtuSearchNarrowsToTheLargestSizeThatGetsThrough) {
  MtuSearch m(true);
  const size_t path = 1400;  // what the path carries, unknown to the search
  std::vector<size_t> probes;
  size_t current = 1280;
  uint64_t pn = 0;
  while (size_t size = m.NextProbe(1472, current)) {
    ASSERT_LT(probes.size(), 64u) << "the search does not end";
    probes.push_back(size);
    m.ProbeSent(pn++, size);
    if (size_t proven = m.OnProbe(size, size <= path); proven > current) current = proven;
  }
  EXPECT_TRUE(m.Done());
  // The top first, tried three times before it counts as refused.
  ASSERT_GE(probes.size(), 4u);
  EXPECT_EQ(probes[0], 1472u);
  EXPECT_EQ(probes[1], 1472u);
  EXPECT_EQ(probes[2], 1472u);
  EXPECT_EQ(probes[3], (1280u + 1471u + 1u) / 2);
  EXPECT_LE(current, path);
  EXPECT_GT(current + MtuSearch::kStep, path);
}

TEST(QuicPathState, MtuSearchIgnoresStaleProbesAndFallsBackOnABlackHole) {
  MtuSearch m(true);
  ASSERT_EQ(m.NextProbe(1472, 1280), 1472u);
  m.ProbeSent(1, 1472);
  EXPECT_EQ(m.OnProbe(1300, true), 0u);  // not the probe out
  EXPECT_TRUE(m.ProbeOut());
  EXPECT_EQ(m.OnProbe(1472, true), 1472u);
  EXPECT_FALSE(m.ProbeOut());
  EXPECT_TRUE(m.Done());  // the top got through

  // The route changed: back to the base size, a new search below 1472.
  EXPECT_TRUE(m.BlackHole(1472, 1472));
  EXPECT_EQ(m.Fallbacks(), 1u);
  EXPECT_FALSE(m.Done());
  // The search goes on from the middle of the new range.
  EXPECT_EQ(m.NextProbe(1472, MtuSearch::kBase), (MtuSearch::kBase + 1471u + 1u) / 2);
  // Nothing to fall back from at the base size, or for a size under it.
  EXPECT_FALSE(m.BlackHole(MtuSearch::kBase, 1472));
  EXPECT_FALSE(m.BlackHole(1472, MtuSearch::kBase));
  EXPECT_EQ(m.Fallbacks(), 1u);

  MtuSearch off(false);
  EXPECT_TRUE(off.Done());
  EXPECT_TRUE(off.BlackHole(1400, 1400));  // still falls back
  EXPECT_TRUE(off.Done());                 // but searches no more
}

TEST(QuicPathState, EcnValidationReadsTheAcknowledgedCounts) {
  struct Case {
    const char* name;
    std::vector<uint64_t> counts;  // ECT(0), ECT(1), CE; empty: an ACK without counts
    uint64_t newly_marked;
    Ecn state;
    bool congestion;
  };
  // Ten packets marked and on record before each ACK.
  const Case cases[] = {
      {"all arrived marked", {10, 0, 0}, 10, Ecn::kCapable, false},
      {"some marked CE", {8, 0, 2}, 10, Ecn::kCapable, true},
      {"bleached on the way", {0, 0, 0}, 10, Ecn::kFailed, false},
      {"acknowledged without counts", {}, 10, Ecn::kFailed, false},
      {"an ACK without counts of nothing marked", {}, 0, Ecn::kUnknown, false},
      {"ECT(1) we never send", {9, 1, 0}, 10, Ecn::kFailed, false},
      {"more than we marked", {11, 0, 0}, 10, Ecn::kFailed, false},
  };
  for (const auto& c : cases) {
    EcnValidator e(true);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(e.Mark(), kEct0) << c.name;
      e.OnMarkedSent(2);
      e.OnMarkedRecorded();
    }
    EXPECT_EQ(e.State(), Ecn::kUnknown) << c.name;  // testing done, nothing confirmed yet
    bool ce = e.OnAck(2, c.counts.empty() ? nullptr : c.counts.data(), c.newly_marked);
    EXPECT_EQ(e.State(), c.state) << c.name;
    EXPECT_EQ(ce, c.congestion) << c.name;
    EXPECT_EQ(e.CeEvents(), c.congestion ? 1u : 0u) << c.name;
    EXPECT_EQ(e.Mark(), c.state == Ecn::kCapable ? kEct0 : kNotEct) << c.name;
  }
}

TEST(QuicPathState, EcnGivesUpOnFallingCountsOrLostMarksAndTestsANewPathAfresh) {
  EcnValidator e(true);
  for (int i = 0; i < 10; ++i) {
    e.OnMarkedSent(2);
    e.OnMarkedRecorded();
  }
  const uint64_t first[3] = {4, 0, 0}, lower[3] = {3, 0, 0};
  EXPECT_FALSE(e.OnAck(2, first, 4));
  EXPECT_EQ(e.State(), Ecn::kCapable);
  EXPECT_FALSE(e.OnAck(2, lower, 1));
  EXPECT_EQ(e.State(), Ecn::kFailed);

  EcnValidator lost(true);
  for (int i = 0; i < 10; ++i) {
    lost.OnMarkedSent(2);
    lost.OnMarkedRecorded();
  }
  for (int i = 0; i < 9; ++i) lost.OnMarkedLost();
  EXPECT_EQ(lost.State(), Ecn::kUnknown);
  lost.OnMarkedLost();  // every testing packet lost
  EXPECT_EQ(lost.State(), Ecn::kFailed);
  lost.NewPath();
  EXPECT_EQ(lost.State(), Ecn::kTesting);
  EXPECT_EQ(lost.Mark(), kEct0);

  EcnValidator off(false);
  off.NewPath();
  EXPECT_EQ(off.State(), Ecn::kOff);
  EXPECT_EQ(off.Mark(), kNotEct);
}

}  // namespace
}  // namespace nimbra::quic::detail
