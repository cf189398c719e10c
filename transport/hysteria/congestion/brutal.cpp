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
  quic::Duration rtt{0};
  if (rtt_ != nullptr) rtt = std::max(rtt_->latest_rtt, rtt_->smoothed_rtt);
  if (rtt <= quic::Duration{0}) return kWindowWithoutRtt;
  double seconds = static_cast<double>(rtt.count() / 1'000'000'000) +
                   static_cast<double>(rtt.count() % 1'000'000'000) / 1e9;
  auto window = static_cast<ByteCount>(seconds * static_cast<double>(bps_) * kCwndMultiplier / ack_rate_);
  // On a sub-millisecond path the product is below one datagram: the sender
  // would then wait for the peer's delayed ACK after every packet and run far
  // below its rate. Two datagrams let each ACK come at once.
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
