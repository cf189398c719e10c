/*
 * Paces and limits sending from a bandwidth estimate that is the congestion window divided by the
 * smoothed RTT. OnPacketSent records each packet in the sampler; OnCongestionEventEx then settles
 * losses and ACKs there, counts round trips, advances recovery and the mode machine, and computes
 * both windows last from that state. GetCongestionWindow picks which window applies, and since the
 * estimate is built on it, a smaller window also lowers the pacing rate. An RTT provider must be
 * set before pacing takes effect.
 */
#include "transport/tuic/congestion/bbr.h"

#include <algorithm>
#include <random>

#include "transport/tuic/congestion/cubic.h"

namespace nimbra::congestion {

// Each thread seeds its own generator on first use, so concurrent callers share no state and need
// no lock.
uint64_t Random64() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

namespace {

using namespace std::chrono_literals;
using bbr1::Mode;

constexpr double kHighGain = 2.77;
// Counted in round trips, not time: both max filters are updated with round_trip_count_.
constexpr int64_t kBandwidthWindow = BbrModeMachine::kGainCycleLength + 2;
constexpr Duration kMinRttExpiry = 10s;
constexpr Duration kDefaultMinRtt = 100ms;

}  // namespace

namespace bbr1 {

BandwidthSample BandwidthSampler::OnPacketAcked(TimePoint ack_time, PacketNumber pn) {
  const DeliveryRateCore::Packet* found = core_.Find(pn);
  if (found == nullptr) return {};
  // Copied because Forget drops the record that found points to, while Delivered and Sample still
  // need it.
  DeliveryRateCore::Packet p = *found;
  core_.Forget(pn);
  core_.Delivered(ack_time, pn, p);
  return core_.Sample(ack_time, p, [](AckPoint own) { return own; });
}

SendTimeState BandwidthSampler::OnCongestionEvent(PacketNumber pn) {
  const DeliveryRateCore::Packet* found = core_.Find(pn);
  if (found == nullptr) return {};
  SendTimeState st = found->send_time_state;
  // The size must be read before Forget, which invalidates found.
  core_.AddLost(found->size);
  core_.Forget(pn);
  return st;
}

}  // namespace bbr1

BbrSender::BbrSender(ByteCount max_datagram_size, ByteCount initial_cwnd, ByteCount,
                     std::function<uint64_t()> random)
    : max_bandwidth_(kBandwidthWindow),
      max_ack_height_(kBandwidthWindow),
      cwnd_(initial_cwnd),
      initial_cwnd_(initial_cwnd),
      modes_(kHighGain, kHighGain, 2.0, 3),
      pacer_(max_datagram_size, 10 * kInitialPacerDatagram, 2ms),  // in the sender's datagrams, as Cubic's
      max_datagram_size_(max_datagram_size),
      random_(std::move(random)) {}

// Bits per second. A 40,960-byte window over a 100 ms smoothed RTT gives 409,600 bytes/s, or
// 3,276,800 bit/s. Without an RTT sample the result is infinite, which PacingRate turns into no
// pacing.
Bandwidth BbrSender::BandwidthEstimate() const {
  if (rtt_ == nullptr || rtt_->smoothed_rtt <= Duration{0}) return quic::kInfiniteBandwidth;
  return static_cast<uint64_t>(GetCongestionWindow()) * 1'000'000'000 /
         static_cast<uint64_t>(rtt_->smoothed_rtt.count()) * 8;
}

uint64_t BbrSender::PacingRate() const {
  Bandwidth bw = BandwidthEstimate();
  if (bw == quic::kInfiniteBandwidth) return kUnpaced;
  // Bytes per second, a quarter above the estimate: 3,276,800 bit/s becomes 409,600 and then
  // 512,000.
  return bw / 8 * 5 / 4;
}

TimePoint BbrSender::TimeUntilSend(ByteCount in_flight) {
  // Kept because OnCongestionEventEx is given only the in-flight figure from before the event; its
  // mode and recovery steps use this stored one.
  bytes_in_flight_ = in_flight;
  return pacer_.TimeUntilSend(PacingRate());
}

bool BbrSender::CanSend(ByteCount in_flight) {
  bytes_in_flight_ = in_flight;
  return in_flight < GetCongestionWindow();
}

ByteCount BbrSender::GetCongestionWindow() const {
  // cwnd_ itself is left alone during this mode, so leaving it brings the earlier window back at
  // once.
  if (modes_.mode() == Mode::kProbeRtt) return MinCwnd();
  if (!recovery_.InRecovery()) return cwnd_;
  return std::min(cwnd_, recovery_.window());
}

void BbrSender::OnPacketSent(TimePoint sent_time, ByteCount in_flight, PacketNumber pn, ByteCount bytes,
                             bool ack_eliciting) {
  pacer_.SentPacket(sent_time, bytes, PacingRate());
  last_send_packet_ = pn;
  bytes_in_flight_ = in_flight;
  if (in_flight == 0 && sampler_.is_app_limited()) modes_.set_exiting_quiescence();
  // A zero time marks an epoch not yet begun. Without this the first elapsed time would run from
  // the clock's origin and inflate the expected bytes.
  if (aggregation_epoch_start_time_ == TimePoint{}) aggregation_epoch_start_time_ = sent_time;
  sampler_.OnPacketSent(sent_time, pn, bytes, in_flight, ack_eliciting);
}

Duration BbrSender::MinRttOrDefault() const { return min_rtt_ > Duration{0} ? min_rtt_ : kDefaultMinRtt; }

// Bandwidth times minimum RTT, times gain, in bytes. At 3,276,800 bit/s and 50 ms the product is
// 20,480, and a gain of 2 gives 40,960. As the estimate comes from the window itself, that is just
// the window it started from when the smoothed RTT is twice the minimum.
ByteCount BbrSender::TargetCongestionWindow(double gain) const {
  Bandwidth bw = BandwidthEstimate();
  ByteCount cw = 0;
  if (bw != quic::kInfiniteBandwidth) {
    // Nanoseconds times bits per second can exceed 64 bits: 100 ms at 1 Tbit/s is already 10^20.
    __int128 bdp = static_cast<__int128>(MinRttOrDefault().count()) * bw / 8'000'000'000;
    cw = static_cast<ByteCount>(static_cast<double>(bdp) * gain);
  }
  if (cw == 0) cw = static_cast<ByteCount>(static_cast<double>(initial_cwnd_) * gain);
  return std::max(cw, MinCwnd());
}

void BbrSender::OnCongestionEventEx(ByteCount prior_in_flight, TimePoint event_time,
                                    std::span<const AckedPacket> acked, std::span<const LostPacket> lost) {
  // Taken before any ACK is processed; the later differences count only bytes of packets the
  // sampler still tracked.
  ByteCount total_acked_before = sampler_.total_bytes_acked();
  for (const LostPacket& l : lost) sampler_.OnCongestionEvent(l.packet_number);

  bool round_start = false;
  bool min_rtt_expired = false;
  ByteCount excess_acked = 0;
  if (!acked.empty()) {
    PacketNumber last = acked.back().packet_number;
    // A round ends when a packet sent after the round began is acknowledged. If the end is 20 and
    // 35 was sent last, an ACK of 21 starts a new round ending at 35.
    if (current_round_trip_end_ == 0 || last > current_round_trip_end_) {
      ++round_trip_count_;
      current_round_trip_end_ = last_send_packet_;
      round_start = true;
    }
    // Must follow the round count, which stamps the bandwidth samples, and precede the reads of
    // total_bytes_acked below, which it advances.
    min_rtt_expired = UpdateBandwidthAndMinRtt(event_time, acked);

    if (recovery_.OnAckEvent(last, last_send_packet_, round_start, !lost.empty())) {
      current_round_trip_end_ = last_send_packet_;
    }
    excess_acked = UpdateAckAggregationBytes(event_time, sampler_.total_bytes_acked() - total_acked_before);
  }

  auto target = [this](double gain) { return TargetCongestionWindow(gain); };
  auto pick = [this] { return PickCycleOffset(); };
  if (modes_.mode() == Mode::kProbeBandwidth) {
    modes_.UpdateGainCyclePhase(event_time, MinRttOrDefault(), prior_in_flight, bytes_in_flight_, !lost.empty(),
                                /*drain_to_target=*/false, target);
  }
  if (round_start && !modes_.is_at_full_bandwidth()) CheckIfFullBandwidthReached();
  modes_.MaybeExitStartupOrDrain(event_time, bytes_in_flight_, TargetCongestionWindow(1), pick);
  bool in_flight_low = bytes_in_flight_ < MinCwnd() + max_datagram_size_;
  if (modes_.MaybeEnterOrExitProbeRtt(event_time, round_start, min_rtt_expired, in_flight_low,
                                      [this] { sampler_.OnAppLimited(); }, pick)) {
    // Restarts the ten-second life of the minimum RTT from this event.
    min_rtt_timestamp_ = event_time;
  }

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
    // A sender short of data understates the path, so an app-limited sample counts only when it
    // beats the current estimate.
    if (!s.state_at_send.is_app_limited || s.bandwidth > BandwidthEstimate()) {
      max_bandwidth_.Update(s.bandwidth, round_trip_count_);
    }
  }
  if (sample_min_rtt == Duration::max()) return false;
  // An expired minimum is replaced even by a larger sample: 50 ms stamped at 100 s gives way to 60
  // ms at 111 s. The caller passes the result on to the ProbeRtt decision.
  bool expired = min_rtt_ > Duration{0} && now > min_rtt_timestamp_ + kMinRttExpiry;
  if (expired || sample_min_rtt < min_rtt_ || min_rtt_ == Duration{0}) {
    min_rtt_ = sample_min_rtt;
    min_rtt_timestamp_ = now;
  }
  return expired;
}

