/*
 * Sets a sender's pacing rate and congestion window from the best delivery rate and the lowest RTT
 * it has measured, not from single losses. Sent packets are charged to the pacer and recorded in
 * the sampler. An event of acks and losses then runs in a fixed order: bytes in flight and round
 * count, bandwidth and RTT samples, the mode machine, and last the rate, the window and the
 * recovery window, which depend on all of those. Getters read the stored results, with fallbacks
 * until the first samples arrive.
 */
#include "transport/tuic/congestion_v2/bbr2.h"

#include <algorithm>

namespace nimbra::congestion::bbr2 {

namespace {

using namespace std::chrono_literals;

// Counted in round trips, since the filter is updated with round_trip_count_ as its clock.
constexpr int64_t kBandwidthWindow = 10;
constexpr int64_t kAggregationWindow = 10;
constexpr Duration kMinRttExpiry = 10s;
constexpr Duration kDefaultMinRtt = 100ms;
constexpr ByteCount kProbeRttMargin = 1452;
constexpr uint64_t kStartupLossEvents = 8;
constexpr double kStartupLossRate = 0.02;
constexpr ByteCount kPacerInitialBudget = 12800;

// The values are positional, so they must keep the order of Profile's fields.
constexpr Profile kStandard{2.885, 2.0, 2.0, 3, false, false, 2, false, false, false, false};
constexpr Profile kAggressive{3.0, 2.25, 2.5, 4, false, false, 2, true, true, false, false};
constexpr Profile kConservative{2.25, 1.75, 1.75, 2, true, true, 1, false, false, true, true};

// The product is taken in 128 bits so that a large window cannot overflow; the division rounds
// down. 40,960 bytes going from 1,280 to 1,400 become 44,800. old_size must not be 0.
ByteCount Rescale(ByteCount v, ByteCount old_size, ByteCount new_size) {
  return static_cast<ByteCount>(static_cast<__int128>(v) * new_size / old_size);
}

}  // namespace

// An unknown or empty name gives the standard profile. The reference is to a constant, so it stays
// valid.
const Profile& ProfileByName(std::string_view name) {
  if (name == "aggressive") return kAggressive;
  if (name == "conservative") return kConservative;
  return kStandard;
}

BbrSender::BbrSender(ByteCount max_datagram_size, ByteCount initial_cwnd, ByteCount max_cwnd,
                     std::string_view profile, std::function<uint64_t()> random)
    // In the sender's datagrams, so that the budget check and the pacing
    // time agree (see the Cubic sender).
    : pacer_(max_datagram_size, kPacerInitialBudget, 4ms),
      sampler_(kAggregationWindow),
      max_bandwidth_(kBandwidthWindow),
      cwnd_(initial_cwnd),
      initial_cwnd_(initial_cwnd),
      max_cwnd_(max_cwnd),
      min_cwnd_(kMinCwndPackets * max_datagram_size),
      settings_(kStandard),
      modes_(kStandard.high_gain, kStandard.high_cwnd_gain, kStandard.cwnd_gain_constant, kStandard.num_startup_rtts),
      cwnd_to_calculate_min_pacing_rate_(initial_cwnd),
      max_datagram_size_(max_datagram_size),
      random_(std::move(random)) {
  // Starting at the maximum keeps the recovery window from limiting cwnd_ before recovery has set
  // a value of its own.
  recovery_.set_window(max_cwnd);
  ApplyProfile(profile);
  modes_.EnterStartup();
}

void BbrSender::ApplyProfile(std::string_view name) {
  profile_ = std::string(name);
  // A copy, because CalculatePacingRate later clears detect_overshooting in it; applying a profile
  // again restores the flag.
  settings_ = ProfileByName(name);
  modes_.Configure(settings_.high_gain, settings_.high_cwnd_gain, settings_.cwnd_gain_constant,
                   settings_.num_startup_rtts);
  if (settings_.overestimate_avoidance) sampler_.EnableOverestimateAvoidance();
  sampler_.tracker().SetReduceExtraAckedOnBandwidthIncrease(settings_.reduce_extra_acked_on_bandwidth_increase);
}

// The result is positive in each case, so rates can be derived from it before any RTT sample
// exists.
Duration BbrSender::GetMinRtt() const {
  if (min_rtt_ > Duration{0}) return min_rtt_;
  if (rtt_ != nullptr && rtt_->min_rtt > Duration{0}) return rtt_->min_rtt;
  return kDefaultMinRtt;
}

ByteCount BbrSender::TargetCongestionWindow(double gain) const {
  // Nanoseconds times bits per second, hence the division by 8 and by 10^9: 50 ms at 80 Mbit/s is
  // 500,000 bytes, and a gain of 2 makes that 1,000,000. The product can pass 64 bits. Without a
  // bandwidth sample it is 0, and the initial window stands in for it below.
  __int128 bdp = static_cast<__int128>(GetMinRtt().count()) * max_bandwidth_.GetBest() / 8 / 1'000'000'000;
  auto cw = static_cast<ByteCount>(static_cast<double>(std::min<__int128>(bdp, int64_t{1} << 62)) * gain);
  if (cw == 0) cw = static_cast<ByteCount>(static_cast<double>(initial_cwnd_) * gain);
  return std::max(cw, min_cwnd_);
}

Bandwidth BbrSender::PacingRate() const {
  if (pacing_rate_ != 0) return pacing_rate_;
  return Scale(BandwidthFromDelta(initial_cwnd_, GetMinRtt()), modes_.high_gain());
}

uint64_t BbrSender::BandwidthForPacer() const {
  // PacingRate is in bits per second and the pacer counts bytes. The lower bound keeps a tiny
  // estimate from stretching the pacer's wait.
  auto bytes = static_cast<uint64_t>(static_cast<double>(PacingRate()) / 8);
  return std::max(bytes, kMinPacerBytesPerSecond);
}

ByteCount BbrSender::GetCongestionWindow() const {
  // cwnd_ itself is left alone in this mode, so the earlier window is back as soon as the mode
  // ends.
  if (modes_.mode() == Mode::kProbeRtt) return min_cwnd_;
  if (!recovery_.InRecovery()) return cwnd_;
  return std::min(cwnd_, recovery_.window());
}

void BbrSender::OnPacketSent(TimePoint sent_time, ByteCount in_flight, PacketNumber pn, ByteCount bytes,
                             bool ack_eliciting) {
  pacer_.SentPacket(sent_time, bytes, BandwidthForPacer());
  last_sent_packet_ = pn;
  bytes_in_flight_ = in_flight;
  if (in_flight == 0) modes_.set_exiting_quiescence();
  sampler_.OnPacketSent(sent_time, pn, bytes, in_flight, ack_eliciting);
}

void BbrSender::OnCongestionEventEx(ByteCount prior_in_flight, TimePoint event_time,
                                    std::span<const AckedPacket> acked, std::span<const LostPacket> lost) {
  // Saved before the sampler runs, so that the differences further down give the bytes of this
  // event alone.
  ByteCount acked_before = sampler_.total_bytes_acked();
  ByteCount lost_before = sampler_.total_bytes_lost();
  if (prior_in_flight < TargetCongestionWindow(1)) sampler_.OnAppLimited();
  bytes_in_flight_ = prior_in_flight;
  for (const AckedPacket& a : acked) bytes_in_flight_ -= a.bytes_acked;
  for (const LostPacket& l : lost) bytes_in_flight_ -= l.bytes_lost;

  bool round_start = false;
  if (!acked.empty()) {
    PacketNumber last = acked.back().packet_number;
    // A round ends when a packet sent after its mark is acknowledged: with the mark at 40, an ack
    // of 40 changes nothing, while 41 starts a round and moves the mark to the last packet sent.
    // The last entry of acked is taken as the newest.
    if (current_round_trip_end_ == quic::kInvalidPacketNumber || last > current_round_trip_end_) {
      ++round_trip_count_;
      current_round_trip_end_ = last_sent_packet_;
      round_start = true;
    }
    // Recovery is tracked only once the pipe is known to be full: losses
    // in startup are how it finds the ceiling.
    if (modes_.is_at_full_bandwidth()) {
      if (recovery_.OnAckEvent(last, last_sent_packet_, round_start, !lost.empty())) {
        current_round_trip_end_ = last_sent_packet_;
      }
    }
  }

  CongestionEventSample sample = sampler_.OnCongestionEvent(event_time, acked, lost, max_bandwidth_.GetBest(),
                                                            quic::kInfiniteBandwidth, round_trip_count_);
  if (sample.last_packet_send_state.is_valid) {
    last_sample_is_app_limited_ = sample.last_packet_send_state.is_app_limited;
    if (!last_sample_is_app_limited_) has_no_app_limited_sample_ = true;
  }
  if (sampler_.total_bytes_acked() != acked_before) {
    // An application-limited sample can understate the path, so it counts only when it beats the
    // best: with 50 Mbit/s known, 30 is ignored and 60 is taken.
    if (!sample.sample_is_app_limited || sample.sample_max_bandwidth > max_bandwidth_.GetBest()) {
      max_bandwidth_.Update(sample.sample_max_bandwidth, round_trip_count_);
    }
  }

  bool min_rtt_expired = false;
  if (sample.sample_rtt != kNoRtt) {
    // Worked out before the timestamp is renewed, as the mode machine needs it below. After 10 s
    // without a lower sample the next one replaces the minimum even if it is higher; an equal
    // sample does not renew the time.
    min_rtt_expired = min_rtt_ > Duration{0} && event_time > min_rtt_timestamp_ + kMinRttExpiry;
    if (min_rtt_expired || sample.sample_rtt < min_rtt_ || min_rtt_ == Duration{0}) {
      min_rtt_ = sample.sample_rtt;
      min_rtt_timestamp_ = event_time;
    }
  }

  ByteCount bytes_lost = sampler_.total_bytes_lost() - lost_before;
  if (!lost.empty()) {
    ++num_loss_events_in_round_;
    bytes_lost_in_round_ += bytes_lost;
  }
  auto target = [this](double gain) { return TargetCongestionWindow(gain); };
  auto pick = [this] { return PickCycleOffset(); };
  if (modes_.mode() == Mode::kProbeBandwidth) {
    modes_.UpdateGainCyclePhase(event_time, GetMinRtt(), prior_in_flight, bytes_in_flight_, !lost.empty(),
                                settings_.drain_to_target, target);
  }
  // Must come before the startup exit check, which acts on its verdict, and before the round's
  // loss counters are cleared at the end.
  if (round_start && !modes_.is_at_full_bandwidth()) CheckIfFullBandwidthReached(sample.last_packet_send_state);
  modes_.MaybeExitStartupOrDrain(event_time, bytes_in_flight_, TargetCongestionWindow(1), pick);
  bool in_flight_low = bytes_in_flight_ < min_cwnd_ + kProbeRttMargin;
  if (modes_.MaybeEnterOrExitProbeRtt(event_time, round_start, min_rtt_expired, in_flight_low,
                                      [this] { sampler_.OnAppLimited(); }, pick)) {
    // Gives the current minimum another full expiry period from here.
    min_rtt_timestamp_ = event_time;
  }

  ByteCount bytes_acked = sampler_.total_bytes_acked() - acked_before;
  // These three read the mode, the gains and bytes_in_flight_, so they run after the mode machine
  // has settled for this event.
  CalculatePacingRate(bytes_lost);
  CalculateCongestionWindow(bytes_acked, sample.extra_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);

  if (!acked.empty()) {
    sampler_.RemoveUpTo(acked.back().packet_number - 2);
  } else if (!lost.empty()) {
    sampler_.RemoveUpTo(lost.back().packet_number + 1);
  }
  if (round_start) {
    num_loss_events_in_round_ = 0;
    bytes_lost_in_round_ = 0;
  }
}

// Called once per round during startup. An application-limited round proves nothing about the
// ceiling, so it is skipped. Loss events are calls that reported losses, not packets: with 100,000
// bytes in flight, it takes 8 such calls and more than 2,000 bytes lost in the round.
void BbrSender::CheckIfFullBandwidthReached(const SendTimeState& last_state) {
  if (last_sample_is_app_limited_) return;
  if (modes_.EstimateGrew(max_bandwidth_.GetBest())) {
    if (settings_.expire_ack_aggregation_in_startup) sampler_.tracker().Reset(round_trip_count_);
    return;
  }
  // Many loss events with more than a small share lost end startup early.
  bool too_lossy = num_loss_events_in_round_ >= kStartupLossEvents && last_state.is_valid &&
                   last_state.bytes_in_flight > 0 && bytes_lost_in_round_ > 0 &&
                   bytes_lost_in_round_ >
                       static_cast<ByteCount>(kStartupLossRate * static_cast<double>(last_state.bytes_in_flight));
  if (too_lossy) modes_.ReachFullBandwidth();
}

int BbrSender::PickCycleOffset() {
  // Yields 0 to kGainCycleLength - 2, so the last phase is not picked. random_ must hold a
  // callable, or the call throws.
  return static_cast<int>(random_() % 10000 % (BbrModeMachine::kGainCycleLength - 1));
}

void BbrSender::CalculatePacingRate(ByteCount bytes_lost) {
  if (max_bandwidth_.GetBest() == 0) return;
  Bandwidth target = Scale(max_bandwidth_.GetBest(), modes_.pacing_gain());
  // Once the pipe is full the rate follows the estimate both up and down; before that it only
  // rises, apart from the single overshoot correction below.
  if (modes_.is_at_full_bandwidth()) {
    pacing_rate_ = target;
    return;
  }
  Duration rtt_min = rtt_ != nullptr ? rtt_->min_rtt : Duration{0};
  if (pacing_rate_ == 0 && rtt_min > Duration{0}) {
    pacing_rate_ = BandwidthFromDelta(initial_cwnd_, rtt_min);
    return;
  }
  if (settings_.detect_overshooting) {
    bytes_lost_while_detecting_overshooting_ += bytes_lost;
    // Loss while pacing above the target lets the rate drop to it, though not below the rescaled
    // starting window per minimum RTT. Without an unlimited sample more loss is required: with a
    // multiplier of 2 and an initial window of 40,960, at least 20,481 bytes. Clearing the flag
    // makes this happen once.
    if (pacing_rate_ > target && bytes_lost_while_detecting_overshooting_ > 0 &&
        (has_no_app_limited_sample_ ||
         bytes_lost_while_detecting_overshooting_ * settings_.bytes_lost_multiplier > initial_cwnd_)) {
      Duration over = rtt_min > Duration{0} ? rtt_min : GetMinRtt();
      pacing_rate_ = std::max(target, BandwidthFromDelta(cwnd_to_calculate_min_pacing_rate_, over));
      bytes_lost_while_detecting_overshooting_ = 0;
      settings_.detect_overshooting = false;
    }
  }
  pacing_rate_ = std::max(pacing_rate_, target);
}

void BbrSender::CalculateCongestionWindow(ByteCount acked, ByteCount excess_acked) {
  if (modes_.mode() == Mode::kProbeRtt) return;
  ByteCount target = TargetCongestionWindow(modes_.cwnd_gain());
  if (modes_.is_at_full_bandwidth()) {
    target += sampler_.tracker().Get();
  } else if (settings_.enable_ack_aggregation_during_startup) {
    target += excess_acked;
  }
  if (modes_.is_at_full_bandwidth()) {
    // Growth is limited to the bytes acknowledged, but a fall is immediate: from 100,000 with
    // 3,000 acked, a target of 120,000 gives 103,000 and a target of 80,000 gives 80,000.
    cwnd_ = std::min(target, cwnd_ + acked);
  } else if (cwnd_ < target || sampler_.total_bytes_acked() < initial_cwnd_) {
    cwnd_ += acked;
  }
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
  // not allow.
  cwnd_ = std::clamp(cwnd_, min_cwnd_, std::max(min_cwnd_, max_cwnd_));
}

void BbrSender::CalculateRecoveryWindow(ByteCount acked, ByteCount lost) {
  recovery_.UpdateWindow(bytes_in_flight_, acked, lost, max_datagram_size_, min_cwnd_);
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size <= 0 || size == max_datagram_size_) return;
  // A decrease (a route change) rescales the same way: the floor follows.
  ByteCount old = max_datagram_size_;
  // The old bounds are kept because the tests below compare cwnd_ with them after the members have
  // changed. A window at the floor or at the initial value moves with it; others are only clamped.
  ByteCount old_min = min_cwnd_;
  ByteCount old_initial = initial_cwnd_;
  initial_cwnd_ = Rescale(initial_cwnd_, old, size);
  max_cwnd_ = Rescale(max_cwnd_, old, size);
  cwnd_to_calculate_min_pacing_rate_ = Rescale(cwnd_to_calculate_min_pacing_rate_, old, size);
  min_cwnd_ = kMinCwndPackets * size;
  ByteCount hi = std::max(min_cwnd_, max_cwnd_);
  if (cwnd_ == old_min) {
    cwnd_ = min_cwnd_;
  } else if (cwnd_ == old_initial) {
    cwnd_ = initial_cwnd_;
  } else {
    cwnd_ = std::clamp(cwnd_, min_cwnd_, hi);
  }
  recovery_.set_window(std::clamp(recovery_.window(), min_cwnd_, hi));
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace nimbra::congestion::bbr2
