#include "transport/hysteria/congestion/brutal.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace nimbra::hysteria {
namespace {

using namespace std::chrono_literals;

const TimePoint kT0{1000s};

// One event with `acks` acknowledged and `losses` lost packets.
void Event(BrutalSender& s, TimePoint t, size_t acks, size_t losses) {
  std::vector<AckedPacket> a(acks, AckedPacket{1, 1200, TimePoint{}});
  std::vector<LostPacket> l(losses, LostPacket{2, 1200});
  s.OnCongestionEventEx(0, t, a, l);
}

TEST(Brutal, ZeroOrNegativeRateIsRefused) {
  for (int64_t bps : {int64_t{0}, int64_t{-5}}) {
    auto s = NewBrutalSender(bps);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(ErrBrutalRate));
    EXPECT_NE(s.error().Message().find(std::to_string(bps)), std::string::npos);
  }
  EXPECT_TRUE(NewBrutalSender(1).has_value());
}

TEST(Brutal, WindowHoldsTheRateForOneRttWithHeadroom) {
  auto s = *NewBrutalSender(1'250'000);
  EXPECT_EQ(s->GetCongestionWindow(), 10240);  // no RTT provider yet
  RttStats rtt;
  s->SetRttStatsProvider(&rtt);
  EXPECT_EQ(s->GetCongestionWindow(), 10240);  // no sample yet
  rtt.latest_rtt = rtt.smoothed_rtt = 100ms;
  EXPECT_EQ(s->GetCongestionWindow(), 187500);
  // The larger of latest and smoothed counts.
  rtt.latest_rtt = 200ms;
  EXPECT_EQ(s->GetCongestionWindow(), 375000);
  EXPECT_TRUE(s->CanSend(374999));
  EXPECT_FALSE(s->CanSend(375000));
}

TEST(Brutal, WindowHoldsAtLeastTwoDatagramsOnShortPaths) {
  // 40 Mbit/s over a 50 us round trip: the product is 375 bytes.
  auto s = *NewBrutalSender(5'000'000);
  RttStats rtt;
  s->SetRttStatsProvider(&rtt);
  rtt.latest_rtt = rtt.smoothed_rtt = 50us;
  EXPECT_EQ(s->GetCongestionWindow(), 2 * 1252);
  s->SetMaxDatagramSize(1400);
  EXPECT_EQ(s->GetCongestionWindow(), 2 * 1400);
}

