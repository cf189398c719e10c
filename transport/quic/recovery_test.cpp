/*
 * Checks loss recovery by driving one Recovery object by hand, with no sockets, sleeps or real
 * clock. A scenario records packets with OnPacketSent, feeds a parsed ACK to OnAck, then calls
 * DetectLost, which judges the packets still on record against the largest number acknowledged so
 * far. LossDeadline then turns what is left into a timer. OnAck takes no time and only reports
 * whether an RTT sample is due, so tests that need a known RTT call UpdateRtt themselves. Packet
 * number spaces are plain indexes, and the bytes in flight are one total over all of them.
 */
#include "transport/quic/recovery.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace nimbra::quic::detail {
namespace {

using namespace std::chrono_literals;

// The injected clock: every test starts at the same point and moves by hand.
constexpr TimePoint kT0 = TimePoint{} + 1000s;

// In the estimator's own unit, so expected averages are not truncated to
// whole milliseconds.
constexpr Duration Ms(int64_t n) { return std::chrono::milliseconds(n); }

// The default of 1000 bytes lets a test read the flight total as a packet count: 2000 in flight
// means two packets left.
SentPacket Eliciting(TimePoint at, uint32_t size = 1000) {
  SentPacket p;
  p.time = at;
  p.size = size;
  p.ack_eliciting = true;
  p.in_flight = true;
  return p;
}

// An ACK frame as the parser hands it over, of ranges given highest first.
struct AckFrame {
  // Kept beside the frame so that the encoded bytes live as long as what was parsed from them,
  // which may point into them.
  uint8_t buf[256];
  Frame f;
  // Each pair is the first and last packet number of a range, both included. The ranges go through
  // the real writer and parser, so a list that does not encode or parse fails here.
  AckFrame(std::initializer_list<std::pair<uint64_t, uint64_t>> ranges, uint64_t ack_delay = 0) {
    std::vector<std::pair<uint64_t, uint64_t>> r(ranges);
    Writer w(MutableView(buf, sizeof buf));
    WriteAck(w, r, ack_delay);
    Reader rd(ByteView(buf, w.Len()));
    FrameError e{};
    EXPECT_TRUE(ParseFrame(rd, f, e));
  }
};

// Keeps the order of the report, so comparing with a literal list also checks that losses come
// lowest number first.
std::vector<uint64_t> Numbers(const std::vector<LostPacket>& lost) {
  std::vector<uint64_t> v;
  for (const auto& l : lost) v.push_back(l.packet_number);
  return v;
}

TEST(QuicRecovery, AckRangesTakePacketsOffTheRecord) {
  struct Case {
    const char* name;
    // The lists stay valid because the array of cases is brace-initialized in place, which extends
    // their backing storage. A Case copied out of the array would not keep them alive.
    std::initializer_list<std::pair<uint64_t, uint64_t>> ranges;
    std::vector<uint64_t> acked;
    std::vector<uint64_t> lost;  // by the packet threshold, right after
  };
  // With 9 as the largest acknowledged, a packet is lost by count once it is three or more below.
  // In the second case 6 goes (9 - 6 = 3) while 7 and 8 stay. When only 0 is acknowledged, nothing
  // lies below it, so nothing is lost.
  const Case cases[] = {
      {"all", {{0, 9}}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
      {"the newest only", {{9, 9}}, {9}, {0, 1, 2, 3, 4, 5, 6}},
      {"two ranges", {{7, 9}, {2, 4}}, {2, 3, 4, 7, 8, 9}, {0, 1, 5, 6}},
      {"a gap within the threshold", {{5, 9}, {0, 2}}, {0, 1, 2, 5, 6, 7, 8, 9}, {3, 4}},
      {"the oldest only", {{0, 0}}, {0}, {}},
  };
  for (const auto& c : cases) {
    Recovery r;
    for (uint64_t pn = 0; pn < 10; ++pn) r.OnPacketSent(2, pn, Eliciting(kT0));
    EXPECT_EQ(r.InFlight(), 10000) << c.name;
    AckFrame ack(c.ranges);
    std::vector<uint64_t> acked;
    auto out = r.OnAck(2, ack.f, [&](uint64_t pn, SentPacket&) { acked.push_back(pn); });
    // Sorted because the order in which OnAck hands over packets is not checked here; the order of
    // the losses below is.
    std::sort(acked.begin(), acked.end());
    EXPECT_EQ(acked, c.acked) << c.name;
    EXPECT_EQ(r.AckedScratch().size(), c.acked.size()) << c.name;
    EXPECT_EQ(r[2].largest_acked, static_cast<int64_t>(c.ranges.begin()->second)) << c.name;
    EXPECT_TRUE(out.raises) << c.name;
    // Lost at once by count, none by time: the clock has not moved.
    std::vector<LostPacket> lost;
    std::vector<uint64_t> sunk;
    r.DetectLost(2, kT0, lost, [&](uint64_t pn, SentPacket&) { sunk.push_back(pn); });
    EXPECT_EQ(Numbers(lost), c.lost) << c.name;
    EXPECT_EQ(sunk, c.lost) << c.name;
    // An acknowledged and a lost packet both leave the flight. For "the newest only", one
    // acknowledged and seven lost leave 2 packets, or 2000 bytes.
    EXPECT_EQ(r.InFlight(), static_cast<ByteCount>(1000 * (10 - c.acked.size() - c.lost.size()))) << c.name;
    EXPECT_EQ(r[2].sent.size(), 10 - c.acked.size() - c.lost.size()) << c.name;
  }
}

TEST(QuicRecovery, AckOfWhatIsNoLongerOnRecordChangesNothing) {
  Recovery r;
  r.OnPacketSent(2, 0, Eliciting(kT0));
  r.OnPacketSent(2, 1, Eliciting(kT0));
  AckFrame first({{1, 1}});
  (void)r.OnAck(2, first.f, [](uint64_t, SentPacket&) {});
  int calls = 0;
  // The same frame a second time: 1 is already off the record and the largest does not rise, so no
  // callback runs and only packet 0 stays in flight.
  auto again = r.OnAck(2, first.f, [&](uint64_t, SentPacket&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(again.raises);
  EXPECT_FALSE(again.rtt_sample);
  EXPECT_EQ(r.InFlight(), 1000);
}

TEST(QuicRecovery, OnlyANewlyAcknowledgedElicitingLargestGivesAnRttSample) {
  // A sample needs the largest number in the ACK to be newly acknowledged and at least one newly
  // acknowledged packet to be eliciting. These may be different packets: in the last case 5
  // elicits nothing, but 3 and 4 do.
  struct Case {
    const char* name;
    bool eliciting;       // packet 5 elicited an acknowledgement
    std::initializer_list<std::pair<uint64_t, uint64_t>> ranges;
    bool sample;
  };
  const Case cases[] = {
      {"largest eliciting", true, {{5, 5}}, true},
      {"largest an ACK only", false, {{5, 5}}, false},
      {"largest never sent in this record", true, {{6, 6}}, false},
      {"largest below a range of eliciting ones", false, {{3, 5}}, true},
  };
  for (const auto& c : cases) {
    Recovery r;
    // Send times differ by a millisecond, so a largest_sent of 5 ms can only have come from packet
    // 5.
    for (uint64_t pn = 0; pn < 5; ++pn) r.OnPacketSent(2, pn, Eliciting(kT0 + std::chrono::milliseconds(pn)));
    SentPacket p = Eliciting(kT0 + 5ms);
    // in_flight stays set, so the packet still goes on record although it elicits nothing.
    p.ack_eliciting = c.eliciting;
    r.OnPacketSent(2, 5, std::move(p));
    AckFrame ack(c.ranges);
    auto out = r.OnAck(2, ack.f, [](uint64_t, SentPacket&) {});
    EXPECT_EQ(out.rtt_sample, c.sample) << c.name;
    if (out.rtt_sample) {
      EXPECT_EQ(out.largest_sent, kT0 + 5ms) << c.name;
    }
  }
}

TEST(QuicRecovery, TimeThresholdLosesAPacketOnlyOnceItsTimeCame) {
  Recovery r;
  r.UpdateRtt(80ms, 0ms, false);  // smoothed 80 ms: the threshold is 90 ms
  r.OnPacketSent(2, 0, Eliciting(kT0));
  r.OnPacketSent(2, 1, Eliciting(kT0 + 10ms));
  AckFrame ack({{1, 1}});
  (void)r.OnAck(2, ack.f, [](uint64_t, SentPacket&) {});
  std::vector<LostPacket> lost;
  // Packet 0 is only one below the largest acknowledged, too close to be lost by count. The call
  // records when time will decide instead: its own send time plus 80 * 9/8 = 90 ms, not 90 ms from
  // the ACK or from this call.
  r.DetectLost(2, kT0 + 20ms, lost, [](uint64_t, SentPacket&) {});
  EXPECT_TRUE(lost.empty());
  EXPECT_EQ(r[2].loss_time, kT0 + 90ms);
  // A value that no case expects, so a LossDeadline that leaves the space unwritten is noticed.
  int space = -9;
  EXPECT_EQ(r.LossDeadline(space, {}, [] { return kT0; }), kT0 + 90ms);
  EXPECT_EQ(space, 2);
  r.DetectLost(2, kT0 + 90ms - 1ns, lost, [](uint64_t, SentPacket&) {});
  EXPECT_TRUE(lost.empty());
  // The limit is inclusive: a nanosecond earlier the packet stays, at exactly 90 ms it is lost.
  // With nothing left waiting, loss_time returns to the zero time point, which stands for no
  // timer.
  r.DetectLost(2, kT0 + 90ms, lost, [](uint64_t, SentPacket&) {});
  EXPECT_EQ(Numbers(lost), std::vector<uint64_t>{0});
  EXPECT_EQ(r[2].loss_time, TimePoint{});
  EXPECT_EQ(r.InFlight(), 0);
}

TEST(QuicRecovery, ALateAckOfALostPacketIsReorderingAndRaisesThePacketThreshold) {
  Recovery r;
  // Sets the time threshold to 90 ms. The checks below run within 3 ms of sending, so the losses
  // can only come from the packet count.
  r.UpdateRtt(80ms, 0ms, false);
  for (uint64_t pn = 0; pn < 20; ++pn) r.OnPacketSent(2, pn, Eliciting(kT0));
  // 0 and 1 came late: three packets past them say lost.
  AckFrame ack({{2, 9}});
  (void)r.OnAck(2, ack.f, [](uint64_t, SentPacket&) {});
  EXPECT_TRUE(r.SpuriousScratch().empty());
  std::vector<LostPacket> lost;
  r.DetectLost(2, kT0 + 1ms, lost, [](uint64_t, SentPacket&) {});
  EXPECT_EQ(Numbers(lost), (std::vector<uint64_t>{0, 1}));
  // Then they come: both are told once, and the threshold is now past the
  // larger reordering (9 above 0).
  AckFrame late({{0, 10}});
  (void)r.OnAck(2, late.f, [](uint64_t, SentPacket&) {});
  EXPECT_EQ(r.SpuriousScratch(), (std::vector<PacketNumber>{1, 0}));
  // The reordering of 0 is measured against 9, not against the 10 that arrives in the same ACK: 9
  // - 0 + 1 = 10.
  EXPECT_EQ(r[2].packet_threshold, 10u);
  AckFrame again({{0, 11}});
  (void)r.OnAck(2, again.f, [](uint64_t, SentPacket&) {});
  EXPECT_TRUE(r.SpuriousScratch().empty());
  // 12 is not lost while fewer than ten above it are acknowledged, then is.
  lost.clear();
  AckFrame gap({{13, 19}, {0, 11}});
  (void)r.OnAck(2, gap.f, [](uint64_t, SentPacket&) {});
  r.DetectLost(2, kT0 + 2ms, lost, [](uint64_t, SentPacket&) {});
  EXPECT_TRUE(lost.empty());
  // Three more packets move the largest acknowledged from 19 to 22. The distance to 12 grows from
  // 7 to 10 and reaches the raised threshold.
  r.OnPacketSent(2, 20, Eliciting(kT0));
  r.OnPacketSent(2, 21, Eliciting(kT0));
  r.OnPacketSent(2, 22, Eliciting(kT0));
  AckFrame more({{13, 22}, {0, 11}});
  (void)r.OnAck(2, more.f, [](uint64_t, SentPacket&) {});
  r.DetectLost(2, kT0 + 3ms, lost, [](uint64_t, SentPacket&) {});
  EXPECT_EQ(Numbers(lost), std::vector<uint64_t>{12});
  // A space whose keys go forgets it all.
  r.Discard(2);
  EXPECT_EQ(r[2].declared_n, 0u);
}

TEST(QuicRecovery, PathProbesLeaveTheFlightWithoutCountingAsLoss) {
  Recovery r;
  SentPacket probe = Eliciting(kT0, 1400);
  probe.mtu_probe = true;
  r.OnPacketSent(2, 0, std::move(probe));
  for (uint64_t pn = 1; pn < 5; ++pn) r.OnPacketSent(2, pn, Eliciting(kT0));
  AckFrame ack({{4, 4}});
  (void)r.OnAck(2, ack.f, [](uint64_t, SentPacket&) {});
  std::vector<LostPacket> lost;
  std::vector<std::pair<uint64_t, bool>> sunk;
  // Both 0 and 1 are at least three below 4, so both reach the callback and leave the flight, but
  // only 1 enters the loss list. Packets 2 and 3 remain, 2000 bytes.
  r.DetectLost(2, kT0, lost, [&](uint64_t pn, SentPacket& p) { sunk.push_back({pn, p.mtu_probe}); });
  EXPECT_EQ(Numbers(lost), std::vector<uint64_t>{1});
  EXPECT_EQ(sunk, (std::vector<std::pair<uint64_t, bool>>{{0, true}, {1, false}}));
  EXPECT_EQ(r.InFlight(), 2000);
}

TEST(QuicRecovery, RttSamplesTakeTheAckDelayByTheRules) {
  struct Case {
    const char* name;
    // The delay is subtracted only if the result is not below min_rtt: 140 - 20 = 120 is used, but
    // 110 - 20 = 90 is under 100, so 110 stands. Once confirmed, a delay of 60 counts as 25.
    Duration first, latest, ack_delay;
    bool confirmed;
    // The deviation is taken against the smoothed value from before the update: |100 - 120| = 20
    // gives (3 * 50 + 20) / 4 = 42.5 ms.
    Duration smoothed, deviation;
  };
  // max_ack_delay 25 ms throughout; the first sample sets smoothed to it
  // and the deviation to half of it, whatever its delay.
  const Case cases[] = {
      {"delay taken off", 100ms, 140ms, 20ms, true, (7 * Ms(100) + Ms(120)) / 8, (3 * Ms(50) + Ms(20)) / 4},
      {"delay capped once confirmed", 100ms, 140ms, 60ms, true, (7 * Ms(100) + Ms(115)) / 8, (3 * Ms(50) + Ms(15)) / 4},
      {"delay not capped before", 100ms, 140ms, 30ms, false, (7 * Ms(100) + Ms(110)) / 8, (3 * Ms(50) + Ms(10)) / 4},
      {"delay below min_rtt kept", 100ms, 110ms, 20ms, true, (7 * Ms(100) + Ms(110)) / 8, (3 * Ms(50) + Ms(10)) / 4},
      {"a faster sample", 100ms, 60ms, 0ms, true, (7 * Ms(100) + Ms(60)) / 8, (3 * Ms(50) + Ms(40)) / 4},
  };
  for (const auto& c : cases) {
    Recovery r;
    r.Rtt().max_ack_delay = 25ms;
    r.UpdateRtt(c.first, 10ms, c.confirmed);
    EXPECT_EQ(r.Rtt().smoothed_rtt, c.first) << c.name;
    EXPECT_EQ(r.Rtt().mean_deviation, c.first / 2) << c.name;
    r.UpdateRtt(c.latest, c.ack_delay, c.confirmed);
    EXPECT_EQ(r.Rtt().latest_rtt, c.latest) << c.name;
    // min_rtt follows the raw samples: the 10 ms delay given with the first one does not lower it.
    EXPECT_EQ(r.Rtt().min_rtt, std::min(c.first, c.latest)) << c.name;
    EXPECT_EQ(r.Rtt().smoothed_rtt, c.smoothed) << c.name;
    EXPECT_EQ(r.Rtt().mean_deviation, c.deviation) << c.name;
  }
}

TEST(QuicRecovery, ProbeTimeoutBacksOffUntilAnAcknowledgement) {
  Recovery r;
  r.Rtt().max_ack_delay = 25ms;
  r.UpdateRtt(100ms, 0ms, true);  // smoothed 100, deviation 50: PTO 300 (+25 in 1-RTT)
  EXPECT_EQ(r.Pto(0), 300ms);
  EXPECT_EQ(r.Pto(2), 325ms);
  r.OnPacketSent(2, 0, Eliciting(kT0));
  r.OnPacketSent(2, 1, Eliciting(kT0));
  // The probe timeout is counted from this time, so each deadline below is an offset from kT0.
  r[2].last_ack_eliciting = kT0;
  int space = -9;
  for (int backoff = 0; backoff < 4; ++backoff) {
    // Each unanswered probe doubles the whole timeout, the 25 ms included: 325, 650, 1300, then
    // 2600 ms.
    EXPECT_EQ(r.LossDeadline(space, {}, [] { return kT0; }), kT0 + 325ms * (1 << backoff)) << backoff;
    EXPECT_EQ(space, 2);
    r.OnProbeTimeout();
  }
  AckFrame ack({{1, 1}});
  (void)r.OnAck(2, ack.f, [](uint64_t, SentPacket&) {});
  EXPECT_EQ(r.PtoCount(), 0);
  // Packet 0 now waits on the loss timer (9/8 of the smoothed RTT), which
  // comes before any probe.
  std::vector<LostPacket> lost;
  r.DetectLost(2, kT0, lost, [](uint64_t, SentPacket&) {});
  EXPECT_TRUE(lost.empty());
  // 112.5 ms, well before a probe at 325 ms. Ms keeps the half millisecond that integer
  // milliseconds would drop.
  EXPECT_EQ(r.LossDeadline(space, {}, [] { return kT0; }), kT0 + Ms(100) * 9 / 8);
  EXPECT_EQ(space, 2);
}

TEST(QuicRecovery, ProbeArmingFollowsTheConnectionsView) {
  struct Case {
    const char* name;
    Recovery::Arming arming;
    bool with_packet;     // an ack-eliciting packet in the Initial space
    int space;            // -1: nothing armed
    Duration after;       // the deadline, from kT0
  };
  Recovery::Arming blocked;
  blocked.blocked = true;
  Recovery::Arming unarmable;
  unarmable.armable[0] = false;
  Recovery::Arming deadlock;
  deadlock.anti_deadlock = 1;
  // Space 0 is marked unarmable here as well as named for anti-deadlock; its case still expects a
  // deadline there, so the anti-deadlock probe overrides armable.
  Recovery::Arming deadlock_unarmable = unarmable;
  deadlock_unarmable.anti_deadlock = 0;
  Recovery::Arming deadlock_anchored = deadlock;
  deadlock_anchored.anti_deadlock_from = kT0 + 2ms;
  // No sample yet: the initial RTT and half of it as the variation, four
  // times.
  const Duration pto = kInitialRtt + 4 * (kInitialRtt / 2);
  const Case cases[] = {
      {"a packet in flight", {}, true, 0, pto},
      {"at the amplification limit", blocked, true, -1, {}},
      {"a space without keys", unarmable, true, -1, {}},
      {"nothing in flight", {}, false, -1, {}},
      // The client probes from the clock when it never sent there and
      // has no packet to start from...
      {"anti-deadlock, nothing sent", deadlock, false, 1, pto + 5ms},
      // ... from the packet that brought its keys when it has...
      {"anti-deadlock, nothing sent, a packet taken", deadlock_anchored, false, 1, pto + 2ms},
      // ... and from its last send when it did.
      {"anti-deadlock, a packet sent", deadlock_unarmable, true, 0, pto},
  };
  for (const auto& c : cases) {
    Recovery r;
    if (c.with_packet) {
      r.OnPacketSent(0, 0, Eliciting(kT0));
      r[0].last_ack_eliciting = kT0;
    }
    int space = -9;
    int clock_reads = 0;
    // The clock's 5 ms differs from the anchor's 2 ms and from the send at kT0, so the deadline
    // shows which starting point was used.
    TimePoint t = r.LossDeadline(space, c.arming, [&] {
      ++clock_reads;
      return kT0 + 5ms;
    });
    EXPECT_EQ(space, c.space) << c.name;
    EXPECT_EQ(t, c.space < 0 ? TimePoint::max() : kT0 + c.after) << c.name;
    // The clock may be read only when there is neither a send nor an anchor to count from.
    EXPECT_EQ(clock_reads, c.space == 1 && c.arming.anti_deadlock_from == TimePoint{} ? 1 : 0) << c.name;
  }
}

TEST(QuicRecovery, PaddingForgettingAndDiscardKeepTheFlightRight) {
  Recovery r;
  SentPacket ack_only;
  ack_only.time = kT0;
  ack_only.size = 50;
  r.OnPacketSent(0, 0, std::move(ack_only));
  EXPECT_TRUE(r[0].sent.empty());  // nothing to resend or count
  EXPECT_EQ(r.InFlight(), 0);

  r.OnPacketSent(0, 1, Eliciting(kT0, 300));
  // Adds to the recorded size and to the flight together, 300 + 900 = 1200, so that removing the
  // packet later subtracts the full amount.
  r.Enlarge(0, 1, 900);
  EXPECT_EQ(r[0].sent.at(1).size, 1200u);
  EXPECT_EQ(r.InFlight(), 1200);
  r.Enlarge(0, 7, 900);  // not on record: nothing
  EXPECT_EQ(r.InFlight(), 1200);

  r.OnPacketSent(2, 0, Eliciting(kT0, 400));
  r.OnPacketSent(2, 1, Eliciting(kT0, 500));
  std::vector<uint64_t> forgotten;
  // Drops the 900 bytes of space 2 without touching the 1200 of space 0.
  r.Forget(2, [&](uint64_t pn, SentPacket&) { forgotten.push_back(pn); });
  EXPECT_EQ(forgotten, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(r.InFlight(), 1200);

  // Makes the probe count and the loss time nonzero first, so that the resets by Discard can be
  // seen.
  r.OnProbeTimeout();
  r[0].loss_time = kT0;
  r.Discard(0);
  EXPECT_EQ(r.InFlight(), 0);
  EXPECT_EQ(r.PtoCount(), 0);
  EXPECT_EQ(r[0].loss_time, TimePoint{});
  EXPECT_TRUE(r[0].sent.empty());
}

TEST(QuicRecovery, FrameListsAreReused) {
  Recovery r;
  std::vector<Retx> v;
  v.reserve(8);
  const Retx* storage = v.data();
  v.push_back({Retx::kCrypto, false, 0, 0, 10, {}});
  // The list goes back with one entry in it. It must come out empty but with the same storage,
  // which shows that it was cleared and not reallocated.
  r.RecycleFrames(std::move(v));
  std::vector<Retx> again = r.TakeFrames();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), storage);
  // The one recycled list is already taken, so this call yields a fresh vector with no storage.
  EXPECT_EQ(r.TakeFrames().capacity(), 0u);
}

}  // namespace
}  // namespace nimbra::quic::detail
