// What both BBR generations share: delivery rates from byte counts, the
// sampler's bookkeeping of sent and delivered bytes, the mode machine
// (startup, drain, the gain cycle of probe bandwidth, probe RTT) and packet
// conservation in loss recovery.
#pragma once

#include <algorithm>

#include "transport/quic/congestion.h"
#include "transport/tuic/congestion_v2/ring.h"

namespace nimbra::congestion {

using quic::Bandwidth;
using quic::ByteCount;
using quic::Duration;
using quic::PacketNumber;
using quic::TimePoint;

// bytes x 10^9 / ns x 8 bits per second, saturating; infinite over no time.
inline Bandwidth BandwidthFromDelta(ByteCount bytes, Duration over) {
  if (over <= Duration{0}) return quic::kInfiniteBandwidth;
  __int128 r = static_cast<__int128>(bytes) * 1'000'000'000 / over.count() * 8;
  return r >= static_cast<__int128>(quic::kInfiniteBandwidth) ? quic::kInfiniteBandwidth : static_cast<Bandwidth>(r);
}

// bw x gain, saturating at the infinite rate.
inline Bandwidth Scale(Bandwidth bw, double gain) {
  double r = static_cast<double>(bw) * gain;
  return r >= 1.8e19 ? quic::kInfiniteBandwidth : static_cast<Bandwidth>(r);
}

// What the sampler knew when a packet left.
struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  ByteCount total_bytes_sent = 0;
  ByteCount total_bytes_acked = 0;
  ByteCount total_bytes_lost = 0;
  ByteCount bytes_in_flight = 0;
};

// One delivery-rate sample: the lower of the send and acknowledgement
// rates between a packet and the one acknowledged last before it left.
// An unusable sample has no valid send state.
struct RateSample {
  Bandwidth bandwidth = 0;
  Duration rtt{0};
  Bandwidth send_rate = quic::kInfiniteBandwidth;
  SendTimeState state_at_send;
};

// A point on the acknowledgement curve: when, and how much in all.
struct AckPoint {
  TimePoint ack_time{};
  ByteCount total_bytes_acked = 0;
};

// The bookkeeping both samplers keep: totals sent, delivered and lost, the
// last acknowledged packet's send and acknowledgement points, the
// application-limited phase, and each tracked packet's state when sent.
class DeliveryRateCore {
 public:
  struct Packet {
    TimePoint sent_time{};
    ByteCount size = 0;
    ByteCount total_bytes_sent_at_last_acked_packet = 0;
    TimePoint last_acked_packet_sent_time{};
    TimePoint last_acked_packet_ack_time{};
    SendTimeState send_time_state;
  };

  // Returns true when the packet left an empty pipe, which restarts the
  // sampling points at its send time.
  bool OnPacketSent(TimePoint sent_time, PacketNumber pn, ByteCount bytes, ByteCount in_flight, bool ack_eliciting) {
    last_sent_packet_ = pn;
    if (!ack_eliciting) return false;
    total_bytes_sent_ += bytes;
    bool restart = in_flight == 0;
    if (restart) {
      last_acked_packet_ack_time_ = last_acked_packet_sent_time_ = sent_time;
      total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    }
    packets_.Emplace(pn, Packet{sent_time, bytes, total_bytes_sent_at_last_acked_packet_, last_acked_packet_sent_time_,
                                last_acked_packet_ack_time_,
                                SendTimeState{true, is_app_limited_, total_bytes_sent_, total_bytes_acked_,
                                              total_bytes_lost_, in_flight + bytes}});
    return restart;
  }

  // Counts a tracked packet as delivered: it becomes the last acknowledged
  // one, and acknowledging past the application-limited phase ends it.
  void Delivered(TimePoint ack_time, PacketNumber pn, const Packet& p) {
    total_bytes_acked_ += p.size;
    total_bytes_sent_at_last_acked_packet_ = p.send_time_state.total_bytes_sent;
    last_acked_packet_sent_time_ = p.sent_time;
    last_acked_packet_ack_time_ = ack_time;
    if (is_app_limited_ && pn > end_of_app_limited_phase_) is_app_limited_ = false;
  }

  // The sample of a packet just delivered; choose_a0 may move the start of
  // the acknowledgement interval from the packet's own.
  template <class ChooseA0>
  RateSample Sample(TimePoint ack_time, const Packet& p, ChooseA0&& choose_a0) const {
    if (p.last_acked_packet_sent_time == TimePoint{}) return {};
    Bandwidth send_rate = quic::kInfiniteBandwidth;
    if (p.sent_time > p.last_acked_packet_sent_time) {
      send_rate = BandwidthFromDelta(p.send_time_state.total_bytes_sent - p.total_bytes_sent_at_last_acked_packet,
                                     p.sent_time - p.last_acked_packet_sent_time);
    }
    AckPoint a0 = choose_a0(AckPoint{p.last_acked_packet_ack_time, p.send_time_state.total_bytes_acked});
    if (ack_time <= a0.ack_time) return {};
    Bandwidth ack_rate = BandwidthFromDelta(total_bytes_acked_ - a0.total_bytes_acked, ack_time - a0.ack_time);
    return {std::min(ack_rate, send_rate), ack_time - p.sent_time, send_rate, p.send_time_state};
  }

