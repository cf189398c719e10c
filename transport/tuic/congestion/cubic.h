// The loss-based sender: Cubic (RFC 8312, fixed point, with the
// Reno-friendly estimate) or NewReno, leaving slow start early by HyStart's
// delay-increase test, paced by the token bucket. A loss cuts the window no
// further than the delivered rate times the minimum RTT.
#pragma once

#include <cstdint>
#include <memory>

#include "transport/quic/congestion.h"
#include "transport/quic/delivery_floor.h"
#include "transport/quic/loss_undo.h"
#include "transport/tuic/congestion/pacer.h"

namespace nimbra::congestion {

using quic::Bandwidth;
using quic::PacketNumber;
using quic::RttStats;

inline constexpr ByteCount kCubicMaxCwndPackets = 20'000;
inline constexpr ByteCount kCubicMinCwndPackets = 2;
inline constexpr ByteCount kInitialPacerDatagram = 1252;

class HybridSlowStart {
 public:
  void OnPacketSent(PacketNumber pn) { last_sent_packet_number_ = pn; }
  // A round ends once a packet sent after its start is acknowledged.
  void OnPacketAcked(PacketNumber acked) {
    if (end_packet_number_ < acked) started_ = false;
  }
  bool ShouldExitSlowStart(Duration latest_rtt, Duration min_rtt, ByteCount cwnd_packets);
  bool found() const { return hystart_found_; }

 private:
  PacketNumber end_packet_number_ = quic::kInvalidPacketNumber;
  PacketNumber last_sent_packet_number_ = quic::kInvalidPacketNumber;
  bool started_ = false;
  Duration current_min_rtt_{0};
  uint32_t rtt_sample_count_ = 0;
  bool hystart_found_ = false;
};

class Cubic {
 public:
  void Reset();
  void OnApplicationLimited() { epoch_ = TimePoint{}; }
  ByteCount CongestionWindowAfterAck(ByteCount acked, ByteCount cwnd, Duration min_rtt, TimePoint event_time);
  ByteCount CongestionWindowAfterPacketLoss(ByteCount cwnd);
  ByteCount last_max_congestion_window() const { return last_max_congestion_window_; }

 private:
  static constexpr int kNumConnections = 1;
  TimePoint epoch_{};
  ByteCount last_max_congestion_window_ = 0;
  ByteCount acked_bytes_count_ = 0;
  ByteCount estimated_tcp_congestion_window_ = 0;
  ByteCount origin_point_congestion_window_ = 0;
  uint32_t time_to_origin_point_ = 0;
};

class CubicSender final : public quic::SendAlgorithm {
 public:
  // The maximum-window argument is not a limit: the cap is always 20,000
  // datagrams of the current size.
  CubicSender(bool reno, ByteCount max_datagram_size, ByteCount initial_cwnd, ByteCount max_cwnd);

  void SetRttStatsProvider(const RttStats* rtt) override { rtt_ = rtt; }
  TimePoint TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(PacingRate()); }
  bool HasPacingBudget(TimePoint now) override { return pacer_.Budget(now, PacingRate()) >= max_datagram_size_; }
  bool CanSend(ByteCount in_flight) override { return in_flight < cwnd_; }
  ByteCount GetCongestionWindow() const override { return cwnd_; }
  void OnPacketSent(TimePoint sent_time, ByteCount in_flight, PacketNumber pn, ByteCount bytes,
                    bool ack_eliciting) override;
  void MaybeExitSlowStart() override;
  void OnPacketAcked(PacketNumber pn, ByteCount acked, ByteCount prior_in_flight, TimePoint event_time) override;
  void OnCongestionEvent(PacketNumber pn, ByteCount lost, ByteCount prior_in_flight) override;
  void OnSpuriousLoss(PacketNumber pn) override;
  void SetMaxDatagramSize(ByteCount size) override;
  bool InSlowStart() const override { return cwnd_ < slow_start_threshold_; }
  bool InRecovery() const override {
    return largest_acked_packet_number_ != quic::kInvalidPacketNumber &&
           largest_acked_packet_number_ <= largest_sent_at_last_cutback_;
  }
  Bandwidth BandwidthEstimate() const override;

  ByteCount slow_start_threshold() const { return slow_start_threshold_; }
  const Cubic& cubic() const { return cubic_; }
  const Pacer& pacer() const { return pacer_; }
  // 5/4 of the estimate, in bytes per second.
  uint64_t PacingRate() const;

 private:
  void MaybeIncreaseCwnd(ByteCount acked, ByteCount prior_in_flight, TimePoint event_time);
  bool IsCwndLimited(ByteCount in_flight) const;
  ByteCount MaxCwnd() const { return kCubicMaxCwndPackets * max_datagram_size_; }
  ByteCount MinCwnd() const { return kCubicMinCwndPackets * max_datagram_size_; }

  HybridSlowStart hybrid_slow_start_;
  const RttStats* rtt_ = nullptr;
  Cubic cubic_;
  Pacer pacer_;
  bool reno_;
  PacketNumber largest_sent_packet_number_ = quic::kInvalidPacketNumber;
  PacketNumber largest_acked_packet_number_ = quic::kInvalidPacketNumber;
  PacketNumber largest_sent_at_last_cutback_ = quic::kInvalidPacketNumber;
  PacketNumber largest_sent_at_last_trim_ = quic::kInvalidPacketNumber;  // a loss the floor held
  ByteCount cwnd_;
  ByteCount slow_start_threshold_ = (int64_t{1} << 62) - 1;
  uint64_t num_acked_packets_ = 0;
  ByteCount max_datagram_size_;
  // A loss cuts no lower than what the path delivered (see DeliveryFloor).
  quic::DeliveryFloor delivered_;
  // A cut that reordering caused is taken back.
  struct Saved {
    ByteCount cwnd, ssthresh;
    Cubic cubic;
    PacketNumber cutback, trim;
    uint64_t num_acked;
  };
  quic::LossUndo<Saved> undo_;
};

// The window floor a decreased datagram size leaves: the packet-sized
// bounds follow the new size, a window at the old floor moves with it.
ByteCount RescaledWindow(ByteCount cwnd, ByteCount old_size, ByteCount new_size, ByteCount min_packets,
                         ByteCount max_packets);

}  // namespace nimbra::congestion
