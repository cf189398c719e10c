// Token-bucket pacer shared by the senders: a budget that refills at the
// sender's pacing rate, capped at a burst of a few milliseconds (never less
// than ten datagrams). The sender passes its rate on every call, so the
// pacer holds no callback and the rate is always the current one.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "transport/quic/congestion.h"

namespace nimbra::congestion {

using quic::ByteCount;
using quic::Duration;
using quic::TimePoint;

// A pacing rate in bytes per second; kUnpaced lets everything the window
// allows go at once (a sender without an RTT estimate yet).
inline constexpr uint64_t kUnpaced = std::numeric_limits<uint64_t>::max();

class Pacer {
 public:
  // burst: how long a full budget lasts at the pacing rate.
  Pacer(ByteCount datagram_size, ByteCount initial_budget, Duration burst)
      : budget_at_last_sent_(initial_budget), max_datagram_size_(datagram_size), burst_(burst) {}

  ByteCount MaxBurstSize(uint64_t rate) const {
    ByteCount floor = 10 * max_datagram_size_;
    if (rate == kUnpaced) return floor;
    __int128 b = static_cast<__int128>(rate) * burst_.count() / 1'000'000'000;
    return b > floor ? static_cast<ByteCount>(std::min<__int128>(b, kMaxBudget)) : floor;
  }

  ByteCount Budget(TimePoint now, uint64_t rate) const {
    ByteCount burst = MaxBurstSize(rate);
    if (last_sent_time_ == TimePoint{} || rate == kUnpaced) return burst;
    // A long idle period at a high rate would overflow 64 bits; the
    // budget is full then.
    __int128 refill = static_cast<__int128>(rate) * (now - last_sent_time_).count() / 1'000'000'000;
    __int128 budget = refill + budget_at_last_sent_;
    if (budget > kMaxBudget) return burst;
    return static_cast<ByteCount>(std::min<__int128>(budget, burst));
  }

  void SentPacket(TimePoint sent_time, ByteCount size, uint64_t rate) {
    ByteCount budget = Budget(sent_time, rate);
    budget_at_last_sent_ = budget < size ? 0 : budget - size;
    last_sent_time_ = sent_time;
  }

  // Unset: send now.
  TimePoint TimeUntilSend(uint64_t rate) const {
    if (budget_at_last_sent_ >= max_datagram_size_) return TimePoint{};
    constexpr Duration kMinDelay = std::chrono::milliseconds(1);
    double ns = rate == kUnpaced || rate == 0
                    ? (rate == 0 ? 1e18 : 0.0)
                    : std::ceil(static_cast<double>(max_datagram_size_ - budget_at_last_sent_) * 1e9 /
                                static_cast<double>(rate));
    Duration delay{static_cast<int64_t>(std::min(ns, 1e18))};
    return last_sent_time_ + std::max(kMinDelay, delay);
  }

  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }
  ByteCount max_datagram_size() const { return max_datagram_size_; }
  ByteCount budget_at_last_sent() const { return budget_at_last_sent_; }

 private:
  static constexpr __int128 kMaxBudget = std::numeric_limits<int64_t>::max();
  ByteCount budget_at_last_sent_;
  ByteCount max_datagram_size_;
  TimePoint last_sent_time_{};
  Duration burst_;
};

}  // namespace nimbra::congestion
