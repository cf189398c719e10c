/*
 * Runs loss-based congestion control with a Cubic or Reno window, chosen at construction. Sends
 * charge the pacer and note the largest ack-eliciting packet number; acknowledgements feed the
 * delivered-rate estimate and, outside recovery, may grow the window; losses and ECN marks can
 * shrink it. The noted number ties these paths together: a loss at or below the value recorded at
 * the last cut or trim causes no second reduction. Hybrid slow start watches RTT samples and ends
 * slow start by moving the threshold down to the window. A reduction for lost bytes first saves
 * the old state, so that a spurious loss can be undone.
 */
#include "transport/tuic/congestion/cubic.h"

#include <algorithm>
#include <cmath>

namespace nimbra::congestion {

namespace {

constexpr int kCubeScale = 40;
// The Cubic arithmetic uses this fixed size, while CubicSender steps by max_datagram_size_, which
// can change.
constexpr ByteCount kCubicDatagram = 1280;
constexpr int64_t kCubeFactor = (int64_t{1} << kCubeScale) / 410 / kCubicDatagram;  // 2,095,105
// With time in 1/1024 s and a shift by 40 bits, one second from the origin gives 1024^3 x 524,800
// / 2^40, or 512 bytes: 0.4 of a 1,280-byte datagram.
constexpr int64_t kCubeWindowDelta = 410 * kCubicDatagram;                           // 524,800
constexpr float kBeta = 0.7f;
constexpr float kBetaLastMax = 0.85f;
constexpr double kRenoBeta = 0.7;
constexpr ByteCount kLimitedBurstPackets = 3;
constexpr uint32_t kHybridStartMinSamples = 8;
constexpr ByteCount kHybridStartLowWindow = 16;
constexpr int64_t kHybridStartDelayMinUs = 4000;
constexpr int64_t kHybridStartDelayMaxUs = 16000;

static_assert(kCubeFactor == 2'095'105);

}  // namespace

bool HybridSlowStart::ShouldExitSlowStart(Duration latest_rtt, Duration min_rtt, ByteCount cwnd_packets) {
  if (!started_) {
    end_packet_number_ = last_sent_packet_number_;
    current_min_rtt_ = Duration{0};
    rtt_sample_count_ = 0;
    started_ = true;
  }
  if (hystart_found_) return true;
  ++rtt_sample_count_;
  // The first eight samples alone set the round's minimum; queueing that builds up later in the
  // round does not alter it.
  if (rtt_sample_count_ <= kHybridStartMinSamples &&
      (current_min_rtt_ == Duration{0} || current_min_rtt_ > latest_rtt)) {
    current_min_rtt_ = latest_rtt;
  }
  if (rtt_sample_count_ == kHybridStartMinSamples) {
    // An eighth of the minimum RTT, kept within 4 to 16 ms. A 50 ms minimum gives 6,250 us, so the
    // smallest of the eight samples must exceed 56.25 ms to count as a growing queue.
    int64_t threshold_us = (min_rtt.count() / 1000) >> 3;
    threshold_us = std::clamp(threshold_us, kHybridStartDelayMinUs, kHybridStartDelayMaxUs);
    if (current_min_rtt_ > min_rtt + std::chrono::microseconds(threshold_us)) hystart_found_ = true;
  }
  return cwnd_packets >= kHybridStartLowWindow && hystart_found_;
}

void Cubic::Reset() { *this = Cubic{}; }

// The first acknowledgement after a loss opens an epoch and fixes the curve's origin; later ones
// read the curve by elapsed time. The result is the larger of the curve's target and an estimate
// of what Reno-style growth would have reached.
ByteCount Cubic::CongestionWindowAfterAck(ByteCount acked, ByteCount cwnd, Duration min_rtt, TimePoint event_time) {
  acked_bytes_count_ += acked;
  if (epoch_ == TimePoint{}) {
    epoch_ = event_time;
    acked_bytes_count_ = acked;
    estimated_tcp_congestion_window_ = cwnd;
    if (cwnd < last_max_congestion_window_) {
      // Solves the cube for the time needed to climb back to the old maximum. A gap of 51,200
      // bytes gives cbrt(51,200 x 2,095,105) = 4,751 units of 1/1024 s, about 4.6 s.
      time_to_origin_point_ = static_cast<uint32_t>(
          std::cbrt(static_cast<double>((last_max_congestion_window_ - cwnd) * kCubeFactor)));
      origin_point_congestion_window_ = last_max_congestion_window_;
    } else {
      time_to_origin_point_ = 0;
      origin_point_congestion_window_ = cwnd;
    }
  }
  // Adding the minimum RTT aims at the window wanted one round trip from now.
  int64_t elapsed_us = (event_time + min_rtt - epoch_).count() / 1000;
  int64_t t = elapsed_us * 1024 / 1'000'000;
  int64_t offset = std::abs(static_cast<int64_t>(time_to_origin_point_) - t);
  // A long loss-free epoch makes offset^3 overflow 64 bits; the target is
  // capped below anyway, so the delta saturates instead of wrapping.
  __int128 delta128 = (static_cast<__int128>(offset) * offset * offset * kCubeWindowDelta) >> kCubeScale;
  ByteCount delta = static_cast<ByteCount>(std::min<__int128>(delta128, int64_t{1} << 62));
  ByteCount target = t > time_to_origin_point_ ? origin_point_congestion_window_ + delta
                                               : origin_point_congestion_window_ - delta;
  // Limits the curve to one byte of growth per two bytes acknowledged, however far ahead the
  // target lies.
  target = std::min(target, cwnd + acked_bytes_count_ / 2);

  constexpr float n = kNumConnections;
  float beta = (n - 1 + kBeta) / n;
  float alpha = 3 * n * n * (1 - beta) / (1 + beta);
  // Acknowledging a whole window adds about alpha datagrams. Alpha offsets the gentler cut: n = 1
  // would give 3 x 0.3 / 1.7, about 0.53.
  estimated_tcp_congestion_window_ += static_cast<ByteCount>(
      static_cast<float>(acked_bytes_count_) * alpha * static_cast<float>(kCubicDatagram) /
      static_cast<float>(estimated_tcp_congestion_window_));
  acked_bytes_count_ = 0;
  return std::max(target, estimated_tcp_congestion_window_);
}

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount cwnd) {
  constexpr float n = kNumConnections;
  // Losing again well below the previous maximum suggests that less capacity is available, so the
  // remembered maximum drops below the current window and the curve flattens earlier.
  if (cwnd + kCubicDatagram < last_max_congestion_window_) {
    last_max_congestion_window_ = static_cast<ByteCount>(static_cast<float>(cwnd) * (n - 1 + kBetaLastMax) / n);
  } else {
    last_max_congestion_window_ = cwnd;
  }
  // Makes the next acknowledgement start a new epoch from the reduced window.
  epoch_ = TimePoint{};
  return static_cast<ByteCount>(static_cast<float>(cwnd) * (n - 1 + kBeta) / n);
}