  void OnAppLimited() {
    is_app_limited_ = true;
    end_of_app_limited_phase_ = last_sent_packet_;
  }
  void AddLost(ByteCount bytes) { total_bytes_lost_ += bytes; }

  const Packet* Find(PacketNumber pn) { return packets_.Get(pn); }
  void Forget(PacketNumber pn) { packets_.Remove(pn); }
  void ForgetUpTo(PacketNumber pn) { packets_.RemoveUpTo(pn); }

  bool is_app_limited() const { return is_app_limited_; }
  ByteCount total_bytes_acked() const { return total_bytes_acked_; }
  ByteCount total_bytes_lost() const { return total_bytes_lost_; }
  PacketNumber last_sent_packet() const { return last_sent_packet_; }
  TimePoint last_acked_packet_ack_time() const { return last_acked_packet_ack_time_; }
  size_t tracked_packets() const { return packets_.NumberOfPresentEntries(); }

 private:
  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  TimePoint last_acked_packet_sent_time_{};
  TimePoint last_acked_packet_ack_time_{};
  PacketNumber last_sent_packet_ = quic::kInvalidPacketNumber;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_ = quic::kInvalidPacketNumber;
  PacketNumberIndexedQueue<Packet> packets_;
};

enum class BbrMode { kStartup, kDrain, kProbeBandwidth, kProbeRtt };

// Startup until the estimate stops growing, drain to the target, then the
// eight-phase gain cycle with probe RTT when the minimum RTT expires. The
// senders supply their estimates, targets and the gain cycle's first phase.
class BbrModeMachine {
 public:
  static constexpr double kPacingGainCycle[] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
  static constexpr int kGainCycleLength = 8;
  static constexpr double kStartupGrowthTarget = 1.25;
  static constexpr Duration kProbeRttTime = std::chrono::milliseconds(200);

  BbrModeMachine(double high_gain, double high_cwnd_gain, double cwnd_gain_constant, int64_t startup_rtts) {
    Configure(high_gain, high_cwnd_gain, cwnd_gain_constant, startup_rtts);
  }

  void Configure(double high_gain, double high_cwnd_gain, double cwnd_gain_constant, int64_t startup_rtts) {
    high_gain_ = high_gain;
    high_cwnd_gain_ = high_cwnd_gain;
    drain_gain_ = 1 / high_gain;
    cwnd_gain_constant_ = cwnd_gain_constant;
    num_startup_rtts_ = startup_rtts;
  }

  void EnterStartup() {
    mode_ = BbrMode::kStartup;
    pacing_gain_ = high_gain_;
    cwnd_gain_ = high_cwnd_gain_;
  }

  // target(gain) is the sender's window at that gain. With drain_to_target
  // a phase after the draining one waits for in flight to reach the target.
  template <class Target>
  void UpdateGainCyclePhase(TimePoint now, Duration min_rtt, ByteCount prior_in_flight, ByteCount in_flight,
                            bool has_losses, bool drain_to_target, Target&& target) {
    bool advance = now > last_cycle_start_ + min_rtt;
    if (pacing_gain_ > 1 && !has_losses && prior_in_flight < target(pacing_gain_)) advance = false;
    if (pacing_gain_ < 1 && in_flight <= target(1.0)) advance = true;
    if (!advance) return;
    cycle_current_offset_ = (cycle_current_offset_ + 1) % kGainCycleLength;
    last_cycle_start_ = now;
    if (drain_to_target && pacing_gain_ < 1 && kPacingGainCycle[cycle_current_offset_] == 1 &&
        in_flight > target(1.0)) {
      return;
    }
    pacing_gain_ = kPacingGainCycle[cycle_current_offset_];
  }

  // At a round start in startup: true when the estimate grew by the
  // target; else one more round without growth, the last of them ending
  // startup.
  bool EstimateGrew(Bandwidth estimate) {
    if (estimate >= Scale(bandwidth_at_last_round_, kStartupGrowthTarget)) {
      bandwidth_at_last_round_ = estimate;
      rounds_without_bandwidth_gain_ = 0;
      return true;
    }
    if (++rounds_without_bandwidth_gain_ >= num_startup_rtts_) is_at_full_bandwidth_ = true;
    return false;
  }
  void ReachFullBandwidth() { is_at_full_bandwidth_ = true; }

  // pick_offset() gives a phase in [0, 7): the first one of the cycle.
  template <class PickOffset>
  void MaybeExitStartupOrDrain(TimePoint now, ByteCount in_flight, ByteCount target, PickOffset&& pick_offset) {
    if (mode_ == BbrMode::kStartup && is_at_full_bandwidth_) {
      mode_ = BbrMode::kDrain;
      pacing_gain_ = drain_gain_;
      cwnd_gain_ = high_cwnd_gain_;
    }
    if (mode_ == BbrMode::kDrain && in_flight <= target) EnterProbeBandwidth(now, pick_offset());
  }

