// First-generation BBR in its reduced form: the bandwidth estimate used
// for the target window and for pacing is the window per smoothed RTT,
// while the windowed maximum of delivery-rate samples measures only
// acknowledgement aggregation. Modes: startup, drain, probe bandwidth with
// the eight-phase gain cycle, probe RTT; packet conservation in recovery.
#pragma once

#include <cstdint>
#include <functional>

#include "transport/quic/congestion.h"
#include "transport/tuic/congestion/bbr_common.h"
#include "transport/tuic/congestion/pacer.h"
#include "transport/tuic/congestion_v2/windowed_filter.h"

namespace nimbra::congestion {

using quic::AckedPacket;
using quic::Bandwidth;
using quic::LostPacket;
using quic::PacketNumber;
using quic::RttStats;

// The process-wide non-cryptographic generator (the random first phase of
// the gain cycle).
uint64_t Random64();

namespace bbr1 {

using BandwidthSample = RateSample;

// Each tracked packet leaves the sampler when acknowledged or lost.
class BandwidthSampler {
 public:
  void OnPacketSent(TimePoint sent_time, PacketNumber pn, ByteCount bytes, ByteCount in_flight, bool ack_eliciting) {
    core_.OnPacketSent(sent_time, pn, bytes, in_flight, ack_eliciting);
  }
  BandwidthSample OnPacketAcked(TimePoint ack_time, PacketNumber pn);
  SendTimeState OnCongestionEvent(PacketNumber pn);
  void OnAppLimited() { core_.OnAppLimited(); }
  bool is_app_limited() const { return core_.is_app_limited(); }
  ByteCount total_bytes_acked() const { return core_.total_bytes_acked(); }
  size_t tracked_packets() const { return core_.tracked_packets(); }

 private:
  DeliveryRateCore core_;
};

using Mode = BbrMode;

}  // namespace bbr1

class BbrSender final : public quic::SendAlgorithm {
 public:
  // The maximum-window argument is not a limit: the cap is 10,000
  // datagrams of the current size.
  BbrSender(ByteCount max_datagram_size, ByteCount initial_cwnd, ByteCount max_cwnd,
            std::function<uint64_t()> random = Random64);

  void SetRttStatsProvider(const RttStats* rtt) override { rtt_ = rtt; }
  TimePoint TimeUntilSend(ByteCount in_flight) override;
  bool HasPacingBudget(TimePoint now) override { return pacer_.Budget(now, PacingRate()) >= max_datagram_size_; }
  bool CanSend(ByteCount in_flight) override;
  ByteCount GetCongestionWindow() const override;
  void OnPacketSent(TimePoint sent_time, ByteCount in_flight, PacketNumber pn, ByteCount bytes,
                    bool ack_eliciting) override;
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, TimePoint) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount prior_in_flight, TimePoint event_time, std::span<const AckedPacket> acked,
                           std::span<const LostPacket> lost) override;
  void SetMaxDatagramSize(ByteCount size) override;
  bool InSlowStart() const override { return modes_.mode() == bbr1::Mode::kStartup; }
  bool InRecovery() const override { return recovery_.InRecovery(); }
  Bandwidth BandwidthEstimate() const override;

  uint64_t PacingRate() const;
  bbr1::Mode mode() const { return modes_.mode(); }
  double pacing_gain() const { return modes_.pacing_gain(); }
  Duration min_rtt() const { return min_rtt_; }
  bool is_at_full_bandwidth() const { return modes_.is_at_full_bandwidth(); }
  int64_t round_trip_count() const { return round_trip_count_; }
  const bbr1::BandwidthSampler& sampler() const { return sampler_; }
  ByteCount MinCwnd() const { return kMinCwndPackets * max_datagram_size_; }
  ByteCount MaxCwnd() const { return kMaxCwndPackets * max_datagram_size_; }

  static constexpr ByteCount kMinCwndPackets = 4;
  static constexpr ByteCount kMaxCwndPackets = 10'000;

 private:
  Duration MinRttOrDefault() const;
  ByteCount TargetCongestionWindow(double gain) const;
  bool UpdateBandwidthAndMinRtt(TimePoint now, std::span<const AckedPacket> acked);
  ByteCount UpdateAckAggregationBytes(TimePoint now, ByteCount newly_acked);
  void CheckIfFullBandwidthReached();
  int PickCycleOffset();
  void CalculateCongestionWindow(ByteCount acked, ByteCount excess_acked);
  void CalculateRecoveryWindow(ByteCount acked, ByteCount lost);

  const RttStats* rtt_ = nullptr;
  ByteCount bytes_in_flight_ = 0;
  bbr1::BandwidthSampler sampler_;
  int64_t round_trip_count_ = 0;
  PacketNumber last_send_packet_ = 0;
  PacketNumber current_round_trip_end_ = 0;
  WindowedFilter<Bandwidth, MaxFilter> max_bandwidth_;
  WindowedFilter<ByteCount, MaxFilter> max_ack_height_;
  TimePoint aggregation_epoch_start_time_{};
  ByteCount aggregation_epoch_bytes_ = 0;
  Duration min_rtt_{0};
  TimePoint min_rtt_timestamp_{};
  ByteCount cwnd_;
  ByteCount initial_cwnd_;
  BbrModeMachine modes_;
  bool last_sample_is_app_limited_ = false;
  RecoveryState recovery_;
  Pacer pacer_;
  ByteCount max_datagram_size_;
  std::function<uint64_t()> random_;
};

}  // namespace nimbra::congestion