ByteCount RescaledWindow(ByteCount cwnd, ByteCount old_size, ByteCount new_size, ByteCount min_packets,
                         ByteCount max_packets) {
  // A window at the floor follows the floor: 4 x 1,280 becomes 4,800 for 1,200-byte datagrams,
  // where the clamp alone would leave 5,120.
  if (cwnd == min_packets * old_size) return min_packets * new_size;
  return std::clamp(cwnd, min_packets * new_size, max_packets * new_size);
}

CubicSender::CubicSender(bool reno, ByteCount max_datagram_size, ByteCount initial_cwnd, ByteCount)
    // The pacer measures its budget in the sender's datagrams from the
    // start: with a smaller size of its own it would report "send now"
    // while HasPacingBudget says no, and the connection would stall.
    : pacer_(max_datagram_size, 10 * kInitialPacerDatagram, std::chrono::milliseconds(2)),
      reno_(reno),
      cwnd_(initial_cwnd),
      max_datagram_size_(max_datagram_size) {}

Bandwidth CubicSender::BandwidthEstimate() const {
  if (rtt_ == nullptr || rtt_->smoothed_rtt <= Duration{0}) return quic::kInfiniteBandwidth;
  uint64_t srtt = static_cast<uint64_t>(rtt_->smoothed_rtt.count());
  // 40,960 bytes over 100 ms give 3,276,800 bits per second.
  return static_cast<uint64_t>(cwnd_) * 1'000'000'000 / srtt * 8;
}

uint64_t CubicSender::PacingRate() const {
  Bandwidth bw = BandwidthEstimate();
  if (bw == quic::kInfiniteBandwidth) return kUnpaced;
  // Converts bits to bytes and adds a quarter, so that pacing does not hold the sender below its
  // window: 3,276,800 bits become 512,000 bytes per second.
  return bw / 8 * 5 / 4;
}

void CubicSender::OnPacketSent(TimePoint sent_time, ByteCount, PacketNumber pn, ByteCount bytes, bool ack_eliciting) {
  pacer_.SentPacket(sent_time, bytes, PacingRate());
  if (!ack_eliciting) return;
  largest_sent_packet_number_ = pn;
  hybrid_slow_start_.OnPacketSent(pn);
}

void CubicSender::MaybeExitSlowStart() {
  if (!InSlowStart() || rtt_ == nullptr) return;
  if (hybrid_slow_start_.ShouldExitSlowStart(rtt_->latest_rtt, rtt_->min_rtt, cwnd_ / max_datagram_size_)) {
    slow_start_threshold_ = cwnd_;
  }
}

