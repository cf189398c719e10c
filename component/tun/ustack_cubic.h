// The user-space stack's congestion control.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>

#include "component/tun/ustack_seq.h"

namespace nimbra::tun::ustack {

// Cubic congestion control (RFC 9438) with HyStart++'s delay-based exit
// from slow start (RFC 9406). Windows are counted in segments of mss bytes.
class Cubic {
 public:
  void Init(uint32_t mss) {
    mss_ = mss;
    w_ = 10;
  }
  uint32_t Window() const { return static_cast<uint32_t>(std::min(w_ * mss_, double{1u << 30})); }
  // A smaller segment on a narrower path: the window keeps its bytes (the
  // path's capacity did not change), counted in more, smaller segments.
  void SetMss(uint32_t mss) {
    const double r = static_cast<double>(mss_) / mss;
    w_ *= r;
    w_max_ *= r;
    w_est_ *= r;
    if (ssthresh_ < 1e11) ssthresh_ *= r;
    mss_ = mss;
  }
  bool SlowStart() const { return w_ < ssthresh_; }

  // Bytes newly delivered by an ACK outside recovery.
  void OnAck(uint32_t bytes, Clock::time_point now, Clock::duration srtt) {
    const double segs = static_cast<double>(bytes) / mss_;
    if (SlowStart()) {
      w_ += segs;
      return;
    }
    if (!epoch_) {
      epoch_ = now;
      w_max_ = std::max(w_max_, w_);
      k_ = std::cbrt(std::max(0.0, w_max_ - w_) / kC);
      w_est_ = w_;
    }
    const double t = std::chrono::duration<double>(now - *epoch_ + srtt).count();
    double target = kC * (t - k_) * (t - k_) * (t - k_) + w_max_;
    target = std::clamp(target, w_, 1.5 * w_);
    w_est_ += kAlpha * segs / w_;
    double next = w_ + (target - w_) / w_ * segs;
    w_ = std::max(next, std::min(w_est_, 1.5 * w_));
  }
  // A loss found by the ACKs: once per window of data.
  void OnCongestion(Clock::time_point now) {
    w_max_ = w_ < w_max_ ? w_ * (1 + kBeta) / 2 : w_;  // fast convergence
    w_ = std::max(w_ * kBeta, 2.0);
    ssthresh_ = w_;
    epoch_ = now;
    k_ = std::cbrt(std::max(0.0, w_max_ - w_) / kC);
    w_est_ = w_;
  }
  void OnTimeout() {
    w_max_ = w_;
    ssthresh_ = std::max(w_ * kBeta, 2.0);
    w_ = 1;
    epoch_.reset();
  }

  // HyStart++: a round is one window of data; within slow start, a round
  // whose smallest RTT grew by more than eta over the last ends it.
  void OnRttSample(Clock::duration rtt, uint32_t ack, uint32_t snd_nxt) {
    if (!SlowStart()) return;
    if (round_started_ && SeqLE(round_end_, ack)) {
      last_round_min_ = round_min_;
      round_min_ = Clock::duration::max();
      samples_ = 0;
      round_started_ = false;
    }
    if (!round_started_) {
      round_started_ = true;
      round_end_ = snd_nxt;
    }
    round_min_ = std::min(round_min_, rtt);
    if (++samples_ < 8 || w_ < 16 || last_round_min_ == Clock::duration::max()) return;
    const auto eta = std::clamp<Clock::duration>(last_round_min_ / 8, 4ms, 16ms);
    if (round_min_ >= last_round_min_ + eta) ssthresh_ = w_;
  }

 private:
  static constexpr double kC = 0.4, kBeta = 0.7, kAlpha = 3 * (1 - kBeta) / (1 + kBeta);
  uint32_t mss_ = 1460;
  double w_ = 10, ssthresh_ = 1e12, w_max_ = 0, k_ = 0, w_est_ = 0;
  std::optional<Clock::time_point> epoch_;
  bool round_started_ = false;
  uint32_t round_end_ = 0;
  uint32_t samples_ = 0;
  Clock::duration round_min_ = Clock::duration::max(), last_round_min_ = Clock::duration::max();
};

}  // namespace nimbra::tun::ustack
