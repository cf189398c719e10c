#include "transport/tuic/congestion_v2/bbr2.h"

#include <gtest/gtest.h>

#include "transport/tuic/congestion/bbr_testing.h"

namespace nimbra::congestion::bbr2 {
namespace {

using namespace std::chrono_literals;

// Packets from 0; the datagram size sets the windows, not the packets.
struct Path : BbrTestPath<BbrSender> {
  explicit Path(std::string_view profile = "standard", std::function<uint64_t()> random = [] { return 3; },
                ByteCount p = 1280)
      : BbrTestPath(0, p, 32 * p, 20000 * p, profile, std::move(random)) {}

  int RoundsToLeaveStartup() {
    int rounds = 0;
    while (s.mode() == Mode::kStartup && rounds < 20) {
      Round(32);
      ++rounds;
    }
    return rounds;
  }
};

TEST(BbrV2, ProfilesByExactName) {
  struct Case {
    std::string_view name;
    double high_gain;
    double high_cwnd_gain;
    int64_t startup_rtts;
    bool overestimate;
  };
  for (Case c : {Case{"standard", 2.885, 2.0, 3, false}, Case{"", 2.885, 2.0, 3, false},
                 Case{"Aggressive", 2.885, 2.0, 3, false}, Case{"Conservative", 2.885, 2.0, 3, false},
                 Case{"aggressive", 3.0, 2.25, 4, false}, Case{"conservative", 2.25, 1.75, 2, true}}) {
    Path p(c.name);
    EXPECT_EQ(p.s.profile(), c.name);
    EXPECT_EQ(p.s.settings().high_gain, c.high_gain) << c.name;
    EXPECT_EQ(p.s.pacing_gain(), c.high_gain) << c.name;
    EXPECT_EQ(p.s.settings().high_cwnd_gain, c.high_cwnd_gain) << c.name;
    EXPECT_EQ(p.s.settings().num_startup_rtts, c.startup_rtts) << c.name;
    EXPECT_EQ(p.s.drain_gain(), 1 / c.high_gain) << c.name;
    EXPECT_EQ(p.s.sampler().overestimate_avoidance(), c.overestimate) << c.name;
  }
  EXPECT_DOUBLE_EQ(Path("standard").s.drain_gain(), 0.3466204506065858);
}

TEST(BbrV2, StartupEndsAfterTheProfilesRoundsWithoutGrowth) {
  struct Case {
    std::string_view profile;
    int rounds;
  };
  // The first round sets the estimate; then N rounds without 25 % growth.
  for (Case c : {Case{"conservative", 3}, Case{"standard", 4}, Case{"aggressive", 5}}) {
    Path p(c.profile);
    EXPECT_EQ(p.RoundsToLeaveStartup(), c.rounds) << c.profile;
    EXPECT_TRUE(p.s.is_at_full_bandwidth());
  }
}

TEST(BbrV2, WindowStartsAtInitialWithinFloorAndCap) {
  Path p;
  EXPECT_EQ(p.s.GetCongestionWindow(), 40960);
  EXPECT_EQ(p.s.min_congestion_window(), 5120);
  EXPECT_EQ(p.s.max_congestion_window(), 25'600'000);
  // Growing rounds: the window follows the doubling estimate up to the cap.
  for (int i = 0; i < 20; ++i) p.Round(static_cast<int>(std::min<ByteCount>(p.s.GetCongestionWindow(), 40'000'000) / 1280));
  EXPECT_EQ(p.s.GetCongestionWindow(), 25'600'000);
  // Lossy, shrinking rounds never take it below four datagrams.
  for (int i = 0; i < 40; ++i) p.Round(4, 3);
  EXPECT_GE(p.s.GetCongestionWindow(), 5120);
}

TEST(BbrV2, FirstPacketsGoAtOnceAtHighGainTimesTheInitialWindow) {
  Path p;
  // No RTT known: 100 ms. 2.885 x 40,960 bytes per 100 ms.
  EXPECT_EQ(p.s.PacingRate(), static_cast<Bandwidth>(2.885 * 40960 * 10 * 8));
  p.rtt.min_rtt = 50ms;
  EXPECT_EQ(p.s.PacingRate(), static_cast<Bandwidth>(2.885 * 40960 * 20 * 8));
  EXPECT_GE(p.s.pacer().Budget(p.now, p.s.BandwidthForPacer()), 12800);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(p.s.HasPacingBudget(p.now)) << i;
    EXPECT_EQ(p.s.TimeUntilSend(i * 1280), TimePoint{}) << i;
    p.s.OnPacketSent(p.now, i * 1280, i, 1280, true);
  }
  EXPECT_FALSE(p.s.HasPacingBudget(p.now));
  // Idle for a century: the budget is the burst, not an overflow.
  TimePoint later = p.now + std::chrono::hours(24 * 365 * 100);
  EXPECT_EQ(p.s.pacer().Budget(later, p.s.BandwidthForPacer()),
            p.s.pacer().MaxBurstSize(p.s.BandwidthForPacer()));
}

TEST(BbrV2, FirstProbeBandwidthPhaseIsNeverTheDrainingOne) {
  for (uint64_t r = 0; r < 14; ++r) {
    Path p("standard", [r] { return r; });
    p.RoundsToLeaveStartup();
    ASSERT_EQ(p.s.mode(), Mode::kProbeBandwidth);
    EXPECT_NE(p.s.pacing_gain(), 0.75) << r;
  }
}

TEST(BbrV2, LossesBeforeFullBandwidthNeverEnterRecovery) {
  Path p;
  p.Round(32, 4);
  p.Round(32, 4);
  EXPECT_FALSE(p.s.is_at_full_bandwidth());
  EXPECT_FALSE(p.s.InRecovery());
  p.RoundsToLeaveStartup();
  p.Round(32, 4);
  EXPECT_TRUE(p.s.InRecovery());
  p.Round(32);
  EXPECT_FALSE(p.s.InRecovery());
}

TEST(BbrV2, ManyLossesInARoundEndStartup) {
  // Eight loss events in one round with more than 2 % lost: the first
  // round without growth ends startup, not the third.
  Path p;
  p.Round(32);
  for (int i = 0; i < 8; ++i) {
    // Not round starts: acknowledge nothing new beyond the round's end.
    LostPacket l{p.next, 1280};
    p.s.OnPacketSent(p.now, 0, p.next++, 1280, true);
    p.s.OnCongestionEventEx(40960, p.now + 1ms, {}, std::span(&l, 1));  // window-limited
  }
  EXPECT_FALSE(p.s.is_at_full_bandwidth());
  p.Round(32);  // no growth, and the round was lossy
  EXPECT_TRUE(p.s.is_at_full_bandwidth());
}

TEST(BbrV2, DatagramSizeChangesRescaleThePacketSizedWindows) {
  struct Case {
    ByteCount from, to;
    ByteCount initial, min;
  };
  for (Case c : {Case{1280, 1400, 44800, 5600}, Case{1280, 1200, 38400, 4800}, Case{1280, 1280, 40960, 5120}}) {
    Path p("standard", [] { return 0; }, c.from);
    p.s.SetMaxDatagramSize(c.to);
    EXPECT_EQ(p.s.GetCongestionWindow(), c.initial) << c.to;
    EXPECT_EQ(p.s.initial_congestion_window(), c.initial) << c.to;
    EXPECT_EQ(p.s.min_congestion_window(), c.min) << c.to;
    EXPECT_EQ(p.s.pacer().max_datagram_size(), c.to) << c.to;
  }
}

}  // namespace
}  // namespace nimbra::congestion::bbr2
