// What the second-generation BBR sender measures with: a delivery-rate
// sampler over a packet-number-indexed ring, with the A0 choice of its
// over-estimation avoidance, and the tracker of acknowledgement aggregation.
#pragma once

#include <cstdint>
#include <span>

#include "transport/quic/congestion.h"
#include "transport/tuic/congestion/bbr_common.h"
#include "transport/tuic/congestion_v2/ring.h"
#include "transport/tuic/congestion_v2/windowed_filter.h"

namespace nimbra::congestion::bbr2 {

using quic::AckedPacket;
using quic::Bandwidth;
using quic::ByteCount;
using quic::Duration;
using quic::LostPacket;
using quic::PacketNumber;
using quic::TimePoint;

// Stands for "no RTT measured". As the largest duration it loses to a real sample whenever a
// minimum is taken.
inline constexpr Duration kNoRtt = Duration::max();

using congestion::AckPoint;
using congestion::SendTimeState;

// The all-zero default is the filter's empty value, so an event with no extra bytes counts as no
// estimate at all.
struct ExtraAckedEvent {
  ByteCount extra_acked = 0;
  ByteCount bytes_acked = 0;
  Duration time_delta{0};
  int64_t round = 0;
};

// Looks at extra_acked alone. Events with different byte counts or times are equal to the filter
// when their excess matches, and one with an excess of 0 equals the default event, which makes
// WindowedFilter::Update start over.
struct ExtraAckedCompare {
  int operator()(const ExtraAckedEvent& a, const ExtraAckedEvent& b) const {
    return a.extra_acked > b.extra_acked ? 1 : (a.extra_acked == b.extra_acked ? 0 : -1);
  }
};

// Adds up acked bytes over an epoch and compares them with what the bandwidth allows for the time
// passed. The excess goes into a maximum over the last `window` rounds.
class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(int64_t window) : filter_(window) {}

  ByteCount Get() const { return filter_.GetBest().extra_acked; }
  ByteCount Update(Bandwidth bandwidth, bool is_new_max_bandwidth, int64_t round, PacketNumber last_sent,
                   TimePoint ack_time, ByteCount bytes_acked);
  // Puts the zero event in all three estimates, so Get returns 0 until Update stores a new height.
  // The running epoch's start and byte count are left as they are.
  void Reset(int64_t round) { filter_.Reset(ExtraAckedEvent{}, round); }
  void SetThreshold(double t) { threshold_ = t; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool on) { reduce_on_bandwidth_increase_ = on; }
  double threshold() const { return threshold_; }
  uint64_t num_ack_aggregation_epochs() const { return num_epochs_; }

 private:
  WindowedFilter<ExtraAckedEvent, ExtraAckedCompare> filter_;
  TimePoint epoch_start_{};
  ByteCount epoch_bytes_ = 0;
  PacketNumber last_sent_before_epoch_ = quic::kInvalidPacketNumber;
  uint64_t num_epochs_ = 0;
  double threshold_ = 1.0;
  bool reduce_on_bandwidth_increase_ = false;
};

// The defaults mean "nothing measured": an event that acks only unknown packets returns bandwidth
// 0, kNoRtt and an invalid send state. Check these before using the numbers.
struct CongestionEventSample {
  Bandwidth sample_max_bandwidth = 0;
  bool sample_is_app_limited = false;
  Duration sample_rtt = kNoRtt;
  Bandwidth sample_max_send_rate = 0;
  ByteCount sample_max_inflight = 0;
  SendTimeState last_packet_send_state;
  ByteCount extra_acked = 0;
};

class BandwidthSampler {
 public:
  explicit BandwidthSampler(int64_t aggregation_window) : tracker_(aggregation_window) {}

  // in_flight leaves out the packet being sent. For a tenth packet of 1,000 bytes the caller
  // passes 9,000, and the packet's send state then reports 10,000.
  void OnPacketSent(TimePoint sent_time, PacketNumber pn, ByteCount bytes, ByteCount in_flight, bool ack_eliciting);
  CongestionEventSample OnCongestionEvent(TimePoint ack_time, std::span<const AckedPacket> acked,
                                          std::span<const LostPacket> lost, Bandwidth max_bandwidth,
                                          Bandwidth upper_bound, int64_t round);
  void OnAppLimited() { core_.OnAppLimited(); }
  void RemoveUpTo(PacketNumber pn) { core_.ForgetUpTo(pn); }
  // The early return makes repeated calls harmless: a threshold set through tracker() after the
  // first call is not overwritten. This class has no call to switch the mode off again.
  void EnableOverestimateAvoidance() {
    if (overestimate_avoidance_) return;
    overestimate_avoidance_ = true;
    tracker_.SetThreshold(2.0);
  }

  ByteCount total_bytes_acked() const { return core_.total_bytes_acked(); }
  ByteCount total_bytes_lost() const { return core_.total_bytes_lost(); }
  bool is_app_limited() const { return core_.is_app_limited(); }
  bool overestimate_avoidance() const { return overestimate_avoidance_; }
  MaxAckHeightTracker& tracker() { return tracker_; }
  size_t tracked_packets() const { return core_.tracked_packets(); }

 private:
  using Sample = RateSample;

  Sample OnPacketAcknowledged(TimePoint ack_time, PacketNumber pn);
  bool ChooseA0Point(ByteCount total_bytes_acked, AckPoint* out);
  ByteCount OnAckEventEnd(Bandwidth bandwidth, bool is_new_max, int64_t round);
  void UpdateRecentAckPoint(TimePoint ack_time, ByteCount total_bytes_acked);
  // A slot whose total_bytes_acked is 0 counts as not filled yet, so the newer point stands in for
  // the older one. With both slots empty the caller gets slot 1 in its default state.
  AckPoint LessRecentAckPoint() const {
    return recent_ack_points_[0].total_bytes_acked != 0 ? recent_ack_points_[0] : recent_ack_points_[1];
  }

  DeliveryRateCore core_;
  AckPoint recent_ack_points_[2];  // less recent first
  RingBuffer<AckPoint> a0_candidates_;
  MaxAckHeightTracker tracker_;
  ByteCount total_bytes_acked_after_last_ack_event_ = 0;
  bool overestimate_avoidance_ = false;
};

}  // namespace nimbra::congestion::bbr2