  // in_flight_low: in flight is down to the probe's window. on_probe runs
  // on every event spent in probe RTT (the sampler marks the phase
  // application-limited). Returns true when probe RTT ended, which
  // restarts the minimum RTT's clock.
  template <class OnProbe, class PickOffset>
  bool MaybeEnterOrExitProbeRtt(TimePoint now, bool round_start, bool min_rtt_expired, bool in_flight_low,
                                OnProbe&& on_probe, PickOffset&& pick_offset) {
    bool ended = false;
    if (min_rtt_expired && !exiting_quiescence_ && mode_ != BbrMode::kProbeRtt) {
      mode_ = BbrMode::kProbeRtt;
      pacing_gain_ = 1;
      exit_probe_rtt_at_ = TimePoint{};
    }
    if (mode_ == BbrMode::kProbeRtt) {
      on_probe();
      if (exit_probe_rtt_at_ == TimePoint{}) {
        if (in_flight_low) {
          exit_probe_rtt_at_ = now + kProbeRttTime;
          probe_rtt_round_passed_ = false;
        }
      } else {
        if (round_start) probe_rtt_round_passed_ = true;
        if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
          ended = true;
          if (is_at_full_bandwidth_) {
            EnterProbeBandwidth(now, pick_offset());
          } else {
            EnterStartup();
          }
        }
      }
    }
    exiting_quiescence_ = false;
    return ended;
  }

  void set_exiting_quiescence() { exiting_quiescence_ = true; }

  BbrMode mode() const { return mode_; }
  double pacing_gain() const { return pacing_gain_; }
  double cwnd_gain() const { return cwnd_gain_; }
  double high_gain() const { return high_gain_; }
  double drain_gain() const { return drain_gain_; }
  bool is_at_full_bandwidth() const { return is_at_full_bandwidth_; }

 private:
  void EnterProbeBandwidth(TimePoint now, int offset) {
    mode_ = BbrMode::kProbeBandwidth;
    cwnd_gain_ = cwnd_gain_constant_;
    // Never the 0.75 phase first: draining right after startup or probe
    // RTT would undershoot.
    cycle_current_offset_ = offset == 0 ? 0 : offset + 1;
    last_cycle_start_ = now;
    pacing_gain_ = kPacingGainCycle[cycle_current_offset_];
  }

  BbrMode mode_ = BbrMode::kStartup;
  double high_gain_ = 1;
  double high_cwnd_gain_ = 1;
  double drain_gain_ = 1;
  double cwnd_gain_constant_ = 2;
  int64_t num_startup_rtts_ = 3;
  double pacing_gain_ = 1;
  double cwnd_gain_ = 1;
  int cycle_current_offset_ = 0;
  TimePoint last_cycle_start_{};
  bool is_at_full_bandwidth_ = false;
  int64_t rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  TimePoint exit_probe_rtt_at_{};
  bool probe_rtt_round_passed_ = false;
};

// Loss recovery: a loss enters conservation, the next round start moves to
// growth, and a loss-free event acknowledging a packet sent after the last
// loss ends it.
class RecoveryState {
 public:
  enum State { kNotInRecovery, kConservation, kGrowth };

  // Returns true when this event entered recovery (the caller starts a new
  // round at the last sent packet then).
  bool OnAckEvent(PacketNumber largest_acked, PacketNumber last_sent, bool round_start, bool has_losses) {
    if (has_losses) end_recovery_at_ = last_sent;
    switch (state_) {
      case kNotInRecovery:
        if (has_losses) {
          state_ = kConservation;
          window_ = 0;
          return true;
        }
        break;
      case kConservation:
        if (round_start) state_ = kGrowth;
        [[fallthrough]];
      case kGrowth:
        if (!has_losses && largest_acked > end_recovery_at_) state_ = kNotInRecovery;
        break;
    }
    return false;
  }

  void UpdateWindow(ByteCount in_flight, ByteCount acked, ByteCount lost, ByteCount datagram, ByteCount floor) {
    if (state_ == kNotInRecovery) return;
    if (window_ == 0) {
      window_ = std::max(in_flight + acked, floor);
      return;
    }
    window_ = window_ >= lost ? window_ - lost : datagram;
    if (state_ == kGrowth) window_ += acked;
    window_ = std::max({window_, in_flight + acked, floor});
  }

  State state() const { return state_; }
  bool InRecovery() const { return state_ != kNotInRecovery; }
  ByteCount window() const { return window_; }
  void set_window(ByteCount w) { window_ = w; }

 private:
  State state_ = kNotInRecovery;
  PacketNumber end_recovery_at_ = quic::kInvalidPacketNumber;
  ByteCount window_ = 0;
};

}  // namespace nimbra::congestion
