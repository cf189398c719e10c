// The congestion-control hook of the QUIC transport: what a sender offers and
// what the transport tells it. Senders live in their own packages and are
// installed on a connection at any time; the connection calls them only from
// its own worker, so a sender takes no locks and never reads a clock: every
// time it sees is passed in by the transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <span>

namespace nimbra::quic {

// Monotonic nanoseconds; a default-constructed point (0) means unset. The
// transport passes steady_clock readings; tests pass any numbers they like.
using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

using PacketNumber = int64_t;  // -1 means none
using ByteCount = int64_t;
using Bandwidth = uint64_t;  // bits per second

inline constexpr PacketNumber kInvalidPacketNumber = -1;
inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<Bandwidth>::max();

// RFC 9002's RTT estimator state. The transport owns it and updates it when
// an ACK gives a sample; a sender keeps a pointer and only reads it.
struct RttStats {
  Duration latest_rtt{0};
  Duration smoothed_rtt{0};  // 0 until the first sample
  Duration min_rtt{0};       // 0 until the first sample
  Duration mean_deviation{0};
  Duration max_ack_delay{0};

  bool has_sample() const { return smoothed_rtt > Duration{0}; }
  // Probe time-out without backoff (RFC 9002 6.2.1, 1 ms granularity).
  Duration pto() const {
    constexpr Duration kGranularity = std::chrono::milliseconds(1);
    Duration var = 4 * mean_deviation;
    return smoothed_rtt + (var > kGranularity ? var : kGranularity) + max_ack_delay;
  }
};

struct AckedPacket {
  PacketNumber packet_number;
  ByteCount bytes_acked;
  TimePoint receive_time;  // unset: the transport does not know it
};

struct LostPacket {
  PacketNumber packet_number;
  ByteCount bytes_lost;
};

// The operations in the order a connection uses them. For one ACK frame the
// transport calls MaybeExitSlowStart once (after the RTT sample), then
// OnSpuriousLoss per packet declared lost before that this frame
// acknowledges, then OnCongestionEvent per lost packet, OnPacketAcked per newly acknowledged
// in-flight packet, then OnCongestionEventEx once with both lists when either
// is non-empty. A loss-timer expiry gives OnCongestionEvent per packet and one
// OnCongestionEventEx. New ECN CE marks give OnCongestionEvent(largest acked,
// 0, prior in flight).
class SendAlgorithm {
 public:
  virtual ~SendAlgorithm() = default;

  // Once, at installation, before any other call. The pointee outlives the
  // sender (it belongs to the connection).
  virtual void SetRttStatsProvider(const RttStats* rtt) = 0;

  // When the pacer lets the next packet go; an unset point means now.
  virtual TimePoint TimeUntilSend(ByteCount bytes_in_flight) = 0;
  // Whether a full datagram may go at `now` as far as pacing goes.
  virtual bool HasPacingBudget(TimePoint now) = 0;
  // Whether the window allows more data.
  virtual bool CanSend(ByteCount bytes_in_flight) = 0;
  virtual ByteCount GetCongestionWindow() const = 0;

  // Every packet sent except path probes. `bytes_in_flight` is the count
  // before this packet (0: nothing else is in flight, which starts a new
  // delivery-rate interval).
  virtual void OnPacketSent(TimePoint sent_time, ByteCount bytes_in_flight, PacketNumber packet_number,
                            ByteCount bytes, bool ack_eliciting) = 0;

  virtual void MaybeExitSlowStart() = 0;
  virtual void OnPacketAcked(PacketNumber packet_number, ByteCount acked_bytes, ByteCount prior_in_flight,
                             TimePoint event_time) = 0;
  virtual void OnCongestionEvent(PacketNumber packet_number, ByteCount lost_bytes, ByteCount prior_in_flight) = 0;
  // The aggregated form of the per-packet calls of one ACK frame or loss-timer
  // expiry. Senders that work per packet ignore it.
  virtual void OnCongestionEventEx(ByteCount prior_in_flight, TimePoint event_time, std::span<const AckedPacket> acked,
                                   std::span<const LostPacket> lost) {
    (void)prior_in_flight, (void)event_time, (void)acked, (void)lost;
  }

  // Path MTU changed. A larger size rescales the packet-sized windows; a
  // smaller one (a route change) lowers them to the new floor.
  virtual void SetMaxDatagramSize(ByteCount size) = 0;

  // A packet declared lost was acknowledged after all: it was reordered,
  // and a window cut it caused may be undone.
  virtual void OnSpuriousLoss(PacketNumber packet_number) { (void)packet_number; }

  virtual bool InSlowStart() const { return false; }
  virtual bool InRecovery() const { return false; }
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) { (void)packets_retransmitted; }

  // The sender's estimate; kInfiniteBandwidth when it has none.
  virtual Bandwidth BandwidthEstimate() const = 0;
};

}  // namespace nimbra::quic
