#include "transport/tuic/congestion/bbr.h"

#include <gtest/gtest.h>

#include "transport/tuic/congestion/bbr_testing.h"

namespace nimbra::congestion {
namespace {

using namespace std::chrono_literals;
using bbr1::Mode;

// Packets from 1.
struct Path : BbrTestPath<BbrSender> {
  explicit Path(std::function<uint64_t()> random = Random64, ByteCount cwnd = 32 * 1280)
      : BbrTestPath(1, 1280, cwnd, 12'800'000, std::move(random)) {}

  // Startup ends after three rounds that grow the estimate by less than
  // 25 % in all (two datagrams a round on 32); with a small in-flight count
  // drain ends in the same event.
  void ReachProbeBandwidth() {
    for (int i = 0; i < 4 && s.mode() == Mode::kStartup; ++i) Round(2);
  }
};

TEST(BbrV1, WindowStartsAtInitialAndIsCappedAtTenThousandDatagrams) {
  Path p;
  EXPECT_EQ(p.s.GetCongestionWindow(), 40960);
  EXPECT_TRUE(p.s.CanSend(40959));
  EXPECT_FALSE(p.s.CanSend(40960));
  while (p.s.GetCongestionWindow() < 12'800'000 && p.s.round_trip_count() < 40) {
    p.Round(static_cast<int>(p.s.GetCongestionWindow() / 1280));
  }
  EXPECT_EQ(p.s.GetCongestionWindow(), 12'800'000);
  p.Round(10000);
  EXPECT_EQ(p.s.GetCongestionWindow(), 12'800'000);
}

TEST(BbrV1, AckOfAnUnknownPacketIsAnUnusableSample) {
  Path p;
  AckedPacket unknown{77, 1280, TimePoint{}};
  p.s.OnCongestionEventEx(1280, p.now + 10ms, std::span(&unknown, 1), {});
  EXPECT_EQ(p.s.min_rtt(), Duration{0});
  // Not ack-eliciting: never tracked, so its acknowledgement is unusable too.
  p.s.OnPacketSent(p.now, 0, 1, 50, false);
  EXPECT_EQ(p.s.sampler().tracked_packets(), 0u);
  AckedPacket ack{1, 50, TimePoint{}};
  p.s.OnCongestionEventEx(50, p.now + 20ms, std::span(&ack, 1), {});
  EXPECT_EQ(p.s.min_rtt(), Duration{0});
  p.Round(2);
  EXPECT_EQ(p.s.min_rtt(), 50ms);
}

TEST(BbrV1, StartupEndsAfterThreeRoundsWithoutGrowth) {
  Path p;
  p.Round(2);
  p.Round(2);
  p.Round(2);
  EXPECT_EQ(p.s.mode(), Mode::kStartup);
  p.Round(2);
  EXPECT_TRUE(p.s.is_at_full_bandwidth());
  EXPECT_EQ(p.s.mode(), Mode::kProbeBandwidth);
}

TEST(BbrV1, FirstProbeBandwidthPhaseIsNeverTheDrainingOne) {
  for (uint64_t r = 0; r < 14; ++r) {
    Path p([r] { return r << 1; });
    p.ReachProbeBandwidth();
    ASSERT_EQ(p.s.mode(), Mode::kProbeBandwidth);
    EXPECT_NE(p.s.pacing_gain(), 0.75) << r;
  }
}

TEST(BbrV1, ProbeRttLastsTwoHundredMillisecondsAndARound) {
  Path p([] { return 0; });
  p.ReachProbeBandwidth();
  // The minimum RTT expires after 10 s; a later sample starts probe RTT.
  p.now += 10s;
  p.delay = 60ms;
  p.Round(2);
  ASSERT_EQ(p.s.mode(), Mode::kProbeRtt);
  EXPECT_EQ(p.s.GetCongestionWindow(), p.s.MinCwnd());
  // That event set the exit time (in flight was small): 200 ms from now.
  p.delay = 150ms;
  p.Round(1);  // a round passed, but only 150 ms
  EXPECT_EQ(p.s.mode(), Mode::kProbeRtt);
  p.delay = 60ms;
  p.Round(1);  // 210 ms and a round
  EXPECT_EQ(p.s.mode(), Mode::kProbeBandwidth);
  EXPECT_EQ(p.s.min_rtt(), 60ms);
}

TEST(BbrV1, RecoveryEndsOnTheFirstLossFreeAckAfterTheLastLoss) {
  Path p;
  p.Round(10, 2);
  EXPECT_TRUE(p.s.InRecovery());
  // Conservation: the window is what was last seen in flight (before the
  // tenth packet) plus what this event acknowledged.
  EXPECT_EQ(p.s.GetCongestionWindow(), 9 * 1280 + 8 * 1280);
  p.Round(5, 1);
  EXPECT_TRUE(p.s.InRecovery());
  p.Round(5);
  EXPECT_FALSE(p.s.InRecovery());
}

TEST(BbrV1, DatagramSizeChangesMoveTheFloor) {
  struct Case {
    ByteCount cwnd;
    ByteCount new_size;
    ByteCount after;
  };
  for (Case c : {Case{4 * 1280, 1400, 4 * 1400}, Case{4 * 1280, 1200, 4 * 1200}, Case{40960, 1200, 40960},
                 Case{12'800'000, 1200, 12'000'000}}) {
    Path p(Random64, c.cwnd);
    p.s.SetMaxDatagramSize(c.new_size);
    EXPECT_EQ(p.s.GetCongestionWindow(), c.after) << c.cwnd << " " << c.new_size;
  }
}

TEST(BbrV1, PacesAtFiveQuartersOfTheWindowPerRtt) {
  Path p;
  EXPECT_EQ(p.s.PacingRate(), kUnpaced);  // no RTT yet: the window alone limits
  EXPECT_TRUE(p.s.HasPacingBudget(p.now));
  p.rtt.smoothed_rtt = 100ms;
  EXPECT_EQ(p.s.BandwidthEstimate(), 40960u * 10 * 8);
  EXPECT_EQ(p.s.PacingRate(), 40960u * 10 * 5 / 4);
}

}  // namespace
}  // namespace nimbra::congestion