void CubicSender::OnPacketAcked(PacketNumber pn, ByteCount acked, ByteCount prior_in_flight, TimePoint event_time) {
  largest_acked_packet_number_ = std::max(largest_acked_packet_number_, pn);
  // Comes before the recovery check so that the rate estimate also sees what is delivered during
  // recovery.
  delivered_.OnAcked(event_time, acked, rtt_ != nullptr ? rtt_->smoothed_rtt : Duration{0});
  if (InRecovery()) return;
  MaybeIncreaseCwnd(acked, prior_in_flight, event_time);
  if (InSlowStart()) hybrid_slow_start_.OnPacketAcked(pn);
}

// With a 40,960-byte window and 1,280-byte datagrams, 37,120 bytes in flight count as limited; in
// slow start anything above 20,480 does.
bool CubicSender::IsCwndLimited(ByteCount in_flight) const {
  if (in_flight >= cwnd_) return true;
  ByteCount available = cwnd_ - in_flight;
  bool slow_start_limited = InSlowStart() && in_flight > cwnd_ / 2;
  return slow_start_limited || available <= kLimitedBurstPackets * max_datagram_size_;
}

void CubicSender::MaybeIncreaseCwnd(ByteCount acked, ByteCount prior_in_flight, TimePoint event_time) {
  // A window that was not filled proves nothing about a larger one, so it stays as it is.
  if (!IsCwndLimited(prior_in_flight)) {
    cubic_.OnApplicationLimited();
    return;
  }
  if (cwnd_ >= MaxCwnd()) return;
  if (InSlowStart()) {
    cwnd_ += max_datagram_size_;
    return;
  }
  if (reno_) {
    ++num_acked_packets_;
    // Reno adds one datagram per window of acknowledgements: 32 of them at 40,960 bytes and
    // 1,280-byte datagrams.
    if (num_acked_packets_ >= static_cast<uint64_t>(cwnd_ / max_datagram_size_)) {
      cwnd_ += max_datagram_size_;
      num_acked_packets_ = 0;
    }
    return;
  }
  Duration min_rtt = rtt_ != nullptr ? rtt_->min_rtt : Duration{0};
  cwnd_ = std::min(MaxCwnd(), cubic_.CongestionWindowAfterAck(acked, cwnd_, min_rtt, event_time));
}

void CubicSender::OnCongestionEvent(PacketNumber pn, ByteCount lost, ByteCount) {
  // One cut per window: losses of packets sent before the last cut are
  // part of the same event.
  if (pn <= largest_sent_at_last_cutback_ || pn <= largest_sent_at_last_trim_) {
    if (lost > 0) undo_.Charged();
    return;
  }
  // Must be taken before anything below changes, since OnSpuriousLoss puts these values back.
  Saved before{cwnd_, slow_start_threshold_, cubic_, largest_sent_at_last_cutback_, largest_sent_at_last_trim_,
               num_acked_packets_};
  if (lost > 0)
    undo_.Cut(std::max(largest_sent_at_last_cutback_, largest_sent_at_last_trim_) + 1, before);
  else
    undo_.Final();
  auto beta = static_cast<ByteCount>(static_cast<double>(cwnd_) * kRenoBeta);
  // A loss the delivered rate says was no congestion trims the window to
  // that rate and leaves the growth where it was (the curve's epoch, the
  // count toward the next datagram). An ECN mark (no bytes lost) is a
  // queue's own signal: it always cuts.
  ByteCount held = lost > 0 ? delivered_.After(cwnd_, beta, rtt_ != nullptr ? rtt_->min_rtt : Duration{0}) : beta;
  if (held > beta) {
    // Not a recovery period either: acknowledgements keep growing it.
    largest_sent_at_last_trim_ = largest_sent_packet_number_;
    cwnd_ = std::max(held, MinCwnd());
    slow_start_threshold_ = cwnd_;
    return;
  }
  largest_sent_at_last_cutback_ = largest_sent_packet_number_;
  // The Cubic call also moves the remembered maximum and closes the epoch, so it belongs on this
  // path and not on the trim above.
  cwnd_ = std::max(reno_ ? beta : cubic_.CongestionWindowAfterPacketLoss(cwnd_), MinCwnd());
  slow_start_threshold_ = cwnd_;
  num_acked_packets_ = 0;
}

void CubicSender::OnSpuriousLoss(PacketNumber pn) {
  auto s = undo_.Spurious(pn);
  if (!s) return;
  // Growth since the cut is kept if it already passed the saved window; the other fields return to
  // their saved values, including the marks that decide which losses may cut again.
  cwnd_ = std::max(cwnd_, s->cwnd);
  slow_start_threshold_ = s->ssthresh;
  cubic_ = s->cubic;
  largest_sent_at_last_cutback_ = s->cutback;
  largest_sent_at_last_trim_ = s->trim;
  num_acked_packets_ = s->num_acked;
}

void CubicSender::SetMaxDatagramSize(ByteCount size) {
  if (size <= 0 || size == max_datagram_size_) return;
  // Needs the old size to recognise a window at the floor, so it runs before the size is replaced.
  cwnd_ = RescaledWindow(cwnd_, max_datagram_size_, size, kCubicMinCwndPackets, kCubicMaxCwndPackets);
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace nimbra::congestion
