#include "transport/quic/recovery.h"

namespace nimbra::quic::detail {

void Recovery::Enlarge(int space, uint64_t pn, size_t add) {
  auto& sent = spaces_[space].sent;
  auto it = sent.find(pn);
  if (it == sent.end()) return;
  it->second.size += static_cast<uint32_t>(add);
  if (!it->second.in_flight) {
    // Padding makes an acknowledgement-only packet count in flight.
    it->second.in_flight = true;
    in_flight_ += it->second.size;
  } else {
    in_flight_ += static_cast<ByteCount>(add);
  }
}

void Recovery::UpdateRtt(Duration latest, Duration ack_delay, bool confirmed) {
  rtt_.latest_rtt = latest;
  if (!rtt_.has_sample()) {
    rtt_.min_rtt = latest;
    rtt_.smoothed_rtt = std::max<Duration>(latest, Duration{1});
    rtt_.mean_deviation = latest / 2;
    return;
  }
  rtt_.min_rtt = std::min(rtt_.min_rtt, latest);
  if (confirmed) ack_delay = std::min(ack_delay, rtt_.max_ack_delay);
  Duration adjusted = latest >= rtt_.min_rtt + ack_delay ? latest - ack_delay : latest;
  // rttvar from the old smoothed value first (RFC 6298's order, as RFC 9002's
  // pseudocode has it).
  Duration diff = rtt_.smoothed_rtt > adjusted ? rtt_.smoothed_rtt - adjusted : adjusted - rtt_.smoothed_rtt;
  rtt_.mean_deviation = (3 * rtt_.mean_deviation + diff) / 4;
  rtt_.smoothed_rtt = std::max<Duration>((7 * rtt_.smoothed_rtt + adjusted) / 8, Duration{1});
}

Duration Recovery::Pto(int space) const {
  Duration srtt = rtt_.has_sample() ? rtt_.smoothed_rtt : kInitialRtt;
  Duration var = rtt_.has_sample() ? rtt_.mean_deviation : kInitialRtt / 2;
  Duration pto = srtt + std::max<Duration>(4 * var, kGranularity);
  // Only the application space waits for the peer's delayed ACKs.
  if (space == 2) pto += rtt_.max_ack_delay;
  return pto;
}

void Recovery::Discard(int space) {
  Forget(space, [](uint64_t, SentPacket&) {});
  spaces_[space].loss_time = {};
  spaces_[space].declared_n = 0;
  pto_count_ = 0;
}

void Recovery::Release() {
  for (Space& s : spaces_) {
    s.sent.clear();
    s.loss_time = {};
  }
  in_flight_ = 0;
  decltype(spare_frames_)().swap(spare_frames_);
  decltype(acked_scratch_)().swap(acked_scratch_);
  decltype(lost_scratch_)().swap(lost_scratch_);
}

std::vector<Retx> Recovery::TakeFrames() {
  if (spare_frames_.empty()) return {};
  std::vector<Retx> v = std::move(spare_frames_.back());
  spare_frames_.pop_back();
  return v;
}

void Recovery::RecycleFrames(std::vector<Retx>&& v) {
  // A few dozen lists cover a window's worth of acknowledgements per ACK.
  if (v.capacity() == 0 || spare_frames_.size() >= 64) return;
  v.clear();
  spare_frames_.push_back(std::move(v));
}

}  // namespace nimbra::quic::detail
