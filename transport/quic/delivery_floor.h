// How far a loss-based sender cuts its window. Halving (or 0.7 of) the
// window on every loss presumes that loss means a full queue; on a path
// that drops at random (radio, long distance) that presumption holds the
// window at a few packets whatever the capacity. The cut therefore stops at
// what the path delivered over the last smoothed RTT, scaled to the minimum
// RTT: behind a full queue the delivered rate is the bottleneck's and the
// RTT has grown, so the floor is the path's own BDP and the queue drains;
// behind a policer the delivered rate is the policed one; with random loss
// and no queue it is what the window sent less what was lost, and the
// window stays. The floor never raises a window, and a cut with no
// acknowledgement since the previous one (a stale rate) goes the whole way.
#pragma once

#include <algorithm>
#include <array>

#include "transport/quic/congestion.h"

namespace nimbra::quic {

class DeliveryFloor {
 public:
  // Every newly acknowledged in-flight packet; `srtt` is the smoothed RTT.
  void OnAcked(TimePoint now, ByteCount bytes, Duration srtt) {
    delivered_ += bytes;
    last_ack_ = now;
    srtt_ = srtt;
    // Checkpoints a quarter RTT apart cover the last two RTTs.
    const Mark& newest = marks_[(head_ + kMarks - 1) % kMarks];
    if (newest.time == TimePoint{} || now - newest.time >= srtt / 4) {
      marks_[head_] = {now, delivered_};
      head_ = (head_ + 1) % kMarks;
    }
  }

  // The window the rate delivered over (about) the last smoothed RTT
  // sustains over min_rtt, bytes; 0 without a span of half an RTT.
  ByteCount Floor(Duration min_rtt) const {
    if (min_rtt <= Duration{0} || srtt_ <= Duration{0} || last_ack_ == TimePoint{}) return 0;
    // The newest checkpoint at least one RTT old, else the oldest there is.
    const Mark* from = nullptr;
    for (size_t i = 1; i <= kMarks; ++i) {
      const Mark& m = marks_[(head_ + kMarks - i) % kMarks];
      if (m.time == TimePoint{}) break;
      from = &m;
      if (last_ack_ - m.time >= srtt_) break;
    }
    if (from == nullptr || last_ack_ - from->time < srtt_ / 2) return 0;
    auto span = static_cast<__int128>((last_ack_ - from->time).count());
    return static_cast<ByteCount>(static_cast<__int128>(delivered_ - from->delivered) * min_rtt.count() / span);
  }

  // The window after a loss that would cut `cwnd` to `cut`.
  ByteCount After(ByteCount cwnd, ByteCount cut, Duration min_rtt) {
    ByteCount floor = last_ack_ != last_cut_ ? Floor(min_rtt) : 0;
    last_cut_ = last_ack_;
    return std::max(cut, std::min(cwnd, floor));
  }

 private:
  static constexpr size_t kMarks = 8;
  struct Mark {
    TimePoint time{};
    ByteCount delivered = 0;
  };
  std::array<Mark, kMarks> marks_{};
  size_t head_ = 0;  // where the next checkpoint goes
  ByteCount delivered_ = 0;
  TimePoint last_ack_{};
  TimePoint last_cut_{};
  Duration srtt_{0};
};

}  // namespace nimbra::quic
