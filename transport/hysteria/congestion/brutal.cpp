#include "transport/hysteria/congestion/brutal.h"

#include <algorithm>

#include <fmt/format.h>

namespace nimbra::hysteria {

namespace {

constexpr int64_t kSlots = 5;
constexpr uint64_t kMinSampleCount = 50;
constexpr double kMinAckRate = 0.8;
constexpr double kCwndMultiplier = 1.5;

}  // namespace

BrutalSender::BrutalSender(int64_t bps)
    : bps_(bps), pacer_(kInitialDatagram, 10 * kInitialDatagram, std::chrono::milliseconds(2)) {}

Result<std::unique_ptr<BrutalSender>> NewBrutalSender(int64_t bps) {
  if (bps <= 0) return Fail(Error(ErrBrutalRate, fmt::format("brutal: refusing send rate {} bytes/s", bps)));
  return std::unique_ptr<BrutalSender>(new BrutalSender(bps));
}

ByteCount BrutalSender::GetCongestionWindow() const {
  quic::Duration rtt{0}, ack_delay{0};
  if (rtt_ != nullptr) {
    rtt = std::max(rtt_->latest_rtt, rtt_->smoothed_rtt);
    ack_delay = std::max(rtt_->max_ack_delay, quic::Duration{0});
  }
  if (rtt <= quic::Duration{0}) return kWindowWithoutRtt;
  // The peer may hold an ACK for up to its max_ack_delay, so what is in
  // flight at the set rate spans the RTT plus that delay. On a
  // sub-millisecond path the RTT alone gives about two datagrams: the window,
  // not the pacer, then sets the rate, and a lost tail packet stalls until
  // its probe timeout.
  quic::Duration span = rtt + ack_delay;
  double seconds = static_cast<double>(span.count() / 1'000'000'000) +
                   static_cast<double>(span.count() % 1'000'000'000) / 1e9;
  auto window = static_cast<ByteCount>(seconds * static_cast<double>(bps_) * kCwndMultiplier / ack_rate_);
  return std::max(window, 2 * max_datagram_size_);
}

void BrutalSender::OnCongestionEventEx(ByteCount, TimePoint event_time, std::span<const AckedPacket> acked,
                                       std::span<const LostPacket> lost) {
  int64_t t = event_time.time_since_epoch().count() / 1'000'000'000;
  PacketInfo& slot = slots_[static_cast<size_t>(t % kSlots)];
  if (slot.timestamp == t) {
    slot.ack_count += acked.size();
    slot.loss_count += lost.size();
  } else {
    slot = {t, acked.size(), lost.size()};
  }
  uint64_t acks = 0, losses = 0;
  for (const PacketInfo& s : slots_) {
    if (s.timestamp >= t - kSlots) {
      acks += s.ack_count;
      losses += s.loss_count;
    }
  }
  if (acks + losses < kMinSampleCount) {
    ack_rate_ = 1.0;
    return;
  }
  double rate = static_cast<double>(acks) / static_cast<double>(acks + losses);
  ack_rate_ = std::max(rate, kMinAckRate);
}

}  // namespace nimbra::hysteria
