// The transport's own sender (NewReno) on an injected clock: rounds of a
// window sent at once and acknowledged one RTT later, with losses placed by
// the test. What the window does after each loss is asserted by value.
#include <gtest/gtest.h>

#include "transport/quic/delivery_floor.h"
#include "transport/quic/newreno.h"

namespace nimbra::quic {
namespace {

using namespace std::chrono_literals;

constexpr ByteCount kMds = 1200;
const TimePoint kT0 = TimePoint{1000s};

struct Path {
  RttStats rtt;
  std::unique_ptr<SendAlgorithm> s = NewDefaultSender(kMds);
  PacketNumber next = 0;
  TimePoint now = kT0;
  // The RTT the packets see; the minimum stays at the propagation delay.
  explicit Path(Duration rtt_now, Duration min_rtt = 50ms) {
    rtt.latest_rtt = rtt.smoothed_rtt = rtt_now;
    rtt.min_rtt = min_rtt;
    s->SetRttStatsProvider(&rtt);
  }
  // One round: a window's worth sent paced over the RTT and each packet
  // acknowledged one RTT after it went, or found lost at that time: those
  // at the offsets `lose` in the round, and every `every`-th packet sent.
  void Round(std::initializer_list<int> lose = {}, PacketNumber every = 0) {
    ByteCount window = s->GetCongestionWindow();
    PacketNumber first = next;
    auto n = window / kMds;
    Duration gap = rtt.smoothed_rtt / n;
    for (ByteCount sent = 0; sent < window; sent += kMds, ++next) s->OnPacketSent(now + (next - first) * gap, sent, next, kMds, true);
    for (PacketNumber pn = first; pn < next; ++pn) {
      bool lost = every && pn % every == every - 1;
      for (int i : lose) lost |= first + i == pn;
      TimePoint at = now + rtt.smoothed_rtt + (pn - first) * gap;
      if (lost)
        s->OnCongestionEvent(pn, kMds, window);
      else
        s->OnPacketAcked(pn, kMds, window, at);
    }
    now += rtt.smoothed_rtt;
  }
  // Out of slow start at the initial window, then rounds without loss.
  ByteCount Steady(int rounds) {
    Round({0});
    for (int r = 0; r < rounds; ++r) Round();
    return s->GetCongestionWindow();
  }
};

TEST(NewReno, LossCutsNoLowerThanWhatThePathDelivered) {
  // Random loss with no queue: the delivered rate over the minimum RTT is
  // about the window, which stays. Behind a queue that made the RTT half
  // as long again, the same delivery sustains two thirds of the window;
  // behind one that quadrupled it, a quarter, and halving is the cut.
  struct Case {
    Duration rtt;
    double share;  // of the window before the loss
  } cases[] = {{50ms, 1.0}, {75ms, 2.0 / 3}, {200ms, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtt.count());
    Path p(c.rtt);
    ByteCount w = p.Steady(40);
    ASSERT_GT(w, 40 * kMds);
    p.Round({static_cast<int>(w / kMds / 2)});
    EXPECT_NEAR(static_cast<double>(p.s->GetCongestionWindow()), c.share * static_cast<double>(w), 2.0 * kMds);
    EXPECT_FALSE(p.s->InSlowStart());
  }
}

TEST(NewReno, OneCutPerRoundTripAndNoGrowthInRecovery) {
  Path p(200ms);  // a queue: each cut halves
  ByteCount w = p.Steady(40);
  // Three losses of one round are one event, and what that round still
  // acknowledges after the cut does not grow the window.
  p.Round({1, 7, 20});
  ByteCount once = p.s->GetCongestionWindow();
  EXPECT_EQ(once, w / 2);
  // A packet of that round found lost late is part of the same event; one
  // sent after the cut starts a new one.
  p.s->OnCongestionEvent(p.next - 1, kMds, once);
  EXPECT_EQ(p.s->GetCongestionWindow(), once);
  p.s->OnPacketSent(p.now, 0, p.next, kMds, true);
  p.s->OnCongestionEvent(p.next++, kMds, once);
  EXPECT_EQ(p.s->GetCongestionWindow(), once / 2);
}

TEST(NewReno, RandomLossLeavesTheWindowFarAboveWhatHalvingWould) {
  // One packet in 50 lost, no queue: each trim costs about what was lost
  // and each round adds a datagram, so the window settles at tens of
  // packets, where halving would hold it near 1.22 * sqrt(50), about 9.
  // Behind a queue that doubled the RTT the same losses halve it.
  Path p(50ms);
  p.Round({0});
  for (int r = 0; r < 300; ++r) p.Round({}, 50);
  EXPECT_GT(p.s->GetCongestionWindow(), 40 * kMds);
  Path q(100ms);
  q.Round({0});
  for (int r = 0; r < 300; ++r) q.Round({}, 50);
  EXPECT_LT(q.s->GetCongestionWindow(), 20 * kMds);
}

TEST(NewReno, EcnMarkAlwaysHalves) {
  Path p(50ms);
  ByteCount w = p.Steady(40);
  p.s->OnPacketSent(p.now, 0, p.next, kMds, true);
  p.s->OnCongestionEvent(p.next++, 0, w);
  EXPECT_EQ(p.s->GetCongestionWindow(), w / 2);
}

TEST(NewReno, ACutThatReorderingCausedIsUndone) {
  // Behind a queue (each cut halves): the packets charged to a cut come in
  // late. Only when every one of them did is the cut taken back; one that
  // stays lost, or an ECN mark, keeps it.
  struct Case {
    const char* name;
    int late;  // of the two losses charged to the cut, how many come later
    bool ecn;
    bool undone;
  } cases[] = {{"all late", 2, false, true}, {"one lost for real", 1, false, false}, {"ECN", 0, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Path p(200ms);
    ByteCount w = p.Steady(40);
    PacketNumber first = p.next;
    for (int i = 0; i < 10; ++i) p.s->OnPacketSent(p.now, i * kMds, p.next++, kMds, true);
    p.s->OnCongestionEvent(first + 2, c.ecn ? 0 : kMds, w);
    p.s->OnCongestionEvent(first + 3, kMds, w);
    EXPECT_EQ(p.s->GetCongestionWindow(), w / 2);
    EXPECT_TRUE(p.s->InRecovery());
    for (int i = 0; i < c.late; ++i) p.s->OnSpuriousLoss(first + 3 - i);
    EXPECT_EQ(p.s->GetCongestionWindow(), c.undone ? w : w / 2);
    // Undone, the round may be cut again by a real loss of its own.
    p.s->OnCongestionEvent(first + 5, kMds, w);
    EXPECT_EQ(p.s->GetCongestionWindow(), w / 2);
  }
}

TEST(DeliveryFloor, RateOverTheLastRttScaledToTheMinimum) {
  DeliveryFloor f;
  EXPECT_EQ(f.Floor(50ms), 0);
  // 1,200 bytes every millisecond: 1.2 MB/s.
  for (int i = 0; i <= 40; ++i) f.OnAcked(kT0 + i * 1ms, 1200, 100ms);
  EXPECT_EQ(f.Floor(50ms), 0);  // less than half an RTT of acknowledgements
  for (int i = 41; i <= 300; ++i) f.OnAcked(kT0 + i * 1ms, 1200, 100ms);
  EXPECT_EQ(f.Floor(50ms), 60000);
  EXPECT_EQ(f.Floor(100ms), 120000);
  // A cut above the floor stands; the floor never raises a window; a
  // second cut with no acknowledgement since the first gets no floor.
  EXPECT_EQ(f.After(200000, 100000, 50ms), 100000);
  f.OnAcked(kT0 + 301ms, 1200, 100ms);
  EXPECT_EQ(f.After(50000, 25000, 50ms), 50000);
  EXPECT_EQ(f.After(50000, 25000, 50ms), 25000);
}

}  // namespace
}  // namespace nimbra::quic