// Measures how far ACKs run ahead of the best bandwidth. At 8 Mbit/s, 10 ms should deliver 10,000
// bytes; an epoch holding 12,000 that gains 3,000 yields an excess of 5,000. An epoch at or below
// the expected amount restarts with the new bytes and yields 0.
ByteCount BbrSender::UpdateAckAggregationBytes(TimePoint now, ByteCount newly_acked) {
  __int128 expected128 = static_cast<__int128>(max_bandwidth_.GetBest()) *
                         (now - aggregation_epoch_start_time_).count() / 8'000'000'000;
  // The clamp keeps the 128-bit product within ByteCount before the cast.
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

void BbrSender::CheckIfFullBandwidthReached() {
  if (last_sample_is_app_limited_) return;
  modes_.EstimateGrew(BandwidthEstimate());
}

int BbrSender::PickCycleOffset() {
  // Yields 0 to kGainCycleLength - 2, so the last index is never drawn.
  return static_cast<int>((random_() >> 1) % (BbrModeMachine::kGainCycleLength - 1));
}

void BbrSender::CalculateCongestionWindow(ByteCount acked, ByteCount) {
  if (modes_.mode() == Mode::kProbeRtt) return;
  ByteCount target = TargetCongestionWindow(modes_.cwnd_gain());
  // At full bandwidth the window grows by no more than the acked bytes but falls to the target at
  // once: from 40,000 with 2,560 acked, a target of 50,000 gives 42,560 and one of 30,000 gives
  // 30,000. Before that, ACKs only add to it, even above target until initial_cwnd_ bytes have
  // been acknowledged.
  if (modes_.is_at_full_bandwidth()) {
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
  // Rescaling needs the old datagram size, so max_datagram_size_ changes only after both windows
  // are converted. A recovery window of 0 is left as it is.
  cwnd_ = RescaledWindow(cwnd_, max_datagram_size_, size, kMinCwndPackets, kMaxCwndPackets);
  if (recovery_.window() != 0) {
    recovery_.set_window(
        RescaledWindow(recovery_.window(), max_datagram_size_, size, kMinCwndPackets, kMaxCwndPackets));
  }
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace nimbra::congestion
