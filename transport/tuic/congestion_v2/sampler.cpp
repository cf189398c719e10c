/*
 * Turns acknowledgements and losses into bandwidth, RTT and in-flight samples, and measures how
 * far acknowledged bytes run ahead of the estimated bandwidth. A packet has to pass through
 * OnPacketSent before OnCongestionEvent can sample it. That method counts losses, samples the
 * acknowledged packets, then hands the newly acknowledged total to the aggregation tracker. With
 * overestimate avoidance on, new tracker epochs leave candidate ack points, from which later
 * samples take their starting point.
 */
#include "transport/tuic/congestion_v2/sampler.h"

#include <algorithm>

#include "transport/tuic/congestion/bbr_common.h"

namespace nimbra::congestion::bbr2 {

namespace {

ByteCount BytesIn(Bandwidth bw, Duration over) {
  // Bits per second times nanoseconds, over 8e9, gives bytes: 10 Mbit/s over 40 ms is 50,000. The
  // product needs 128 bits, since 1 Gbit/s over 20 s already passes 64.
  __int128 b = static_cast<__int128>(bw) * over.count() / 8'000'000'000;
  // A negative span yields 0, and the upper bound keeps the narrowing cast in range.
  return static_cast<ByteCount>(std::clamp<__int128>(b, 0, int64_t{1} << 62));
}

}  // namespace

ByteCount MaxAckHeightTracker::Update(Bandwidth bandwidth, bool is_new_max_bandwidth, int64_t round,
                                      PacketNumber last_sent, TimePoint ack_time, ByteCount bytes_acked) {
  // Stored extras were measured against a lower bandwidth and would now be too large. An event of
  // 60,000 bytes in 40 ms had 10,000 extra at 10 Mbit/s, keeps 5,000 at 11 Mbit/s and is dropped
  // at 12 Mbit/s.
  if (reduce_on_bandwidth_increase_ && is_new_max_bandwidth) {
    // Copied out first, because Clear() would lose them.
    ExtraAckedEvent kept[3] = {filter_.GetBest(), filter_.GetSecondBest(), filter_.GetThirdBest()};
    filter_.Clear();
    for (ExtraAckedEvent e : kept) {
      ByteCount expected = BytesIn(bandwidth, e.time_delta);
      if (expected < e.bytes_acked) {
        e.extra_acked = e.bytes_acked - expected;
        filter_.Update(e, e.round);
      }
    }
  }
  if (epoch_start_ != TimePoint{}) {
    Duration delta = ack_time - epoch_start_;
    ByteCount expected = BytesIn(bandwidth, delta);
    // Tests the epoch before adding the new bytes. With a threshold of 1 and 50,000 expected, an
    // epoch holding 60,000 takes in 5,000 more and reports 15,000 extra; one holding exactly
    // 50,000 ends.
    if (epoch_bytes_ > static_cast<ByteCount>(threshold_ * static_cast<double>(expected))) {
      epoch_bytes_ += bytes_acked;
      ByteCount extra = epoch_bytes_ - expected;
      filter_.Update(ExtraAckedEvent{extra, epoch_bytes_, delta, 0}, round);
      return extra;
    }
  }
  // The acknowledgement that ends an epoch also opens the next, so its bytes count there and the
  // extra is 0.
  epoch_bytes_ = bytes_acked;
  epoch_start_ = ack_time;
  last_sent_before_epoch_ = last_sent;
  ++num_epochs_;
  return 0;
}

void BandwidthSampler::OnPacketSent(TimePoint sent_time, PacketNumber pn, ByteCount bytes, ByteCount in_flight,
                                    bool ack_eliciting) {
  // When the core returns true, earlier ack points are discarded and the send time becomes the
  // sole candidate.
  if (core_.OnPacketSent(sent_time, pn, bytes, in_flight, ack_eliciting) && overestimate_avoidance_) {
    recent_ack_points_[0] = recent_ack_points_[1] = {};
    UpdateRecentAckPoint(sent_time, core_.total_bytes_acked());
    a0_candidates_.Clear();
    a0_candidates_.PushBack(recent_ack_points_[1]);
  }
}

void BandwidthSampler::UpdateRecentAckPoint(TimePoint ack_time, ByteCount total_bytes_acked) {
  // An earlier time overwrites the newest point instead of shifting it. Equal times merge:
  // acknowledgements at 10, 10 and 12 ms leave 10 in slot 0 and 12 in slot 1.
  if (ack_time < recent_ack_points_[1].ack_time) {
    recent_ack_points_[1].ack_time = ack_time;
  } else if (ack_time > recent_ack_points_[1].ack_time) {
    recent_ack_points_[0] = recent_ack_points_[1];
    recent_ack_points_[1].ack_time = ack_time;
  }
  recent_ack_points_[1].total_bytes_acked = total_bytes_acked;
}

CongestionEventSample BandwidthSampler::OnCongestionEvent(TimePoint ack_time, std::span<const AckedPacket> acked,
                                                          std::span<const LostPacket> lost, Bandwidth max_bandwidth,
                                                          Bandwidth upper_bound, int64_t round) {
  CongestionEventSample event;
  SendTimeState last_lost_state;
  for (const LostPacket& l : lost) {
    core_.AddLost(l.bytes_lost);
    // The loss is counted even if the packet is no longer tracked. The last one found wins, so the
    // list should be in ascending order.
    if (const DeliveryRateCore::Packet* s = core_.Find(l.packet_number)) last_lost_state = s->send_time_state;
  }
  // An event with losses only returns here and leaves the tracker and its epoch untouched.
  if (acked.empty()) {
    event.last_packet_send_state = last_lost_state;
    return event;
  }
  SendTimeState last_acked_state;
  for (const AckedPacket& a : acked) {
    Sample sample = OnPacketAcknowledged(ack_time, a.packet_number);
    if (!sample.state_at_send.is_valid) continue;
    last_acked_state = sample.state_at_send;
    if (sample.rtt != Duration{0}) event.sample_rtt = std::min(event.sample_rtt, sample.rtt);
    // The application-limited flag must come from the same packet as the highest bandwidth; on a
    // tie the first packet keeps it.
    if (sample.bandwidth > event.sample_max_bandwidth) {
      event.sample_max_bandwidth = sample.bandwidth;
      event.sample_is_app_limited = sample.state_at_send.is_app_limited;
    }
    // An infinite rate stands for no usable send rate and would swamp the maximum.
    if (sample.send_rate != quic::kInfiniteBandwidth) {
      event.sample_max_send_rate = std::max(event.sample_max_send_rate, sample.send_rate);
    }
    // Bytes acknowledged since this packet was sent: 10,000 then and 50,000 now give 40,000.
    ByteCount inflight_sample = core_.total_bytes_acked() - sample.state_at_send.total_bytes_acked;
    event.sample_max_inflight = std::max(event.sample_max_inflight, inflight_sample);
  }
  if (!last_lost_state.is_valid) {
    event.last_packet_send_state = last_acked_state;
  } else if (!last_acked_state.is_valid) {
    event.last_packet_send_state = last_lost_state;
  } else {
    // A late loss timer may declare lost a packet sent after the last one
    // acknowledged.
    bool lost_is_later = lost.back().packet_number > acked.back().packet_number;
    event.last_packet_send_state = lost_is_later ? last_lost_state : last_acked_state;
  }
  // Compares the uncapped sample. With a maximum of 10, a sample of 14 and a bound of 12, this is
  // true while the tracker gets 12.
  bool is_new_max = event.sample_max_bandwidth > max_bandwidth;
  Bandwidth bw = std::min(upper_bound, std::max(max_bandwidth, event.sample_max_bandwidth));
  event.extra_acked = OnAckEventEnd(bw, is_new_max, round);
  return event;
}

BandwidthSampler::Sample BandwidthSampler::OnPacketAcknowledged(TimePoint ack_time, PacketNumber pn) {
  const DeliveryRateCore::Packet* found = core_.Find(pn);
  if (found == nullptr) return {};
  const DeliveryRateCore::Packet& p = *found;
  // Must run before Sample() so that the totals are current. The entry is read again afterwards,
  // so this call has to leave it in place.
  core_.Delivered(ack_time, pn, p);
  if (overestimate_avoidance_) UpdateRecentAckPoint(ack_time, core_.total_bytes_acked());
  return core_.Sample(ack_time, p, [&](AckPoint own) {
    AckPoint chosen;
    if (overestimate_avoidance_ && ChooseA0Point(p.send_time_state.total_bytes_acked, &chosen)) return chosen;
    return own;
  });
}

bool BandwidthSampler::ChooseA0Point(ByteCount total_bytes_acked, AckPoint* out) {
  if (a0_candidates_.Empty()) return false;
  if (a0_candidates_.Len() == 1) {
    *out = a0_candidates_.Front();
    return true;
  }
  // Picks the last candidate before the first whose total exceeds the packet's. With totals 0,
  // 10,000 and 30,000, a packet sent at 20,000 gets 10,000. This relies on ascending totals.
  for (size_t i = 1; i < a0_candidates_.Len(); ++i) {
    if (a0_candidates_.At(i).total_bytes_acked > total_bytes_acked) {
      *out = a0_candidates_.At(i - 1);
      // Drops what precedes the chosen candidate, which stays at the front for later packets.
      for (size_t k = 0; k + 1 < i; ++k) a0_candidates_.PopFront();
      return true;
    }
  }
  *out = a0_candidates_.Back();
  while (a0_candidates_.Len() > 1) a0_candidates_.PopFront();
  return true;
}

ByteCount BandwidthSampler::OnAckEventEnd(Bandwidth bandwidth, bool is_new_max, int64_t round) {
  ByteCount newly_acked = core_.total_bytes_acked() - total_bytes_acked_after_last_ack_event_;
  // Without new bytes the tracker is skipped, as an empty update could open a false epoch.
  if (newly_acked == 0) return 0;
  total_bytes_acked_after_last_ack_event_ = core_.total_bytes_acked();
  ByteCount extra = tracker_.Update(bandwidth, is_new_max, round, core_.last_sent_packet(),
                                    core_.last_acked_packet_ack_time(), newly_acked);
  // Zero extra is what the tracker returns on starting an epoch, and that start adds a candidate.
  if (overestimate_avoidance_ && extra == 0) a0_candidates_.PushBack(LessRecentAckPoint());
  return extra;
}

}  // namespace nimbra::congestion::bbr2
