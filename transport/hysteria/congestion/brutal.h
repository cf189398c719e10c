// The fixed-rate sender of Hysteria: it neither probes nor backs off. The
// window holds the target rate for one RTT plus the peer's max_ack_delay
// with 50 % headroom, and measured
// loss over the last five seconds raises the effective rate (by at most
// 1 / 0.8) so that the delivered rate stays at the target.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/errors/error.h"
#include "transport/quic/congestion.h"
#include "transport/tuic/congestion/pacer.h"

namespace nimbra::hysteria {

using quic::AckedPacket;
using quic::Bandwidth;
using quic::ByteCount;
using quic::LostPacket;
using quic::PacketNumber;
using quic::RttStats;
using quic::TimePoint;

inline const ErrorKind ErrBrutalRate{"brutal: the send rate must be positive"};

class BrutalSender;
// bps: bytes per second. A rate of 0 or less (a server hello may carry one)
// would give a sender that never sends; it is refused.
Result<std::unique_ptr<BrutalSender>> NewBrutalSender(int64_t bps);

class BrutalSender final : public quic::SendAlgorithm {
 public:
  static constexpr ByteCount kInitialDatagram = 1252;
  static constexpr ByteCount kWindowWithoutRtt = 10240;

  void SetRttStatsProvider(const RttStats* rtt) override { rtt_ = rtt; }
  TimePoint TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(PacingRate()); }
  bool HasPacingBudget(TimePoint now) override { return pacer_.Budget(now, PacingRate()) >= max_datagram_size_; }
  bool CanSend(ByteCount in_flight) override { return in_flight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() const override;
  void OnPacketSent(TimePoint sent_time, ByteCount, PacketNumber, ByteCount bytes, bool) override {
    pacer_.SentPacket(sent_time, bytes, PacingRate());
  }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, TimePoint) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount prior_in_flight, TimePoint event_time, std::span<const AckedPacket> acked,
                           std::span<const LostPacket> lost) override;
  void SetMaxDatagramSize(ByteCount size) override {
    max_datagram_size_ = size;
    pacer_.SetMaxDatagramSize(size);
  }
  Bandwidth BandwidthEstimate() const override { return PacingRate() * 8; }

  // bps / ack rate, bytes per second.
  uint64_t PacingRate() const { return static_cast<uint64_t>(static_cast<double>(bps_) / ack_rate_); }
  double ack_rate() const { return ack_rate_; }
  const congestion::Pacer& pacer() const { return pacer_; }

 private:
  friend Result<std::unique_ptr<BrutalSender>> NewBrutalSender(int64_t bps);
  explicit BrutalSender(int64_t bps);

  struct PacketInfo {
    int64_t timestamp = 0;
    uint64_t ack_count = 0;
    uint64_t loss_count = 0;
  };

  const RttStats* rtt_ = nullptr;
  int64_t bps_;
  ByteCount max_datagram_size_ = kInitialDatagram;
  congestion::Pacer pacer_;
  std::array<PacketInfo, 5> slots_{};
  double ack_rate_ = 1.0;
};


}  // namespace nimbra::hysteria
