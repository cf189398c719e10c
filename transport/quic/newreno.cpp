/*
 * Decides how many bytes may be in flight and when the next datagram may go. Acknowledgements grow
 * cwnd_, and losses or ECN marks shrink it at most once per round, told apart by packet number
 * against recovery_end_ and trim_end_. Both marks are taken from largest_sent_, so OnPacketSent
 * has to report sends before their acknowledgements or losses arrive. The pacer shares cwnd_ and
 * the smoothed RTT, and a cut therefore slows it too.
 */
#include "transport/quic/newreno.h"

#include <algorithm>

#include "transport/quic/delivery_floor.h"
#include "transport/quic/loss_undo.h"

namespace nimbra::quic {

namespace {

class NewReno final : public SendAlgorithm {
 public:
  explicit NewReno(ByteCount mds) : mds_(mds), cwnd_(InitialWindow(mds)) {}

  void SetRttStatsProvider(const RttStats* rtt) override { rtt_ = rtt; }

  TimePoint TimeUntilSend(ByteCount) override {
    // budget_ is only brought up to date in OnPacketSent, so the wait counts from last_sent_, not
    // from now. A zero TimePoint means send at once.
    if (budget_ >= mds_ || last_sent_ == TimePoint{}) return TimePoint{};
    Duration wait = Interval(mds_ - budget_);
    return last_sent_ + std::max<Duration>(wait, std::chrono::milliseconds(1));
  }
  bool HasPacingBudget(TimePoint now) override { return Budget(now) >= mds_; }
  bool CanSend(ByteCount in_flight) override { return in_flight < cwnd_; }
  ByteCount GetCongestionWindow() const override { return cwnd_; }

  void OnPacketSent(TimePoint t, ByteCount, PacketNumber pn, ByteCount bytes, bool ack_eliciting) override {
    budget_ = std::max<ByteCount>(Budget(t) - bytes, 0);
    last_sent_ = t;
    if (ack_eliciting) largest_sent_ = pn;
  }

  void MaybeExitSlowStart() override {}

  void OnPacketAcked(PacketNumber pn, ByteCount acked, ByteCount, TimePoint now) override {
    // Runs before the recovery check, so the delivered rate also counts packets that may not grow
    // the window.
    delivered_.OnAcked(now, acked, rtt_ ? rtt_->smoothed_rtt : Duration{0});
    if (pn <= recovery_end_) return;  // packets of the round that was cut
    if (cwnd_ < ssthresh_) {
      cwnd_ += acked;
    } else {
      // One datagram of growth per window acknowledged: with cwnd_ 12000 and mds_ 1200, ten full
      // packets bring it to 13200. The remainder carries over.
      acked_in_ca_ += acked;
      if (acked_in_ca_ >= cwnd_) {
        acked_in_ca_ -= cwnd_;
        cwnd_ += mds_;
      }
    }
    cwnd_ = std::min(cwnd_, kMaxWindowPackets * mds_);
  }

  void OnCongestionEvent(PacketNumber pn, ByteCount lost, ByteCount) override {
    // One cut per round trip, and one trim.
    if (pn <= recovery_end_ || pn <= trim_end_) {
      if (lost > 0) undo_.Charged();
      return;
    }
    // Taken before anything changes, so that OnSpuriousLoss can restore the marks along with the
    // window.
    Saved before{cwnd_, ssthresh_, acked_in_ca_, recovery_end_, trim_end_};
    if (lost > 0)
      undo_.Cut(std::max(recovery_end_, trim_end_) + 1, before);
    else
      undo_.Final();
    // An ECN mark (no bytes lost) is a queue's own signal: it always halves.
    ByteCount half = cwnd_ / 2;
    ByteCount after = lost > 0 ? delivered_.After(cwnd_, half, rtt_ ? rtt_->min_rtt : Duration{0}) : half;
    if (after > half) {
      // The delivered rate says this was no congestion: the window comes
      // down to that rate, with no recovery period (acknowledgements keep
      // growing it, or a loss in every round would hold it for good).
      trim_end_ = largest_sent_;
      // Setting both to the same value also ends slow start, since InSlowStart needs cwnd_ below
      // ssthresh_. recovery_end_ stays untouched, which is what lets acknowledgements keep growing
      // the window.
      ssthresh_ = cwnd_ = std::max(after, 2 * mds_);
      acked_in_ca_ = std::min(acked_in_ca_, cwnd_ - 1);
      return;
    }
    recovery_end_ = largest_sent_;
    ssthresh_ = std::max(half, 2 * mds_);
    cwnd_ = ssthresh_;
    acked_in_ca_ = 0;
  }

