/*
 * Checks the sender's measuring parts from the bottom up: the ring, the packet-number queue, the
 * windowed maximum, the aggregation tracker and finally the sampler built on them. Times are
 * offsets from one fixed instant, so no clock is read and the expected rates are exact. The
 * sampler tests register sends first, then report acks or losses as one congestion event and check
 * the sample it returns. Bandwidths are in bits per second while packet sizes are in bytes, hence
 * the factor 8 in the expected values.
 */
#include "transport/tuic/congestion_v2/sampler.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbra::congestion::bbr2 {
namespace {

using namespace std::chrono_literals;

// Well away from the default TimePoint, so a real time in these tests is never equal to an unset
// one.
const TimePoint kT0{1000s};

TEST(RingBuffer, GrowsKeepingOrder) {
  RingBuffer<int> r(4);
  for (int i = 0; i < 3; ++i) r.PushBack(i);
  r.PopFront();
  r.PopFront();
  for (int i = 3; i < 12; ++i) r.PushBack(i);  // wraps, then doubles twice
  // With 0 and 1 popped, 2 to 11 remain. The ring is full at 2..5 and again at 2..9, so it grows
  // while its head is not at slot 0, where copying the slots in storage order would mix up the
  // values.
  ASSERT_EQ(r.Len(), 10u);
  for (size_t i = 0; i < r.Len(); ++i) EXPECT_EQ(r.At(i), static_cast<int>(i) + 2);
  EXPECT_EQ(r.Back(), 11);
  r.Clear();
  EXPECT_TRUE(r.Empty());
}

TEST(PacketNumberIndexedQueue, EmplaceGetRemove) {
  PacketNumberIndexedQueue<int> q;
  // Negative numbers are refused; -1 is also what FirstPacket returns for an empty queue.
  EXPECT_FALSE(q.Emplace(-1, 1));
  EXPECT_EQ(q.Get(0), nullptr);
  EXPECT_TRUE(q.Emplace(5, 50));
  EXPECT_TRUE(q.Emplace(8, 80));  // 6 and 7 stay absent
  EXPECT_FALSE(q.Emplace(8, 81));
  // A gap cannot be filled later: 7 is below the last number stored, so it is refused although its
  // slot is empty.
  EXPECT_FALSE(q.Emplace(7, 70));
  EXPECT_EQ(q.FirstPacket(), 5);
  // Len counts the slots from 5 to 8, gaps included, while NumberOfPresentEntries counts only the
  // two filled ones.
  EXPECT_EQ(q.Len(), 4u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 2u);
  EXPECT_EQ(q.Get(6), nullptr);
  EXPECT_EQ(q.Get(4), nullptr);
  EXPECT_EQ(q.Get(9), nullptr);
  ASSERT_NE(q.Get(8), nullptr);
  EXPECT_EQ(*q.Get(8), 80);
  // Dropping 5 takes the absent 6 and 7 with it.
  q.RemoveUpTo(6);
  EXPECT_EQ(q.FirstPacket(), 8);
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_TRUE(q.Remove(8));
  EXPECT_EQ(q.FirstPacket(), -1);
  EXPECT_EQ(q.NumberOfPresentEntries(), 0u);
  // A long run of packets grows the ring beyond its first 256 slots.
  for (int pn = 100; pn < 1100; ++pn) ASSERT_TRUE(q.Emplace(pn, pn));
  EXPECT_EQ(*q.Get(1099), 1099);
  // Removing far past the last number must stop at the end of the queue and leave it empty.
  q.RemoveUpTo(2000);
  EXPECT_EQ(q.Len(), 0u);
}

TEST(WindowedFilter, KeepsTheMaximumOfTheWindow) {
  WindowedFilter<uint64_t, MaxFilter> f(10);
  struct Step {
    uint64_t value;
    int64_t round;
    uint64_t best, second, third;
  };
  // The quarter window is 10 / 4 = 2 rounds in integer math. At round 2 the second estimate is 1
  // round old and stays; at round 4 it is 3 rounds old and 50 replaces it. At round 12 the best is
  // 11 rounds old, so 80 moves up. At round 16 both 80s, from round 5, have expired, which takes
  // two shifts to reach the 10.
  for (Step s : {Step{100, 1, 100, 100, 100},
                 Step{50, 2, 100, 100, 100},  // a worse sample waits a quarter window
                 Step{50, 4, 100, 50, 50}, Step{80, 5, 100, 80, 80},
                 // best expires: one shift
                 Step{10, 12, 80, 80, 10},
                 // best expires again: two shifts
                 Step{5, 16, 10, 5, 5}}) {
    f.Update(s.value, s.round);
    EXPECT_EQ(f.GetBest(), s.best) << s.round;
    EXPECT_EQ(f.GetSecondBest(), s.second) << s.round;
    EXPECT_EQ(f.GetThirdBest(), s.third) << s.round;
  }
  // Stale second and third estimates are refreshed after a quarter and a
  // half of the window.
  WindowedFilter<uint64_t, MaxFilter> g(8);
  g.Update(100, 1);
  g.Update(50, 4);
  EXPECT_EQ(g.GetSecondBest(), 50u);
  // Half of the window of 8 is 4 rounds. The third estimate dates from round 4, so it stays at
  // round 6 (age 2) and is replaced at round 9 (age 5). The best is then exactly 8 rounds old and
  // still valid.
  g.Update(40, 6);
  EXPECT_EQ(g.GetThirdBest(), 50u);
  g.Update(40, 9);
  EXPECT_EQ(g.GetThirdBest(), 40u);
}

TEST(MaxAckHeightTracker, MeasuresBytesBeyondTheBandwidth) {
  // 8,000,000,000 bits per second are 1,000,000,000 bytes per second, so elapsed nanoseconds read
  // directly as expected bytes.
  constexpr Bandwidth kOneBytePerNs = 8'000'000'000;
  struct Case {
    double threshold;
    ByteCount extra_second_ack;
  };
  // After 500 ns the bandwidth explains 500 bytes. With threshold 1.0 the 1,000 bytes already held
  // exceed that, the epoch goes on and 2,000 - 500 = 1,500 are extra. With 2.0 they only equal 2 *
  // 500, so a new epoch starts and nothing is extra.
  for (Case c : {Case{1.0, 1500}, Case{2.0, 0}}) {
    MaxAckHeightTracker t(10);
    t.SetThreshold(c.threshold);
    EXPECT_EQ(t.Update(kOneBytePerNs, false, 1, 10, kT0, 1000), 0);  // the epoch starts
    EXPECT_EQ(t.Update(kOneBytePerNs, false, 1, 11, kT0 + 500ns, 1000), c.extra_second_ack);
    EXPECT_EQ(t.Get(), c.extra_second_ack);
  }
  // A slower ack stream ends the epoch.
  MaxAckHeightTracker t(10);
  t.Update(kOneBytePerNs, false, 1, 10, kT0, 1000);
  t.Update(kOneBytePerNs, false, 1, 11, kT0 + 500ns, 1000);
  // By 3,000 ns the bandwidth explains 3,000 bytes, more than the 2,000 held, so a new epoch
  // begins and returns 0. The maximum from round 1 is still inside the window, so Get keeps 1,500.
  EXPECT_EQ(t.Update(kOneBytePerNs, false, 2, 12, kT0 + 3000ns, 100), 0);
  EXPECT_EQ(t.num_ack_aggregation_epochs(), 2u);
  EXPECT_EQ(t.Get(), 1500);
}

TEST(MaxAckHeightTracker, NewMaximumBandwidthShrinksTheStoredHeights) {
  constexpr Bandwidth kOneBytePerNs = 8'000'000'000;
  for (bool reduce : {false, true}) {
    MaxAckHeightTracker t(10);
    t.SetReduceExtraAckedOnBandwidthIncrease(reduce);
    t.Update(kOneBytePerNs, false, 1, 10, kT0, 1000);
    t.Update(kOneBytePerNs, false, 1, 11, kT0 + 500ns, 1000);  // 2,000 bytes over 500 ns
    // At 2 bytes per ns the stored 500 ns explain 1,000 of the 2,000 bytes, so the height shrinks
    // from 1,500 to 1,000. The new ack does not beat that: 2,100 bytes less 1,200 expected in 600
    // ns is 900.
    t.Update(2 * kOneBytePerNs, true, 2, 12, kT0 + 600ns, 100);
    EXPECT_EQ(t.Get(), reduce ? 1000 : 1500);
  }
}

TEST(BandwidthSampler, DeliveryRateOfOneFlight) {
  BandwidthSampler s(10);
  std::vector<AckedPacket> acked;
  for (PacketNumber pn = 1; pn <= 10; ++pn) {
    s.OnPacketSent(kT0, pn, 1000, (pn - 1) * 1000, true);
    acked.push_back({pn, 1000, TimePoint{}});
  }
  // A packet that elicits no ACK is never tracked.
  s.OnPacketSent(kT0, 11, 40, 10000, false);
  EXPECT_EQ(s.tracked_packets(), 10u);
  CongestionEventSample e = s.OnCongestionEvent(kT0 + 100ms, acked, {}, 0, quic::kInfiniteBandwidth, 1);
  EXPECT_EQ(e.sample_max_bandwidth, 10000u * 8 * 10);  // 10,000 bytes in 100 ms
  EXPECT_EQ(e.sample_rtt, 100ms);
  EXPECT_FALSE(e.sample_is_app_limited);
  EXPECT_TRUE(e.last_packet_send_state.is_valid);
  // The state is that of packet 10: the 9,000 bytes sent before it plus its own 1,000.
  EXPECT_EQ(e.last_packet_send_state.bytes_in_flight, 10000);
  EXPECT_EQ(e.sample_max_inflight, 10000);
  EXPECT_EQ(s.total_bytes_acked(), 10000);
  // Unknown packets give no sample.
  AckedPacket unknown{500, 1000, TimePoint{}};
  CongestionEventSample u = s.OnCongestionEvent(kT0 + 200ms, std::span(&unknown, 1), {}, 0,
                                                quic::kInfiniteBandwidth, 2);
  EXPECT_EQ(u.sample_max_bandwidth, 0u);
  EXPECT_EQ(u.sample_rtt, kNoRtt);
  EXPECT_FALSE(u.last_packet_send_state.is_valid);
}

TEST(BandwidthSampler, LossOnlyEventCarriesTheLostPacketsState) {
  BandwidthSampler s(10);
  s.OnPacketSent(kT0, 1, 1000, 0, true);
  // Must come between the two sends, so that the app-limited mark applies to packet 2, the one
  // that gets lost.
  s.OnAppLimited();
  s.OnPacketSent(kT0, 2, 1000, 1000, true);
  LostPacket lost{2, 1000};
  // With no acks in the event, the send state can only come from the lost packet.
  CongestionEventSample e = s.OnCongestionEvent(kT0 + 50ms, {}, std::span(&lost, 1), 0, quic::kInfiniteBandwidth, 1);
  EXPECT_TRUE(e.last_packet_send_state.is_valid);
  EXPECT_TRUE(e.last_packet_send_state.is_app_limited);
  EXPECT_EQ(s.total_bytes_lost(), 1000);
}

TEST(BandwidthSampler, OverestimateAvoidanceDoublesTheAggregationThreshold) {
  BandwidthSampler s(10);
  EXPECT_EQ(s.tracker().threshold(), 1.0);
  s.EnableOverestimateAvoidance();
  EXPECT_TRUE(s.overestimate_avoidance());
  EXPECT_EQ(s.tracker().threshold(), 2.0);
  // Samples still come out with the A0 point in use.
  std::vector<AckedPacket> acked;
  for (PacketNumber pn = 1; pn <= 4; ++pn) {
    s.OnPacketSent(kT0, pn, 1000, (pn - 1) * 1000, true);
    acked.push_back({pn, 1000, TimePoint{}});
  }
  CongestionEventSample e = s.OnCongestionEvent(kT0 + 40ms, acked, {}, 0, quic::kInfiniteBandwidth, 1);
  // 4,000 bytes in 40 ms, and 25 such spans make a second: 800,000 bits per second.
  EXPECT_EQ(e.sample_max_bandwidth, 4000u * 8 * 25);
}

}  // namespace
}  // namespace nimbra::congestion::bbr2
