#include "transport/tuic/congestion/bbr.h"

#include <algorithm>
#include <random>

#include "transport/tuic/congestion/cubic.h"

namespace nimbra::congestion {

uint64_t Random64() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

namespace {

using namespace std::chrono_literals;
using bbr1::Mode;

constexpr double kHighGain = 2.77;
constexpr double kStartupGrowthTarget = 1.25;
constexpr double kPacingGainCycle[] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr int kGainCycleLength = 8;
constexpr int64_t kBandwidthWindow = kGainCycleLength + 2;
constexpr Duration kMinRttExpiry = 10s;
constexpr Duration kProbeRttTime = 200ms;
constexpr Duration kDefaultMinRtt = 100ms;

}  // namespace

namespace bbr1 {

void BandwidthSampler::OnPacketSent(TimePoint sent_time, PacketNumber pn, ByteCount bytes, ByteCount in_flight,
                                    bool ack_eliciting) {
  last_sent_packet_ = pn;
  if (!ack_eliciting) return;
  total_bytes_sent_ += bytes;
  if (in_flight == 0) {
    last_acked_packet_ack_time_ = last_acked_packet_sent_time_ = sent_time;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
  }
  if (states_.Get(pn) != nullptr) return;
  states_.Emplace(pn, State{sent_time, bytes, total_bytes_sent_at_last_acked_packet_, last_acked_packet_sent_time_,
                            last_acked_packet_ack_time_,
                            SendTimeState{true, is_app_limited_, total_bytes_sent_, total_bytes_acked_,
                                          total_bytes_lost_}});
}

BandwidthSample BandwidthSampler::OnPacketAcked(TimePoint ack_time, PacketNumber pn) {
  State* found = states_.Get(pn);
  if (found == nullptr) return {};
  State s = *found;
  states_.Remove(pn);

  total_bytes_acked_ += s.size;
  total_bytes_sent_at_last_acked_packet_ = s.send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = s.sent_time;
  last_acked_packet_ack_time_ = ack_time;
  if (is_app_limited_ && pn > end_of_app_limited_phase_) is_app_limited_ = false;
  if (s.last_acked_packet_sent_time == TimePoint{}) return {};

  Bandwidth send_rate = quic::kInfiniteBandwidth;
  if (s.sent_time > s.last_acked_packet_sent_time) {
    send_rate = BandwidthFromDelta(s.send_time_state.total_bytes_sent - s.total_bytes_sent_at_last_acked_packet,
                     s.sent_time - s.last_acked_packet_sent_time);
  }
  if (ack_time <= s.last_acked_packet_ack_time) return {};
  Bandwidth ack_rate =
      BandwidthFromDelta(total_bytes_acked_ - s.send_time_state.total_bytes_acked, ack_time - s.last_acked_packet_ack_time);
  return {std::min(send_rate, ack_rate), ack_time - s.sent_time, s.send_time_state};
}

SendTimeState BandwidthSampler::OnCongestionEvent(PacketNumber pn) {
  State* found = states_.Get(pn);
  if (found == nullptr) return {};
  SendTimeState st = found->send_time_state;
  total_bytes_lost_ += found->size;
  states_.Remove(pn);
  return st;
}

}  // namespace bbr1

BbrSender::BbrSender(ByteCount max_datagram_size, ByteCount initial_cwnd, ByteCount,
                     std::function<uint64_t()> random)
    : max_bandwidth_(kBandwidthWindow),
      max_ack_height_(kBandwidthWindow),
      cwnd_(initial_cwnd),
      initial_cwnd_(initial_cwnd),
      high_gain_(kHighGain),
      high_cwnd_gain_(kHighGain),
      drain_gain_(1 / kHighGain),
      pacer_(max_datagram_size, 10 * kInitialPacerDatagram, 2ms),  // in the sender's datagrams, as Cubic's
      max_datagram_size_(max_datagram_size),
      random_(std::move(random)) {}

Bandwidth BbrSender::BandwidthEstimate() const {
  if (rtt_ == nullptr || rtt_->smoothed_rtt <= Duration{0}) return quic::kInfiniteBandwidth;
  return static_cast<uint64_t>(GetCongestionWindow()) * 1'000'000'000 /
         static_cast<uint64_t>(rtt_->smoothed_rtt.count()) * 8;
}

uint64_t BbrSender::PacingRate() const {
  Bandwidth bw = BandwidthEstimate();
  if (bw == quic::kInfiniteBandwidth) return kUnpaced;
  return bw / 8 * 5 / 4;
}

TimePoint BbrSender::TimeUntilSend(ByteCount in_flight) {
  bytes_in_flight_ = in_flight;
  return pacer_.TimeUntilSend(PacingRate());
}

bool BbrSender::CanSend(ByteCount in_flight) {
  bytes_in_flight_ = in_flight;
  return in_flight < GetCongestionWindow();
}

ByteCount BbrSender::GetCongestionWindow() const {
  if (mode_ == Mode::kProbeRtt) return MinCwnd();
  if (!recovery_.InRecovery()) return cwnd_;
  return std::min(cwnd_, recovery_.window());
}

void BbrSender::OnPacketSent(TimePoint sent_time, ByteCount in_flight, PacketNumber pn, ByteCount bytes,
                             bool ack_eliciting) {
  pacer_.SentPacket(sent_time, bytes, PacingRate());
  last_send_packet_ = pn;
  bytes_in_flight_ = in_flight;
  if (in_flight == 0 && sampler_.is_app_limited()) exiting_quiescence_ = true;
  if (aggregation_epoch_start_time_ == TimePoint{}) aggregation_epoch_start_time_ = sent_time;
  sampler_.OnPacketSent(sent_time, pn, bytes, in_flight, ack_eliciting);
}

Duration BbrSender::MinRttOrDefault() const { return min_rtt_ > Duration{0} ? min_rtt_ : kDefaultMinRtt; }

ByteCount BbrSender::TargetCongestionWindow(double gain) const {
  Bandwidth bw = BandwidthEstimate();
  ByteCount cw = 0;
  if (bw != quic::kInfiniteBandwidth) {
    __int128 bdp = static_cast<__int128>(MinRttOrDefault().count()) * bw / 8'000'000'000;
    cw = static_cast<ByteCount>(static_cast<double>(bdp) * gain);
  }
  if (cw == 0) cw = static_cast<ByteCount>(static_cast<double>(initial_cwnd_) * gain);
  return std::max(cw, MinCwnd());
}

void BbrSender::OnCongestionEventEx(ByteCount prior_in_flight, TimePoint event_time,
                                    std::span<const AckedPacket> acked, std::span<const LostPacket> lost) {
  ByteCount total_acked_before = sampler_.total_bytes_acked();
  for (const LostPacket& l : lost) sampler_.OnCongestionEvent(l.packet_number);

  bool round_start = false;
  bool min_rtt_expired = false;
  ByteCount excess_acked = 0;
  if (!acked.empty()) {
    PacketNumber last = acked.back().packet_number;
    if (current_round_trip_end_ == 0 || last > current_round_trip_end_) {
      ++round_trip_count_;
      current_round_trip_end_ = last_send_packet_;
      round_start = true;
    }
    min_rtt_expired = UpdateBandwidthAndMinRtt(event_time, acked);

    if (recovery_.OnAckEvent(last, last_send_packet_, round_start, !lost.empty())) {
      current_round_trip_end_ = last_send_packet_;
    }
    excess_acked = UpdateAckAggregationBytes(event_time, sampler_.total_bytes_acked() - total_acked_before);
  }

  if (mode_ == Mode::kProbeBandwidth) UpdateGainCyclePhase(event_time, prior_in_flight, !lost.empty());
  if (round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, round_start, min_rtt_expired);

  ByteCount bytes_acked = sampler_.total_bytes_acked() - total_acked_before;
  ByteCount bytes_lost = 0;
  for (const LostPacket& l : lost) bytes_lost += l.bytes_lost;
  CalculateCongestionWindow(bytes_acked, excess_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);
}

bool BbrSender::UpdateBandwidthAndMinRtt(TimePoint now, std::span<const AckedPacket> acked) {
  Duration sample_min_rtt = Duration::max();
  for (const AckedPacket& a : acked) {
    bbr1::BandwidthSample s = sampler_.OnPacketAcked(now, a.packet_number);
    last_sample_is_app_limited_ = s.state_at_send.is_app_limited;
    if (s.rtt > Duration{0}) sample_min_rtt = std::min(sample_min_rtt, s.rtt);
    if (!s.state_at_send.is_app_limited || s.bandwidth > BandwidthEstimate()) {
      max_bandwidth_.Update(s.bandwidth, round_trip_count_);
    }
  }
  if (sample_min_rtt == Duration::max()) return false;
  bool expired = min_rtt_ > Duration{0} && now > min_rtt_timestamp_ + kMinRttExpiry;
  if (expired || sample_min_rtt < min_rtt_ || min_rtt_ == Duration{0}) {
    min_rtt_ = sample_min_rtt;
    min_rtt_timestamp_ = now;
  }
  return expired;
}

ByteCount BbrSender::UpdateAckAggregationBytes(TimePoint now, ByteCount newly_acked) {
  __int128 expected128 = static_cast<__int128>(max_bandwidth_.GetBest()) *
                         (now - aggregation_epoch_start_time_).count() / 8'000'000'000;
  ByteCount expected = static_cast<ByteCount>(std::min<__int128>(expected128, int64_t{1} << 62));
  if (aggregation_epoch_bytes_ <= expected) {
    aggregation_epoch_bytes_ = newly_acked;
    aggregation_epoch_start_time_ = now;
    return 0;
  }
  aggregation_epoch_bytes_ += newly_acked;
  ByteCount excess = aggregation_epoch_bytes_ - expected;
  max_ack_height_.Update(excess, round_trip_count_);
  return excess;
}

void BbrSender::UpdateGainCyclePhase(TimePoint now, ByteCount prior_in_flight, bool has_losses) {
  bool advance = now - last_cycle_start_ > MinRttOrDefault();
  if (pacing_gain_ > 1 && !has_losses && prior_in_flight < TargetCongestionWindow(pacing_gain_)) advance = false;
  if (pacing_gain_ < 1 && bytes_in_flight_ <= TargetCongestionWindow(1)) advance = true;
  if (!advance) return;
  cycle_current_offset_ = (cycle_current_offset_ + 1) % kGainCycleLength;
  last_cycle_start_ = now;
  pacing_gain_ = kPacingGainCycle[cycle_current_offset_];
}

void BbrSender::CheckIfFullBandwidthReached() {
  if (last_sample_is_app_limited_) return;
  double target = static_cast<double>(bandwidth_at_last_round_) * kStartupGrowthTarget;
  Bandwidth estimate = BandwidthEstimate();
  if (target >= 1.8e19 ? estimate == quic::kInfiniteBandwidth : estimate >= static_cast<Bandwidth>(target)) {
    bandwidth_at_last_round_ = estimate;
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  if (++rounds_without_bandwidth_gain_ >= num_startup_rtts_) is_at_full_bandwidth_ = true;
}

void BbrSender::MaybeExitStartupOrDrain(TimePoint now) {
  if (mode_ == Mode::kStartup && is_at_full_bandwidth_) {
    mode_ = Mode::kDrain;
    pacing_gain_ = drain_gain_;
    cwnd_gain_ = high_cwnd_gain_;
  }
  if (mode_ == Mode::kDrain && bytes_in_flight_ <= TargetCongestionWindow(1)) EnterProbeBandwidthMode(now);
}

void BbrSender::EnterProbeBandwidthMode(TimePoint now) {
  mode_ = Mode::kProbeBandwidth;
  cwnd_gain_ = cwnd_gain_const_;
  // Never the 0.75 phase first: draining right after startup or probe RTT
  // would undershoot.
  int offset = static_cast<int>((random_() >> 1) % (kGainCycleLength - 1));
  cycle_current_offset_ = offset == 0 ? 0 : offset + 1;
  last_cycle_start_ = now;
  pacing_gain_ = kPacingGainCycle[cycle_current_offset_];
}

void BbrSender::EnterStartupMode() {
  mode_ = Mode::kStartup;
  pacing_gain_ = high_gain_;
  cwnd_gain_ = high_cwnd_gain_;
}

void BbrSender::MaybeEnterOrExitProbeRtt(TimePoint now, bool round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != Mode::kProbeRtt) {
    mode_ = Mode::kProbeRtt;
    pacing_gain_ = 1;
    exit_probe_rtt_at_ = TimePoint{};
  }
  if (mode_ == Mode::kProbeRtt) {
    sampler_.OnAppLimited();
    if (exit_probe_rtt_at_ == TimePoint{}) {
      if (bytes_in_flight_ < MinCwnd() + max_datagram_size_) {
        exit_probe_rtt_at_ = now + kProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (round_start) probe_rtt_round_passed_ = true;
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        min_rtt_timestamp_ = now;
        if (is_at_full_bandwidth_) {
          EnterProbeBandwidthMode(now);
        } else {
          EnterStartupMode();
        }
      }
    }
  }
  exiting_quiescence_ = false;
}

void BbrSender::CalculateCongestionWindow(ByteCount acked, ByteCount) {
  if (mode_ == Mode::kProbeRtt) return;
  ByteCount target = TargetCongestionWindow(cwnd_gain_);
  if (is_at_full_bandwidth_) {
    target += max_ack_height_.GetBest();
    cwnd_ = std::min(target, cwnd_ + acked);
  } else if (cwnd_ < target || sampler_.total_bytes_acked() < initial_cwnd_) {
    cwnd_ += acked;
  }
  cwnd_ = std::min(std::max(cwnd_, MinCwnd()), MaxCwnd());
}

void BbrSender::CalculateRecoveryWindow(ByteCount acked, ByteCount lost) {
  recovery_.UpdateWindow(bytes_in_flight_, acked, lost, max_datagram_size_, MinCwnd());
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size <= 0 || size == max_datagram_size_) return;
  cwnd_ = RescaledWindow(cwnd_, max_datagram_size_, size, kMinCwndPackets, kMaxCwndPackets);
  if (recovery_.window() != 0) {
    recovery_.set_window(
        RescaledWindow(recovery_.window(), max_datagram_size_, size, kMinCwndPackets, kMaxCwndPackets));
  }
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace nimbra::congestion
