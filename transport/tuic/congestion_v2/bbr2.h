// The default BBR sender: startup, drain, probe bandwidth with the
// eight-phase gain cycle, probe RTT and packet conservation, with the
// aggregation tracker's extra acknowledged bytes in the window, a loss exit
// from startup and three tuning profiles.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "transport/quic/congestion.h"
#include "transport/tuic/congestion/bbr_common.h"
#include "transport/tuic/congestion/pacer.h"
#include "transport/tuic/congestion_v2/sampler.h"

namespace nimbra::congestion::bbr2 {

using quic::RttStats;

// Tuning values for one profile. The tests pin "standard" at gains of 2.885 and 2.0 with 3 startup
// rounds.
struct Profile {
  double high_gain;
  double high_cwnd_gain;
  double cwnd_gain_constant;
  // Counts rounds without 25 % growth. The first round only sets the estimate, so 3 means startup
  // lasts four rounds on a steady path.
  int64_t num_startup_rtts;
  bool drain_to_target;
  bool detect_overshooting;
  uint8_t bytes_lost_multiplier;
  bool enable_ack_aggregation_during_startup;
  bool expire_ack_aggregation_in_startup;
  bool overestimate_avoidance;
  bool reduce_extra_acked_on_bandwidth_increase;
};

// "aggressive" and "conservative" by exact name; anything else is
// "standard".
const Profile& ProfileByName(std::string_view name);

using Mode = BbrMode;

// The model advances through OnPacketSent and OnCongestionEventEx. The per-packet acknowledgement
// and loss callbacks are empty, so a caller using only those would never move the window or the
// estimate.
class BbrSender final : public quic::SendAlgorithm {
 public:
  // Scales with the datagram size: 4 x 1280 gives a floor of 5120 bytes, 4 x 1400 gives 5600.
  static constexpr ByteCount kMinCwndPackets = 4;
  static constexpr uint64_t kMinPacerBytesPerSecond = 65536;

  BbrSender(ByteCount max_datagram_size, ByteCount initial_cwnd, ByteCount max_cwnd, std::string_view profile,
            std::function<uint64_t()> random);

  // The pointer is kept, not owned, so the statistics must outlive their use here. Later changes
  // to them show at once: lowering the minimum RTT from the assumed 100 ms to 50 ms doubles the
  // initial pacing rate.
  void SetRttStatsProvider(const RttStats* rtt) override { rtt_ = rtt; }
  TimePoint TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(BandwidthForPacer()); }
  // Asks for a full datagram of budget, even if the next packet is smaller.
  bool HasPacingBudget(TimePoint now) override {
    return pacer_.Budget(now, BandwidthForPacer()) >= max_datagram_size_;
  }
  // Checks the bytes before the new packet is added, so the flight can pass the window by almost
  // one packet: with a window of 40,960, 40,959 in flight still allows a send.
  bool CanSend(ByteCount in_flight) override { return in_flight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() const override;
  void OnPacketSent(TimePoint sent_time, ByteCount in_flight, PacketNumber pn, ByteCount bytes,
                    bool ack_eliciting) override;
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, TimePoint) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount prior_in_flight, TimePoint event_time, std::span<const AckedPacket> acked,
                           std::span<const LostPacket> lost) override;
  // Rescales the packet-sized windows too: going from 1280 to 1400 turns an initial 40,960 into
  // 44,800. The pacer takes the new size as well.
  void SetMaxDatagramSize(ByteCount size) override;
  bool InSlowStart() const override { return modes_.mode() == Mode::kStartup; }
  bool InRecovery() const override { return recovery_.InRecovery(); }
  // An empty filter reads as 0, which means no sample yet and is reported as infinite rather than
  // as a dead path.
  Bandwidth BandwidthEstimate() const override {
    return max_bandwidth_.GetBest() == 0 ? quic::kInfiniteBandwidth : max_bandwidth_.GetBest();
  }

  // Bits per second.
  Bandwidth PacingRate() const;
  // Bytes per second, never below 64 KiB/s.
  uint64_t BandwidthForPacer() const;

  // Gives back the name as passed in, so "Aggressive" reads back unchanged although it runs with
  // the standard settings.
  const std::string& profile() const { return profile_; }
  const Profile& settings() const { return settings_; }
  Mode mode() const { return modes_.mode(); }
  double pacing_gain() const { return modes_.pacing_gain(); }
  double drain_gain() const { return modes_.drain_gain(); }
  bool is_at_full_bandwidth() const { return modes_.is_at_full_bandwidth(); }
  ByteCount min_congestion_window() const { return min_cwnd_; }
  ByteCount max_congestion_window() const { return max_cwnd_; }
  ByteCount initial_congestion_window() const { return initial_cwnd_; }
  Duration min_rtt() const { return min_rtt_; }
  const BandwidthSampler& sampler() const { return sampler_; }
  const Pacer& pacer() const { return pacer_; }

 private:
  void ApplyProfile(std::string_view name);
  Duration GetMinRtt() const;
  ByteCount TargetCongestionWindow(double gain) const;
  void CheckIfFullBandwidthReached(const SendTimeState& last_state);
  // The starting phase depends on random_, but is never the draining one with gain 0.75.
  int PickCycleOffset();
  void CalculatePacingRate(ByteCount bytes_lost);
  void CalculateCongestionWindow(ByteCount acked, ByteCount excess_acked);
  void CalculateRecoveryWindow(ByteCount acked, ByteCount lost);

  const RttStats* rtt_ = nullptr;
  // Members are initialised in declaration order, so an initialiser here cannot read
  // max_datagram_size_, which is declared further down.
  Pacer pacer_;
  BandwidthSampler sampler_;
  int64_t round_trip_count_ = 0;
  PacketNumber last_sent_packet_ = quic::kInvalidPacketNumber;
  PacketNumber current_round_trip_end_ = quic::kInvalidPacketNumber;
  uint64_t num_loss_events_in_round_ = 0;
  ByteCount bytes_lost_in_round_ = 0;
  WindowedFilter<Bandwidth, MaxFilter> max_bandwidth_;
  Duration min_rtt_{0};
  TimePoint min_rtt_timestamp_{};
  ByteCount cwnd_;
  ByteCount initial_cwnd_;
  ByteCount max_cwnd_;
  ByteCount min_cwnd_;
  std::string profile_ = "standard";
  // Has no default values, so it must be filled before any gain is read from it.
  Profile settings_;
  BbrModeMachine modes_;
  // Still 0 before the first calculation; PacingRate() then answers with high gain times the
  // initial window per RTT, 2.885 x 40,960 bytes per 100 ms or about 9.45 Mbit/s.
  Bandwidth pacing_rate_ = 0;
  bool last_sample_is_app_limited_ = false;
  bool has_no_app_limited_sample_ = false;
  RecoveryState recovery_;
  ByteCount bytes_lost_while_detecting_overshooting_ = 0;
  ByteCount cwnd_to_calculate_min_pacing_rate_;
  ByteCount max_datagram_size_;
  ByteCount bytes_in_flight_ = 0;
  std::function<uint64_t()> random_;
};

}  // namespace nimbra::congestion::bbr2