// The peer holds ACKs for up to its max_ack_delay: on a short path that
// delay, not the round trip, is what the window must cover, or the window
// sets the rate and a lost tail packet stalls the flow.
TEST(Brutal, WindowCoversThePeersAckDelay) {
  struct Case {
    quic::Duration rtt, max_ack_delay;
    ByteCount window;
  };
  // 40 Mbit/s = 5,000,000 bytes/s, with 50 % headroom.
  for (Case c : {Case{50us, 25ms, 187'875}, Case{50us, 0ms, 2 * 1252}, Case{100ms, 25ms, 937'500},
                 Case{1ms, 1ms, 15'000}}) {
    auto s = *NewBrutalSender(5'000'000);
    RttStats rtt;
    rtt.latest_rtt = rtt.smoothed_rtt = c.rtt;
    rtt.max_ack_delay = c.max_ack_delay;
    s->SetRttStatsProvider(&rtt);
    // Within a byte: the product is taken in floating point.
    EXPECT_NEAR(double(s->GetCongestionWindow()), double(c.window), 1.0) << c.rtt.count() << " " << c.max_ack_delay.count();
  }
  // Loss compensation scales the whole span.
  auto s = *NewBrutalSender(1'000'000);
  Event(*s, kT0, 60, 40);
  RttStats rtt;
  rtt.latest_rtt = rtt.smoothed_rtt = 75ms;
  rtt.max_ack_delay = 25ms;
  s->SetRttStatsProvider(&rtt);
  EXPECT_EQ(s->GetCongestionWindow(), 187500);
}

TEST(Brutal, AckRateFromTheLastFiveSeconds) {
  struct Case {
    size_t acks, losses;
    double ack_rate;
  };
  for (Case c : {Case{30, 19, 1.0},  // fewer than 50 samples: no measurement
                 Case{60, 40, 0.8},  // 0.6 is raised to the minimum
                 Case{90, 10, 0.9}, Case{100, 0, 1.0}}) {
    auto s = *NewBrutalSender(1'000'000);
    Event(*s, kT0, c.acks, c.losses);
    EXPECT_DOUBLE_EQ(s->ack_rate(), c.ack_rate) << c.acks << "/" << c.losses;
  }
  auto s = *NewBrutalSender(1'000'000);
  Event(*s, kT0, 60, 40);
  EXPECT_EQ(s->PacingRate(), 1'250'000u);
  RttStats rtt;
  rtt.latest_rtt = rtt.smoothed_rtt = 100ms;
  s->SetRttStatsProvider(&rtt);
  EXPECT_EQ(s->GetCongestionWindow(), 187500);  // 150,000 / 0.8
}

TEST(Brutal, OldSlotsExpireAndAreReused) {
  auto s = *NewBrutalSender(1'000'000);
  Event(*s, kT0, 45, 5);  // second 1000, slot 0
  EXPECT_DOUBLE_EQ(s->ack_rate(), 0.9);
  Event(*s, kT0 + 2s, 50, 0);  // slot 2; second 1000 still counts
  EXPECT_DOUBLE_EQ(s->ack_rate(), 0.95);
  Event(*s, kT0 + 5s, 40, 0);  // second 1005 reuses slot 0: its losses go
  EXPECT_DOUBLE_EQ(s->ack_rate(), 1.0);
  Event(*s, kT0 + 5s + 500ms, 10, 10);  // same second: added to the slot
  EXPECT_DOUBLE_EQ(s->ack_rate(), 100.0 / 110);
  // Ten seconds later only the new slot counts: 30 samples, no measurement.
  Event(*s, kT0 + 15s, 10, 20);
  EXPECT_DOUBLE_EQ(s->ack_rate(), 1.0);
}

TEST(Brutal, PacerBurst) {
  auto slow = *NewBrutalSender(1'000'000);
  EXPECT_EQ(slow->pacer().MaxBurstSize(slow->PacingRate()), 12520);  // ten datagrams
  auto fast = *NewBrutalSender(125'000'000);
  EXPECT_EQ(fast->pacer().MaxBurstSize(fast->PacingRate()), 250000);  // 2 ms
  EXPECT_TRUE(fast->HasPacingBudget(kT0));
  EXPECT_EQ(fast->TimeUntilSend(0), TimePoint{});
  // A smaller datagram size is accepted as it is.
  fast->SetMaxDatagramSize(1200);
  EXPECT_EQ(fast->pacer().max_datagram_size(), 1200);
}

// A paced path simulated on an injected clock in 1 ms steps: packets are
// resolved one RTT after they are sent, a share of them lost (a seeded
// sequence), one ACK event every 10 ms. Returns the bytes per second
// delivered over the last five of ten seconds.
double DeliveredRate(int64_t bps, int loss_per_mille) {
  auto s = *NewBrutalSender(bps);
  RttStats rtt;
  rtt.latest_rtt = rtt.smoothed_rtt = rtt.min_rtt = 50ms;
  s->SetRttStatsProvider(&rtt);
  struct Sent {
    PacketNumber pn;
    TimePoint at;
  };
  std::deque<Sent> flight;
  uint32_t seed = 3;
  PacketNumber next = 0;
  ByteCount in_flight = 0, delivered = 0;
  constexpr ByteCount kSize = 1200;
  std::vector<AckedPacket> acked;
  std::vector<LostPacket> lost;
  for (int ms = 1; ms <= 10000; ++ms) {
    TimePoint now = kT0 + std::chrono::milliseconds(ms);
    while (!flight.empty() && flight.front().at + 50ms <= now) {
      seed = seed * 1103515245 + 12345;
      if (static_cast<int>((seed >> 16) % 1000) < loss_per_mille) {
        lost.push_back({flight.front().pn, kSize});
      } else {
        acked.push_back({flight.front().pn, kSize, TimePoint{}});
        if (ms > 5000) delivered += kSize;
      }
      in_flight -= kSize;
      flight.pop_front();
    }
    if (ms % 10 == 0 && (!acked.empty() || !lost.empty())) {
      s->OnCongestionEventEx(in_flight, now, acked, lost);
      acked.clear();
      lost.clear();
    }
    while (s->CanSend(in_flight) && s->HasPacingBudget(now)) {
      s->OnPacketSent(now, in_flight, next, kSize, true);
      flight.push_back({next++, now});
      in_flight += kSize;
    }
  }
  return static_cast<double>(delivered) / 5.0;
}

TEST(Brutal, HoldsItsRateUnderLoss) {
  struct Case {
    int loss_per_mille;
    double share;  // of the set rate that arrives
  };
  // Up to 20 % loss the higher send rate makes it up; beyond, the rate is
  // capped at 1 / 0.8 and delivery falls short.
  for (Case c : {Case{0, 1.0}, Case{50, 1.0}, Case{100, 1.0}, Case{250, 0.75 / 0.8}}) {
    constexpr int64_t kBps = 1'250'000;
    double got = DeliveredRate(kBps, c.loss_per_mille) / kBps;
    EXPECT_NEAR(got, c.share, 0.02) << c.loss_per_mille;
  }
}

}  // namespace
}  // namespace nimbra::hysteria