  void OnSpuriousLoss(PacketNumber pn) override {
    auto s = undo_.Spurious(pn);
    if (!s) return;
    // The window may have grown past the saved one since the cut, so it never shrinks here. If
    // ssthresh_ returns to its initial maximum, slow start resumes.
    cwnd_ = std::max(cwnd_, s->cwnd);
    ssthresh_ = s->ssthresh;
    acked_in_ca_ = s->acked_in_ca;
    recovery_end_ = s->recovery_end;
    trim_end_ = s->trim_end;
  }

  void SetMaxDatagramSize(ByteCount size) override {
    if (size <= 0) return;
    mds_ = size;
    cwnd_ = std::max(cwnd_, 2 * mds_);
  }

  bool InSlowStart() const override { return cwnd_ < ssthresh_; }
  // Until something is sent and cut, both numbers are kInvalidPacketNumber and compare equal; the
  // second test rules that out.
  bool InRecovery() const override { return largest_sent_ <= recovery_end_ && recovery_end_ >= 0; }

  Bandwidth BandwidthEstimate() const override {
    if (!rtt_ || !rtt_->has_sample()) return kInfiniteBandwidth;
    auto ns = std::max<int64_t>(rtt_->smoothed_rtt.count(), 1);
    return static_cast<Bandwidth>(cwnd_) * 8 * 1'000'000'000 / static_cast<Bandwidth>(ns);
  }

 private:
  static constexpr ByteCount kMaxWindowPackets = 20'000;
  // Datagrams of 1200 bytes give 12000, 1500 give 14720, and 9000 give 18000.
  static ByteCount InitialWindow(ByteCount mds) { return std::min(10 * mds, std::max<ByteCount>(14720, 2 * mds)); }

  // Time to earn n bytes at 5/4 of cwnd per smoothed RTT.
  Duration Interval(ByteCount n) const {
    if (!rtt_ || !rtt_->has_sample() || cwnd_ <= 0) return Duration{0};
    // With an RTT of 50 ms and cwnd_ 12000, 1200 bytes take 4 ms.
    return Duration(rtt_->smoothed_rtt.count() * n * 4 / (5 * cwnd_));
  }
  ByteCount Budget(TimePoint now) const {
    ByteCount burst = 10 * mds_;
    if (last_sent_ == TimePoint{} || !rtt_ || !rtt_->has_sample()) return burst;
    auto elapsed = (now - last_sent_).count();
    auto srtt = std::max<int64_t>(rtt_->smoothed_rtt.count(), 1);
    // Computed in double because the product can overflow 64 bits after a long idle time; the
    // burst cap then limits the result to ten datagrams.
    ByteCount earned = static_cast<ByteCount>(static_cast<double>(elapsed) * 5 * static_cast<double>(cwnd_) / (4.0 * static_cast<double>(srtt)));
    return std::min(budget_ + earned, burst);
  }

  const RttStats* rtt_ = nullptr;
  ByteCount mds_;
  ByteCount cwnd_;
  ByteCount ssthresh_ = std::numeric_limits<ByteCount>::max();
  ByteCount acked_in_ca_ = 0;
  PacketNumber largest_sent_ = kInvalidPacketNumber;
  PacketNumber recovery_end_ = kInvalidPacketNumber;
  PacketNumber trim_end_ = kInvalidPacketNumber;  // the last loss the delivered rate held
  ByteCount budget_ = 0;
  TimePoint last_sent_{};
  DeliveryFloor delivered_;
  struct Saved {
    ByteCount cwnd, ssthresh, acked_in_ca;
    PacketNumber recovery_end, trim_end;
  };
  LossUndo<Saved> undo_;
};

}  // namespace

std::unique_ptr<SendAlgorithm> NewDefaultSender(ByteCount max_datagram_size) {
  return std::make_unique<NewReno>(max_datagram_size);
}

}  // namespace nimbra::quic
