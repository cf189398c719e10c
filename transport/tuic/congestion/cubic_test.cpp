#include "transport/tuic/congestion/cubic.h"

#include <gtest/gtest.h>

namespace nimbra::congestion {
namespace {

using namespace std::chrono_literals;

TimePoint At(Duration d) { return TimePoint{d}; }
// A fixed origin well clear of 0, which means "unset".
const TimePoint kT0 = At(1000s);

struct Fixture {
  RttStats rtt;
  CubicSender s;
  PacketNumber next = 1;
  explicit Fixture(bool reno, ByteCount p = 1280, ByteCount cwnd = 32 * 1280) : s(reno, p, cwnd, 20000 * p) {
    rtt.latest_rtt = rtt.smoothed_rtt = rtt.min_rtt = 100ms;
    s.SetRttStatsProvider(&rtt);
  }
  PacketNumber Send(TimePoint t, ByteCount in_flight, ByteCount size = 1280) {
    s.OnPacketSent(t, in_flight, next, size, true);
    return next++;
  }
  // Acknowledges one packet with the window full (window-limited).
  void AckFull(PacketNumber pn, TimePoint t) { s.OnPacketAcked(pn, 1280, s.GetCongestionWindow(), t); }
};

TEST(CubicSender, WindowStartsAtInitialAndStaysWithinCapAndFloor) {
  for (bool reno : {false, true}) {
    Fixture f(reno);
    EXPECT_EQ(f.s.GetCongestionWindow(), 40960);
    EXPECT_TRUE(f.s.InSlowStart());
    TimePoint t = kT0;
    for (int i = 0; i < 30000; ++i) {
      PacketNumber pn = f.Send(t, 0);
      f.AckFull(pn, t);
      t += 1ms;
    }
    EXPECT_EQ(f.s.GetCongestionWindow(), 25'600'000) << reno;
    for (int i = 0; i < 60; ++i) {
      PacketNumber pn = f.Send(t, 0);
      f.s.OnCongestionEvent(pn, 1280, 0);
    }
    EXPECT_EQ(f.s.GetCongestionWindow(), 2560) << reno;
  }
}

TEST(CubicSender, LossCutsTheWindowOnce) {
  struct Case {
    bool reno;
    ByteCount cwnd;
    ByteCount after;
  };
  for (Case c : {Case{true, 100000, 70000}, Case{false, 100000, 70000}, Case{false, 2600, 2560}}) {
    Fixture f(c.reno, 1280, c.cwnd);
    PacketNumber first = f.Send(kT0, 0);
    PacketNumber second = f.Send(kT0, 1280);
    f.s.OnCongestionEvent(first, 1280, 2560);
    EXPECT_EQ(f.s.GetCongestionWindow(), c.after);
    EXPECT_EQ(f.s.slow_start_threshold(), c.after);
    // Sent before the cut: the same congestion event.
    f.s.OnCongestionEvent(second, 1280, 1280);
    EXPECT_EQ(f.s.GetCongestionWindow(), c.after);
    // Sent after the cut: a new one.
    PacketNumber third = f.Send(kT0, 0);
    f.s.OnCongestionEvent(third, 1280, 1280);
    if (c.after > 2560) {
      EXPECT_LT(f.s.GetCongestionWindow(), c.after);
    }
  }
}

// Sends a window paced over the RTT at t and acknowledges each packet one
// RTT after it went, up to the packet `stop` of the round (all: -1); t
// moves one RTT on.
void PacedRound(Fixture& f, TimePoint& t, int stop = -1) {
  ByteCount n = f.s.GetCongestionWindow() / 1280;
  Duration gap = f.rtt.smoothed_rtt / n;
  PacketNumber first = f.next;
  for (ByteCount i = 0; i < n; ++i) f.Send(t + i * gap, i * 1280);
  for (ByteCount i = 0; i < n && i != stop; ++i) f.s.OnPacketAcked(first + i, 1280, n * 1280, t + f.rtt.smoothed_rtt + i * gap);
  t += f.rtt.smoothed_rtt;
}

TEST(CubicSender, LossCutsNoLowerThanWhatThePathDelivered) {
  // A steady window, then one loss half way through a round. With no queue
  // (the RTT at its minimum) the delivered rate holds the window near where
  // it was and no recovery period starts; behind a queue that doubled the
  // RTT, or on an ECN mark, the usual cut to 0.7 and recovery.
  struct Case {
    bool reno;
    Duration rtt;
    bool ecn;
    bool held;
  } cases[] = {{false, 100ms, false, true}, {true, 100ms, false, true}, {false, 200ms, false, false},
               {true, 200ms, false, false}, {false, 100ms, true, false}, {true, 100ms, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.reno << " " << c.rtt.count() << " " << c.ecn);
    Fixture f(c.reno);
    f.rtt.smoothed_rtt = f.rtt.latest_rtt = c.rtt;
    TimePoint t = kT0;
    PacedRound(f, t, 0);
    f.s.OnCongestionEvent(f.next - 1, 1280, 0);  // out of slow start
    for (int r = 0; r < 20; ++r) PacedRound(f, t);
    ByteCount w = f.s.GetCongestionWindow();
    PacketNumber first = f.next;
    PacedRound(f, t, static_cast<int>(w / 1280 / 2));
    f.s.OnCongestionEvent(first + w / 1280 / 2, c.ecn ? 0 : 1280, w);
    if (c.held) {
      EXPECT_GT(f.s.GetCongestionWindow(), w * 9 / 10);
      EXPECT_LE(f.s.GetCongestionWindow(), w);
    } else {
      EXPECT_NEAR(static_cast<double>(f.s.GetCongestionWindow()), 0.7 * static_cast<double>(w), 1280.0);
    }
    // A second loss of the same round is the same event either way.
    ByteCount after = f.s.GetCongestionWindow();
    f.s.OnCongestionEvent(first + 1, 1280, w);
    EXPECT_EQ(f.s.GetCongestionWindow(), after);
    f.s.OnPacketAcked(f.next - 1, 1280, w, t);
    EXPECT_EQ(f.s.InRecovery(), !c.held);
  }
}

TEST(CubicSender, ACutThatReorderingCausedIsUndone) {
  // Behind a queue, a cut whose every loss is acknowledged later is taken
  // back, with the curve it had; one with a loss that stays is kept.
  for (bool reno : {false, true}) {
    for (bool all_late : {true, false}) {
      SCOPED_TRACE(::testing::Message() << reno << " " << all_late);
      Fixture f(reno);
      f.rtt.smoothed_rtt = f.rtt.latest_rtt = 200ms;
      TimePoint t = kT0;
      PacedRound(f, t, 0);
      f.s.OnCongestionEvent(f.next - 1, 1280, 0);
      for (int r = 0; r < 20; ++r) PacedRound(f, t);
      ByteCount w = f.s.GetCongestionWindow();
      ByteCount max_before = f.s.cubic().last_max_congestion_window();
      PacketNumber a = f.Send(t, 0), b = f.Send(t, 1280);
      f.s.OnCongestionEvent(a, 1280, w);
      f.s.OnCongestionEvent(b, 1280, w);
      EXPECT_LT(f.s.GetCongestionWindow(), w);
      f.s.OnSpuriousLoss(b);
      if (all_late) f.s.OnSpuriousLoss(a);
      EXPECT_EQ(f.s.GetCongestionWindow() == w, all_late);
      EXPECT_EQ(f.s.cubic().last_max_congestion_window() == max_before, all_late || reno);
    }
  }
}

TEST(Cubic, RemembersTheMaximumOrBacksOffBelowIt) {
  Cubic c;
  EXPECT_EQ(c.CongestionWindowAfterPacketLoss(100000), 70000);
  EXPECT_EQ(c.last_max_congestion_window(), 100000);
  // The flow backs off before regaining the last maximum: 0.85 of it.
  Cubic d;
  EXPECT_EQ(d.CongestionWindowAfterPacketLoss(200000), 140000);
  EXPECT_EQ(d.CongestionWindowAfterPacketLoss(100000), 70000);
  EXPECT_EQ(d.last_max_congestion_window(), 85000);
  // Within one fixed datagram of it counts as reaching it.
  Cubic e;
  e.CongestionWindowAfterPacketLoss(101280);
  e.CongestionWindowAfterPacketLoss(100000);
  EXPECT_EQ(e.last_max_congestion_window(), 100000);
}

TEST(Cubic, GrowthFollowsTheCubicCurveAroundTheOrigin) {
  Cubic c;
  c.CongestionWindowAfterPacketLoss(100000);
  // Epoch starts here; origin 100,000 is reached after cbrt(30,000 x
  // 2,095,105) = 3,975 units of 1/1024 s.
  EXPECT_EQ(c.CongestionWindowAfterAck(1280, 70000, 100ms, kT0), 70640);
  struct Point {
    Duration since_epoch;
    ByteCount window;
  };
  // No bytes acknowledged and a large current window, so neither the
  // half-ack cap nor the Reno estimate (70,012) hides the curve.
  for (Point p : {Point{1000ms, 88963}, Point{3000ms, 99755}, Point{3800ms, 100000}, Point{5000ms, 100925}}) {
    EXPECT_EQ(c.CongestionWindowAfterAck(0, 200000, 100ms, kT0 + p.since_epoch), p.window) << p.since_epoch.count();
  }
}

TEST(Cubic, LongLossFreeEpochKeepsGrowing) {
  Cubic c;
  c.CongestionWindowAfterAck(1280, 100000, 100ms, kT0);
  // 60 s into the epoch the cube overflows 64 bits; growth must stay at
  // the half-ack cap, not fall back.
  EXPECT_EQ(c.CongestionWindowAfterAck(100000, 100000, 100ms, kT0 + 60s), 150000);
}

TEST(CubicSender, NoGrowthInRecovery) {
  Fixture f(false, 1280, 100000);
  PacketNumber lost = f.Send(kT0, 0);
  PacketNumber before_cut = f.Send(kT0, 1280);
  f.s.OnCongestionEvent(lost, 1280, 2560);
  ASSERT_EQ(f.s.GetCongestionWindow(), 70000);
  f.AckFull(before_cut, kT0 + 100ms);
  EXPECT_TRUE(f.s.InRecovery());
  EXPECT_EQ(f.s.GetCongestionWindow(), 70000);
  PacketNumber after_cut = f.Send(kT0 + 100ms, 0);
  f.AckFull(after_cut, kT0 + 200ms);
  EXPECT_FALSE(f.s.InRecovery());
  EXPECT_GT(f.s.GetCongestionWindow(), 70000);
}

TEST(CubicSender, NewRenoAddsOneDatagramPerWindow) {
  Fixture f(true, 1280, 12800);
  PacketNumber lost = f.Send(kT0, 0);
  f.s.OnCongestionEvent(lost, 1280, 1280);
  ASSERT_EQ(f.s.GetCongestionWindow(), 8960);  // 7 datagrams, congestion avoidance
  for (int i = 0; i < 6; ++i) f.AckFull(f.Send(kT0, 0), kT0 + 1s);
  EXPECT_EQ(f.s.GetCongestionWindow(), 8960);
  f.AckFull(f.Send(kT0, 0), kT0 + 1s);
  EXPECT_EQ(f.s.GetCongestionWindow(), 8960 + 1280);
}

TEST(CubicSender, ApplicationLimitedDoesNotGrow) {
  struct Case {
    ByteCount prior_in_flight;
    bool grows;
  };
  // Window 40,960 in slow start: the second half counts as limited, and so
  // does free room of at most 3 datagrams.
  for (Case c : {Case{0, false}, Case{20480, false}, Case{20481, true}, Case{40960 - 3840, true}, Case{40960, true}}) {
    Fixture f(false);
    PacketNumber pn = f.Send(kT0, 0);
    f.s.OnPacketAcked(pn, 1280, c.prior_in_flight, kT0 + 100ms);
    EXPECT_EQ(f.s.GetCongestionWindow() > 40960, c.grows) << c.prior_in_flight;
  }
}

TEST(HybridSlowStart, ExitsOnDelayIncreaseOnlyAboveSixteenPackets) {
  struct Case {
    Duration latest;
    ByteCount cwnd_packets;
    bool exit_at_eighth;
  };
  // min RTT 60 ms: threshold 60,000 us / 8 = 7,500 us.
  for (Case c : {Case{67ms, 16, false}, Case{68ms, 16, true}, Case{68ms, 15, false}, Case{80ms, 100, true}}) {
    HybridSlowStart h;
    h.OnPacketSent(100);
    bool exited = false;
    for (int i = 0; i < 8; ++i) exited = h.ShouldExitSlowStart(c.latest, 60ms, c.cwnd_packets);
    EXPECT_EQ(exited, c.exit_at_eighth) << c.latest.count() << " " << c.cwnd_packets;
  }
  // Threshold clamps: 4 ms below a 32 ms minimum, 16 ms above 128 ms.
  struct Clamp {
    Duration min;
    Duration latest;
    bool found;
  };
  for (Clamp c : {Clamp{10ms, 14ms, false}, Clamp{10ms, 15ms, true}, Clamp{400ms, 416ms, false},
                  Clamp{400ms, 417ms, true}}) {
    HybridSlowStart h;
    for (int i = 0; i < 8; ++i) h.ShouldExitSlowStart(c.latest, c.min, 100);
    EXPECT_EQ(h.found(), c.found) << c.min.count() << " " << c.latest.count();
  }
}

TEST(HybridSlowStart, OnceFoundAnswersYesWhateverTheWindow) {
  HybridSlowStart h;
  for (int i = 0; i < 8; ++i) h.ShouldExitSlowStart(100ms, 50ms, 4);
  ASSERT_TRUE(h.found());
  EXPECT_TRUE(h.ShouldExitSlowStart(50ms, 50ms, 2));
}

TEST(CubicSender, HyStartEndsSlowStartAtTheCurrentWindow) {
  Fixture f(false, 1280, 20 * 1280);
  f.rtt.min_rtt = 50ms;
  f.rtt.latest_rtt = 80ms;
  for (int i = 0; i < 8; ++i) f.s.MaybeExitSlowStart();
  EXPECT_FALSE(f.s.InSlowStart());
  EXPECT_EQ(f.s.slow_start_threshold(), 20 * 1280);
}

TEST(CubicSender, PacerLetsTheFirstBurstGoAtOnce) {
  Fixture f(false);
  EXPECT_EQ(f.s.TimeUntilSend(0), TimePoint{});
  TimePoint t = kT0;
  // Ten of the sender's datagrams go at once.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(f.s.HasPacingBudget(t)) << i;
    f.Send(t, i * 1280);
  }
  // 40,960 bytes per 100 ms at 5/4: 512,000 B/s, so 2 ms are less than the
  // floor of ten datagrams.
  EXPECT_EQ(f.s.PacingRate(), 512000u);
  EXPECT_EQ(f.s.pacer().MaxBurstSize(f.s.PacingRate()), 12800);
  EXPECT_FALSE(f.s.HasPacingBudget(t));
  EXPECT_GT(f.s.TimeUntilSend(12800), t);
  // Idle for years at a huge rate: the budget is the burst, not a wrap.
  Pacer p(1252, 12520, 2ms);
  p.SentPacket(kT0, 1252, 1'000'000'000'000);
  EXPECT_EQ(p.Budget(kT0 + std::chrono::hours(24 * 365 * 200), 1'000'000'000'000), 2'000'000'000);
  EXPECT_EQ(p.Budget(kT0 + std::chrono::hours(24 * 365 * 200), (uint64_t{1} << 62)), (int64_t{1} << 62) / 500);
}

TEST(Pacer, RefillsAtTheRateAndWaitsAtLeastOneMillisecond) {
  Pacer p(1000, 10000, 2ms);
  constexpr uint64_t kRate = 1'000'000;  // 1,000 bytes per ms
  for (int i = 0; i < 10; ++i) p.SentPacket(kT0, 1000, kRate);
  EXPECT_EQ(p.budget_at_last_sent(), 0);
  EXPECT_EQ(p.TimeUntilSend(kRate), kT0 + 1ms);
  EXPECT_EQ(p.Budget(kT0 + 1ms, kRate), 1000);
  EXPECT_EQ(p.Budget(kT0 + 1s, kRate), 10000);  // capped at ten datagrams
  // Slow rate: the wait is what the missing bytes take.
  EXPECT_EQ(p.TimeUntilSend(100'000), kT0 + 10ms);
  // Without an estimate the window alone limits: a full burst every time.
  EXPECT_EQ(p.Budget(kT0, kUnpaced), 10000);
}

TEST(CubicSender, DatagramSizeChangesMoveTheFloor) {
  struct Case {
    ByteCount cwnd;
    ByteCount new_size;
    ByteCount after;
  };
  for (Case c : {Case{2560, 1400, 2800},    // at the floor: follows it up
                 Case{2560, 1200, 2400},    // and down (a route change)
                 Case{40960, 1400, 40960},  // elsewhere unchanged
                 Case{40960, 1200, 40960}}) {
    Fixture f(false, 1280, c.cwnd);
    f.s.SetMaxDatagramSize(c.new_size);
    EXPECT_EQ(f.s.GetCongestionWindow(), c.after) << c.cwnd << " " << c.new_size;
    EXPECT_EQ(f.s.pacer().max_datagram_size(), c.new_size);
  }
  // After a decrease the floor is two of the new datagrams.
  Fixture f(false, 1400, 40000);
  f.s.SetMaxDatagramSize(1200);
  for (int i = 0; i < 10; ++i) f.s.OnCongestionEvent(f.Send(kT0, 0), 1200, 0);
  EXPECT_EQ(f.s.GetCongestionWindow(), 2400);
}

TEST(CubicSender, BandwidthEstimateIsWindowPerSmoothedRtt) {
  Fixture f(false);
  EXPECT_EQ(f.s.BandwidthEstimate(), 40960u * 10 * 8);
  f.rtt.smoothed_rtt = 0ms;
  EXPECT_EQ(f.s.BandwidthEstimate(), quic::kInfiniteBandwidth);
  EXPECT_EQ(f.s.PacingRate(), kUnpaced);
}

}  // namespace
}  // namespace nimbra::congestion
