// Each sender of the name table on a simulated bottleneck (injected clock,
// 100 us steps): a 20 Mbit/s link with a drop-tail queue and a 40 ms base
// RTT. Losses are reported when a later packet is acknowledged, the RTT
// statistics updated as the transport does.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "transport/tuic/common/congestion.h"

namespace nimbra::tuic {
namespace {

using namespace std::chrono_literals;
using quic::AckedPacket;
using quic::ByteCount;
using quic::Duration;
using quic::LostPacket;
using quic::PacketNumber;
using quic::TimePoint;

struct Result {
  double goodput;      // bytes per second over the second half
  double loss_share;   // of the packets sent
};

Result Simulate(quic::SendAlgorithm& s, ByteCount queue_limit) {
  constexpr double kLinkBytesPerUs = 2.5;  // 20 Mbit/s
  constexpr Duration kBaseRtt = 40ms;
  constexpr ByteCount kSize = 1280;
  quic::RttStats rtt;
  s.SetRttStatsProvider(&rtt);
  struct Pkt {
    PacketNumber pn;
    TimePoint sent;
    TimePoint ack_at;
  };
  std::deque<Pkt> queue, returning;
  std::deque<PacketNumber> dropped;
  std::map<PacketNumber, TimePoint> sent_at;
  ByteCount queued = 0, in_flight = 0, delivered = 0;
  double link_budget = 0;
  PacketNumber next = 0;
  int64_t sent_count = 0, lost_count = 0;
  const TimePoint t0{1000s};
  for (int step = 1; step <= 100000; ++step) {
    TimePoint now = t0 + std::chrono::microseconds(100 * step);
    // The link drains the queue; what leaves is acknowledged a base RTT later.
    link_budget = std::min(link_budget + 100 * kLinkBytesPerUs, 4.0 * kSize);
    while (!queue.empty() && link_budget >= kSize) {
      link_budget -= kSize;
      queued -= kSize;
      Pkt p = queue.front();
      queue.pop_front();
      p.ack_at = now + kBaseRtt;
      returning.push_back(p);
    }
    std::vector<AckedPacket> acked;
    std::vector<LostPacket> lost;
    while (!returning.empty() && returning.front().ack_at <= now) {
      acked.push_back({returning.front().pn, kSize, TimePoint{}});
      returning.pop_front();
    }
    if (!acked.empty()) {
      PacketNumber largest = acked.back().packet_number;
      while (!dropped.empty() && dropped.front() < largest) {
        lost.push_back({dropped.front(), kSize});
        dropped.pop_front();
      }
      Duration sample = now - sent_at[largest];
      rtt.latest_rtt = sample;
      if (rtt.min_rtt == Duration{0} || sample < rtt.min_rtt) rtt.min_rtt = sample;
      if (rtt.smoothed_rtt == Duration{0}) {
        rtt.smoothed_rtt = sample;
        rtt.mean_deviation = sample / 2;
      } else {
        Duration dev = sample > rtt.smoothed_rtt ? sample - rtt.smoothed_rtt : rtt.smoothed_rtt - sample;
        rtt.mean_deviation = (3 * rtt.mean_deviation + dev) / 4;
        rtt.smoothed_rtt = (7 * rtt.smoothed_rtt + sample) / 8;
      }
      ByteCount prior = in_flight;
      s.MaybeExitSlowStart();
      for (const LostPacket& l : lost) s.OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
      for (const AckedPacket& a : acked) s.OnPacketAcked(a.packet_number, a.bytes_acked, prior, now);
      s.OnCongestionEventEx(prior, now, acked, lost);
      in_flight -= static_cast<ByteCount>(acked.size() + lost.size()) * kSize;
      for (const AckedPacket& a : acked) sent_at.erase(a.packet_number);
      for (const LostPacket& l : lost) sent_at.erase(l.packet_number);
      if (step > 50000) delivered += static_cast<ByteCount>(acked.size()) * kSize;
      lost_count += static_cast<int64_t>(lost.size());
    }
    while (s.CanSend(in_flight) && s.HasPacingBudget(now)) {
      s.OnPacketSent(now, in_flight, next, kSize, true);
      sent_at[next] = now;
      in_flight += kSize;
      ++sent_count;
      if (queued + kSize > queue_limit) {
        dropped.push_back(next);
      } else {
        queue.push_back({next, now, {}});
        queued += kSize;
      }
      ++next;
    }
  }
  return {static_cast<double>(delivered) / 5.0, static_cast<double>(lost_count) / static_cast<double>(sent_count)};
}

TEST(CongestionSimulation, EverySenderFillsTheBottleneck) {
  constexpr double kLink = 2'500'000;  // bytes per second
  constexpr ByteCount kBdp = 100'000;
  struct Case {
    std::string_view name;
    double min_share;
    double max_loss;
  };
  // The first-generation BBR estimates bandwidth as window per smoothed
  // RTT, which a standing queue does not stop from growing: it fills the
  // link but keeps the queue overflowing.
  for (Case c : {Case{"cubic", 0.85, 0.05}, Case{"new_reno", 0.8, 0.05}, Case{"bbr_vantor_v1", 0.85, 0.5},
                 Case{"bbr", 0.9, 0.05}, Case{"bbr_vantor_v2", 0.9, 0.05}}) {
    auto s = NewCongestionController(c.name, 0, "standard", 1280);
    Result r = Simulate(*s, kBdp);
    EXPECT_GE(r.goodput / kLink, c.min_share) << c.name;
    EXPECT_LE(r.goodput / kLink, 1.01) << c.name;
    EXPECT_LT(r.loss_share, c.max_loss) << c.name;
  }
}

}  // namespace
}  // namespace nimbra::tuic
