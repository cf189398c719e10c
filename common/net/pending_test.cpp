/*
 * Drives PendingSet through its public calls and observes evictions through the close callbacks.
 * The first test runs a table of admissions against small bounds; the others follow single handles
 * through leaving, moving, outliving the set and being closed from within a callback. All run on
 * one thread, so the locking is exercised only by re-entry.
 */
#include "common/net/pending.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbra::net {
namespace {

AddrPort From(const std::string& ip, uint16_t port = 40000) { return {*ParseIP(ip), port}; }

// Admissions in order, with what each one closes to make room.
TEST(PendingSet, NewcomersOverABoundCloseTheOldest) {
  struct Step {
    std::string from;
    std::vector<int> closes;  // indices of earlier admissions
  };
  struct Case {
    const char* name;
    size_t per_address, total;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"the address's own oldest at its bound", 2, 10,
       {{"10.0.0.1", {}}, {"10.0.0.2", {}}, {"10.0.0.1", {}}, {"10.0.0.1", {0}}, {"10.0.0.1", {2}}}},
      {"the oldest overall at the total", 5, 3,
       {{"10.0.0.1", {}}, {"10.0.0.2", {}}, {"10.0.0.3", {}}, {"10.0.0.4", {0}}, {"10.0.0.3", {1}}}},
      {"ports do not make another address", 1, 10, {{"10.0.0.1", {}}, {"10.0.0.1", {0}}}},
      {"a mapped IPv4 is the IPv4", 1, 10, {{"10.0.0.1", {}}, {"::ffff:10.0.0.1", {0}}}},
      {"IPv6 addresses are apart", 1, 10, {{"2001:db8::1", {}}, {"2001:db8::2", {}}, {"2001:db8::1", {0}}}},
  };
  for (const Case& c : cases) {
    auto set = PendingSet::New(c.per_address, c.total);
    std::vector<Pending> held;
    std::vector<int> closed;
    for (size_t i = 0; i < c.steps.size(); i++) {
      closed.clear();
      // The port differs per step, so a set keyed on ports would miss the expected closes.
      held.push_back(set->Admit(From(c.steps[i].from, static_cast<uint16_t>(40000 + i)),
                                [&closed, i] { closed.push_back(static_cast<int>(i)); }));
      EXPECT_EQ(closed, c.steps[i].closes) << c.name << ", step " << i;
    }
    for (size_t i = 0; i < held.size(); i++) {
      bool gone = false;
      for (size_t j = 0; j < c.steps.size(); j++)
        for (int k : c.steps[j].closes) gone |= static_cast<size_t>(k) == i;
      EXPECT_EQ(held[i].Held(), !gone) << c.name << ", admission " << i;
    }
  }
}

// A connection that authenticated leaves at once: it is never closed to
// make room, and its place goes to the next stranger.
TEST(PendingSet, LeavingFreesThePlaceAndIsNeverClosedLater) {
  auto set = PendingSet::New(2, 2);
  int closes_of_real = 0, closes_of_stranger = 0;
  Pending real = set->Admit(From("10.0.0.1"), [&] { closes_of_real++; });
  Pending stranger = set->Admit(From("10.0.0.1"), [&] { closes_of_stranger++; });
  real.Leave();
  EXPECT_FALSE(real.Held());
  EXPECT_EQ(set->SizeFrom(From("10.0.0.1")), 1u);
  std::vector<Pending> flood;
  // The first newcomer takes the place real left, the second closes stranger, and from the third
  // on the flood closes its own oldest.
  for (int i = 0; i < 10; i++) flood.push_back(set->Admit(From("10.0.0.1"), [] {}));
  EXPECT_EQ(closes_of_real, 0);
  EXPECT_EQ(closes_of_stranger, 1);
  EXPECT_EQ(set->Size(), 2u);
  real.Leave();  // twice is harmless
  EXPECT_EQ(set->Size(), 2u);
}

TEST(PendingSet, DestroyedAdmissionsLeaveAndOutliveTheirSet) {
  auto set = PendingSet::New(4, 4);
  {
    Pending a = set->Admit(From("10.0.0.1"), [] {});
    Pending moved = std::move(a);
    // The move zeroed a's id, so the entry belongs to moved alone and goes when that is destroyed
    // at the end of the block.
    EXPECT_FALSE(a.Held());
    EXPECT_TRUE(moved.Held());
    EXPECT_EQ(set->Size(), 1u);
  }
  EXPECT_EQ(set->Size(), 0u);
  Pending orphan = set->Admit(From("10.0.0.1"), [] {});
  // This was the last strong reference, so the handle's weak pointer no longer locks, and leaving
  // does nothing.
  set.reset();
  EXPECT_FALSE(orphan.Held());
  orphan.Leave();
}

// The callback may end its connection at once, whose owner then drops its
// admission: no lock is held while it runs.
TEST(PendingSet, CloseMayLeaveFromInsideTheCallback) {
  auto set = PendingSet::New(1, 8);
  auto first = std::make_shared<Pending>();
  *first = set->Admit(From("10.0.0.1"), [first] { first->Leave(); });
  // Evicts first, whose callback calls Leave and so locks the mutex again in Remove. The entry is
  // already out of the set by then, so Remove finds nothing.
  Pending second = set->Admit(From("10.0.0.1"), [] {});
  EXPECT_FALSE(first->Held());
  EXPECT_TRUE(second.Held());
  first.reset();
}

}  // namespace
}  // namespace nimbra::net
