/*
 * Drives the ARC cache through its public calls and checks with Stats and Locate, which move
 * nothing, where entries end up as well as whether lookups hit. Lookups reorder entries, so the
 * order of Get and Store calls decides each outcome. Small capacities keep the evictions traceable
 * by hand, and the last test checks the size bounds after every step of a long run.
 */
#include "common/arc/arc.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbra::arc {
namespace {

using Clock = std::chrono::system_clock;
// About eleven days after the clock's epoch, so long past: hits on entries stored with it also
// depend on expiry not being enforced.
const Clock::time_point kT = Clock::time_point(std::chrono::seconds(1'000'000));

void Store(ARC<std::string, int>& c, const std::string& k, int v) { c.SetWithExpire(k, v, kT); }

TEST(Arc, AdaptsToGhostHits) {
  ARC<std::string, int> c(WithSize(2));
  Store(c, "A", 1);
  Store(c, "B", 2);
  EXPECT_EQ(c.Get("A"), std::make_pair(1, true));
  // The cache is full with B on t1 and A on t2. As p is still 0, t1 is over its target, so B
  // becomes the ghost.
  Store(c, "C", 3);
  EXPECT_EQ(c.Locate("B"), Where::kB1);
  EXPECT_EQ(c.Locate("C"), Where::kT1);
  EXPECT_EQ(c.Locate("A"), Where::kT2);

  // A ghost hit misses, raises p and demotes the back of t2 (t1 holds only p entries).
  EXPECT_FALSE(c.Get("B").second);
  EXPECT_EQ(c.Stats().p, 1);
  EXPECT_EQ(c.Locate("A"), Where::kB2);
  EXPECT_EQ(c.Locate("B"), Where::kT2);
  // The missed lookup moved B to t2 without a value, so B would keep missing until this store
  // fills it.
  Store(c, "B", 20);
  EXPECT_EQ(c.Get("B"), std::make_pair(20, true));
  EXPECT_EQ(c.Get("C"), std::make_pair(3, true));
  EXPECT_EQ(c.Locate("C"), Where::kT2);
  ArcStats s = c.Stats();
  EXPECT_LE(s.t1 + s.t2, 2u);
  EXPECT_LE(s.t1 + s.t2 + s.b1 + s.b2, 4u);
}

TEST(Arc, NewKeysBeyondCapacityDropTheOldestEntirely) {
  ARC<std::string, int> c(WithSize(3));
  // With a, b and c filling t1 and b1 empty, d deletes the back of t1 outright, so a leaves no
  // ghost.
  for (std::string k : {"a", "b", "c", "d"}) Store(c, k, 1);
  EXPECT_EQ(c.Locate("a"), Where::kAbsent);
  ArcStats s = c.Stats();
  EXPECT_EQ(s.t1, 3u);
  EXPECT_EQ(s.b1, 0u);
  // Unknown and dropped keys miss without changing anything.
  EXPECT_FALSE(c.Get("a").second);
  EXPECT_FALSE(c.Get("zzz").second);
  ArcStats after = c.Stats();
  EXPECT_EQ(after.t1, 3u);
  EXPECT_EQ(after.t2, 0u);
  EXPECT_EQ(after.p, 0);
}

TEST(Arc, ExpiryIsReturnedNotEnforced) {
  ARC<std::string, int> c(WithSize(4));
  auto past = Clock::now() - std::chrono::hours(1);
  c.SetWithExpire("q", 5, past);
  auto [v, exp, ok] = c.GetWithExpire("q");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 5);
  // Expiry is kept in whole seconds, rounded down.
  EXPECT_EQ(exp, std::chrono::floor<std::chrono::seconds>(past));
  auto [mv, mexp, mok] = c.GetWithExpire("none");
  EXPECT_FALSE(mok);
  EXPECT_EQ(mexp, Seconds{});
}

TEST(Arc, ClearKeepsCapacity) {
  ARC<int, int> c(WithSize(3));
  for (int i = 0; i < 10; i++) c.SetWithExpire(i, i, kT);
  c.Clear();
  EXPECT_EQ(c.Stats().t1, 0u);
  for (int i = 0; i < 3; i++) c.SetWithExpire(100 + i, i, kT);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(c.Get(100 + i).second);
  EXPECT_EQ(c.Stats().c, 3);
}

// A non-positive capacity holds nothing, rather than crashing (zero) or
// growing without bound (negative).
TEST(Arc, NonPositiveCapacityHoldsNothing) {
  for (int64_t cap : {0, -1, -100}) {
    ARC<int, int> c(WithSize(cap));
    for (int i = 0; i < 1000; i++) c.SetWithExpire(i, i, kT);
    EXPECT_FALSE(c.Get(0).second) << cap;
    EXPECT_FALSE(c.Get(999).second) << cap;
    ArcStats s = c.Stats();
    EXPECT_EQ(s.t1 + s.t2 + s.b1 + s.b2, 0u) << cap;
  }
}

// Mixed traffic never breaks the list bounds.
TEST(Arc, BoundsHoldUnderMixedTraffic) {
  auto c = New<int, int>(WithSize(16));
  uint32_t x = 1;
  for (int i = 0; i < 20000; i++) {
    // Unsigned wrap-around repeats the same sequence on each run. The odd multiplier and increment
    // flip the low bit every step, so lookups and stores alternate.
    x = x * 1664525u + 1013904223u;
    int k = static_cast<int>((x >> 8) % 64);
    if (x & 1) {
      c->SetWithExpire(k, k, kT);
    } else if (auto [v, ok] = c->Get(k); ok) {
      ASSERT_EQ(v, k);
    }
    ArcStats s = c->Stats();
    ASSERT_LE(s.t1 + s.t2, 16u) << i;
    ASSERT_LE(s.t1 + s.t2 + s.b1 + s.b2, 32u) << i;
    ASSERT_GE(s.p, 0);
    ASSERT_LE(s.p, 16);
  }
}

}  // namespace
}  // namespace nimbra::arc
