// The path the BBR senders' tests run on: a fixed RTT on an injected
// clock. A round sends n packets at once and acknowledges them (or loses
// the last few) one RTT later in one event, so each round measures
// n x 1,280 bytes per RTT.
#pragma once

#include <chrono>
#include <utility>
#include <vector>

#include "transport/quic/congestion.h"

namespace nimbra::congestion {

template <class Sender>
struct BbrTestPath {
  quic::RttStats rtt;
  Sender s;
  quic::TimePoint now{std::chrono::seconds(1000)};
  quic::PacketNumber next;
  quic::Duration delay = std::chrono::milliseconds(50);

  template <class... Args>
  explicit BbrTestPath(quic::PacketNumber first, Args&&... sender_args)
      : s(std::forward<Args>(sender_args)...), next(first) {
    s.SetRttStatsProvider(&rtt);
  }

  void Round(int n, int lose = 0) {
    quic::ByteCount in_flight = 0;
    std::vector<quic::PacketNumber> sent;
    for (int i = 0; i < n; ++i) {
      s.CanSend(in_flight);
      s.OnPacketSent(now, in_flight, next, 1280, true);
      sent.push_back(next++);
      in_flight += 1280;
    }
    now += delay;
    rtt.latest_rtt = rtt.smoothed_rtt = delay;
    if (rtt.min_rtt == quic::Duration{0} || delay < rtt.min_rtt) rtt.min_rtt = delay;
    std::vector<quic::AckedPacket> acked;
    std::vector<quic::LostPacket> lost;
    for (int i = 0; i < n; ++i) {
      if (i >= n - lose) {
        lost.push_back({sent[i], 1280});
      } else {
        acked.push_back({sent[i], 1280, quic::TimePoint{}});
      }
    }
    s.OnCongestionEventEx(in_flight, now, acked, lost);
  }
};

}  // namespace nimbra::congestion
