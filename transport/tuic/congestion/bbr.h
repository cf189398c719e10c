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
#include "transport/tuic/congestion_v2/ring.h"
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

struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  ByteCount total_bytes_sent = 0;
  ByteCount total_bytes_acked = 0;
  ByteCount total_bytes_lost = 0;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = Duration::max();
  SendTimeState state_at_send;
};

class BandwidthSampler {
 public:
  void OnPacketSent(TimePoint sent_time, PacketNumber pn, ByteCount bytes, ByteCount in_flight, bool ack_eliciting);
  BandwidthSample OnPacketAcked(TimePoint ack_time, PacketNumber pn);
  SendTimeState OnCongestionEvent(PacketNumber pn);
  void OnAppLimited() {
    is_app_limited_ = true;
    end_of_app_limited_phase_ = last_sent_packet_;
  }
  bool is_app_limited() const { return is_app_limited_; }
  ByteCount total_bytes_acked() const { return total_bytes_acked_; }
  size_t tracked_packets() const { return states_.NumberOfPresentEntries(); }

 private:
  struct State {
    TimePoint sent_time{};
    ByteCount size = 0;
    ByteCount total_bytes_sent_at_last_acked_packet = 0;
    TimePoint last_acked_packet_sent_time{};
    TimePoint last_acked_packet_ack_time{};
    SendTimeState send_time_state;
  };

  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  TimePoint last_acked_packet_sent_time_{};
  TimePoint last_acked_packet_ack_time_{};
  PacketNumber last_sent_packet_ = quic::kInvalidPacketNumber;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_ = quic::kInvalidPacketNumber;
  PacketNumberIndexedQueue<State> states_;
};

enum class Mode { kStartup, kDrain, kProbeBandwidth, kProbeRtt };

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
  bool InSlowStart() const override { return mode_ == bbr1::Mode::kStartup; }
  bool InRecovery() const override { return recovery_.InRecovery(); }
  Bandwidth BandwidthEstimate() const override;

  uint64_t PacingRate() const;
  bbr1::Mode mode() const { return mode_; }
  double pacing_gain() const { return pacing_gain_; }
  Duration min_rtt() const { return min_rtt_; }
  bool is_at_full_bandwidth() const { return is_at_full_bandwidth_; }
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
  void UpdateGainCyclePhase(TimePoint now, ByteCount prior_in_flight, bool has_losses);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(TimePoint now);
  void MaybeEnterOrExitProbeRtt(TimePoint now, bool round_start, bool min_rtt_expired);
  void EnterProbeBandwidthMode(TimePoint now);
  void EnterStartupMode();
  void CalculateCongestionWindow(ByteCount acked, ByteCount excess_acked);
  void CalculateRecoveryWindow(ByteCount acked, ByteCount lost);

  bbr1::Mode mode_ = bbr1::Mode::kStartup;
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
  double high_gain_;
  double high_cwnd_gain_;
  double drain_gain_;
  double pacing_gain_ = 1;
  double cwnd_gain_ = 1;
  double cwnd_gain_const_ = 2.0;
  int64_t num_startup_rtts_ = 3;
  int cycle_current_offset_ = 0;
  TimePoint last_cycle_start_{};
  bool is_at_full_bandwidth_ = false;
  int64_t rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  TimePoint exit_probe_rtt_at_{};
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  RecoveryState recovery_;
  Pacer pacer_;
  ByteCount max_datagram_size_;
  std::function<uint64_t()> random_;
};

}  // namespace nimbra::congestion
