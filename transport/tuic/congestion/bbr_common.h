// What both BBR generations share: delivery rates from byte counts and
// packet conservation in loss recovery.
#pragma once

#include <algorithm>

#include "transport/quic/congestion.h"

namespace nimbra::congestion {

using quic::Bandwidth;
using quic::ByteCount;
using quic::Duration;
using quic::PacketNumber;

// bytes x 10^9 / ns x 8 bits per second, saturating; infinite over no time.
inline Bandwidth BandwidthFromDelta(ByteCount bytes, Duration over) {
  if (over <= Duration{0}) return quic::kInfiniteBandwidth;
  __int128 r = static_cast<__int128>(bytes) * 1'000'000'000 / over.count() * 8;
  return r >= static_cast<__int128>(quic::kInfiniteBandwidth) ? quic::kInfiniteBandwidth : static_cast<Bandwidth>(r);
}

// Loss recovery: a loss enters conservation, the next round start moves to
// growth, and a loss-free event acknowledging a packet sent after the last
// loss ends it.
class RecoveryState {
 public:
  enum State { kNotInRecovery, kConservation, kGrowth };

  // Returns true when this event entered recovery (the caller starts a new
  // round at the last sent packet then).
  bool OnAckEvent(PacketNumber largest_acked, PacketNumber last_sent, bool round_start, bool has_losses) {
    if (has_losses) end_recovery_at_ = last_sent;
    switch (state_) {
      case kNotInRecovery:
        if (has_losses) {
          state_ = kConservation;
          window_ = 0;
          return true;
        }
        break;
      case kConservation:
        if (round_start) state_ = kGrowth;
        [[fallthrough]];
      case kGrowth:
        if (!has_losses && largest_acked > end_recovery_at_) state_ = kNotInRecovery;
        break;
    }
    return false;
  }

  void UpdateWindow(ByteCount in_flight, ByteCount acked, ByteCount lost, ByteCount datagram, ByteCount floor) {
    if (state_ == kNotInRecovery) return;
    if (window_ == 0) {
      window_ = std::max(in_flight + acked, floor);
      return;
    }
    window_ = window_ >= lost ? window_ - lost : datagram;
    if (state_ == kGrowth) window_ += acked;
    window_ = std::max({window_, in_flight + acked, floor});
  }

  State state() const { return state_; }
  bool InRecovery() const { return state_ != kNotInRecovery; }
  ByteCount window() const { return window_; }
  void set_window(ByteCount w) { window_ = w; }

 private:
  State state_ = kNotInRecovery;
  PacketNumber end_recovery_at_ = quic::kInvalidPacketNumber;
  ByteCount window_ = 0;
};

}  // namespace nimbra::congestion
