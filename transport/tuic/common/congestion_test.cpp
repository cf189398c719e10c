#include "transport/tuic/common/congestion.h"

#include <gtest/gtest.h>

#include "transport/hysteria/congestion/brutal.h"
#include "transport/tuic/congestion/bbr.h"
#include "transport/tuic/congestion/cubic.h"
#include "transport/tuic/congestion_v2/bbr2.h"

namespace nimbra::tuic {
namespace {

using quic::ByteCount;

enum class Kind { kNone, kCubic, kNewReno, kBbr1, kBbr2 };

Kind KindOf(const quic::SendAlgorithm* s) {
  if (s == nullptr) return Kind::kNone;
  if (dynamic_cast<const congestion::BbrSender*>(s) != nullptr) return Kind::kBbr1;
  if (dynamic_cast<const congestion::bbr2::BbrSender*>(s) != nullptr) return Kind::kBbr2;
  return Kind::kCubic;  // told apart from NewReno by its growth below
}

TEST(CongestionController, NameTable) {
  struct Case {
    std::string_view name;
    int64_t window;
    ByteCount p;
    Kind kind;
    ByteCount initial_cwnd;
  };
  for (Case c : {
           Case{"cubic", 0, 1280, Kind::kCubic, 40960},
           Case{"cubic", 100, 1252, Kind::kCubic, 40064},  // the window argument is not used
           Case{"new_reno", 100, 1252, Kind::kCubic, 40064},
           Case{"bbr_vantor_v1", 10, 1452, Kind::kBbr1, 12800},  // W x 1,280 whatever P is
           Case{"bbr_vantor_v1", 0, 1280, Kind::kBbr1, 40960},
           Case{"bbr", 0, 1280, Kind::kBbr2, 40960},
           Case{"bbr", 20, 1400, Kind::kBbr2, 28000},
           Case{"bbr_vantor_v2", 0, 1252, Kind::kBbr2, 40064},
           Case{"BBR", 0, 1280, Kind::kNone, 0},
           Case{"Cubic", 0, 1280, Kind::kNone, 0},
           Case{"bbr ", 0, 1280, Kind::kNone, 0},
           Case{"", 0, 1280, Kind::kNone, 0},
       }) {
    auto s = NewCongestionController(c.name, c.window, "", c.p);
    ASSERT_EQ(KindOf(s.get()), c.kind) << c.name;
    if (s != nullptr) {
      EXPECT_EQ(s->GetCongestionWindow(), c.initial_cwnd) << c.name << " " << c.p;
    }
  }
}

TEST(CongestionController, BbrCapAndProfile) {
  auto s = NewCongestionController("bbr", 0, "conservative", 1280);
  auto* b = dynamic_cast<congestion::bbr2::BbrSender*>(s.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->max_congestion_window(), 25'600'000);
  EXPECT_EQ(b->profile(), "conservative");
  EXPECT_EQ(b->settings().num_startup_rtts, 2);
}

TEST(CongestionController, RenoSwitch) {
  // Same loss on both: NewReno cuts by its 0.7 in doubles, Cubic in
  // floats; both reach 28,672. Growth then tells them apart.
  for (std::string_view name : {"cubic", "new_reno"}) {
    auto s = NewCongestionController(name, 0, "", 1280);
    quic::RttStats rtt;
    rtt.latest_rtt = rtt.smoothed_rtt = rtt.min_rtt = std::chrono::milliseconds(100);
    s->SetRttStatsProvider(&rtt);
    quic::TimePoint t{std::chrono::seconds(100)};
    s->OnPacketSent(t, 0, 1, 1280, true);
    s->OnCongestionEvent(1, 1280, 1280);
    ASSERT_EQ(s->GetCongestionWindow(), 28672) << name;
    // One acknowledgement in congestion avoidance: NewReno needs a window
    // of them, Cubic grows at once (half-ack cap: +640).
    s->OnPacketSent(t, 0, 2, 1280, true);
    s->OnPacketAcked(2, 1280, 28672, t + std::chrono::milliseconds(100));
    EXPECT_EQ(s->GetCongestionWindow(), name == "cubic" ? 28672 + 640 : 28672) << name;
  }
}

// A sender that says "no budget now" must name a later time to send:
// otherwise the connection neither sends nor arms its pacing timer.
TEST(CongestionController, PacingCheckAndPacingTimeAgree) {
  for (std::string_view name : {"cubic", "new_reno", "bbr_vantor_v1", "bbr"}) {
    for (ByteCount p : {ByteCount{1200}, ByteCount{1280}, ByteCount{1452}}) {
      for (ByteCount size = 900; size <= p; size += 7) {
        auto s = NewCongestionController(name, 0, "", p);
        quic::RttStats rtt;
        rtt.latest_rtt = rtt.smoothed_rtt = rtt.min_rtt = std::chrono::milliseconds(20);
        s->SetRttStatsProvider(&rtt);
        quic::TimePoint t{std::chrono::seconds(100)};
        ByteCount in_flight = 0;
        for (quic::PacketNumber pn = 0; s->HasPacingBudget(t) && pn < 1000; ++pn) {
          s->OnPacketSent(t, in_flight, pn, size, true);
          in_flight += size;
        }
        ASSERT_FALSE(s->HasPacingBudget(t)) << name;
        EXPECT_GT(s->TimeUntilSend(in_flight), t) << name << " P " << p << " size " << size;
      }
    }
  }
  auto brutal = *hysteria::NewBrutalSender(1'000'000);
  quic::TimePoint t{std::chrono::seconds(100)};
  for (quic::PacketNumber pn = 0; brutal->HasPacingBudget(t); ++pn) brutal->OnPacketSent(t, 0, pn, 1122, true);
  EXPECT_GT(brutal->TimeUntilSend(0), t);
}

}  // namespace
}  // namespace nimbra::tuic
