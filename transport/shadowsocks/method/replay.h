// The servers' salt filter: two generations of keyed 64-bit salt hashes. A
// generation closes when it holds `per_generation` entries or is older than
// `max_age`; the one before it is then dropped, so memory stays bounded
// (two generations at most) and a salt is remembered for at least max_age
// unless a flood of new salts pushes it out sooner. Thread-safe; the lock
// is held for one lookup and never across a suspension.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_set>

namespace nimbra::ssmethod {

class ReplayFilter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReplayFilter(size_t per_generation = size_t(1) << 17, Clock::duration max_age = std::chrono::seconds(60),
                        std::function<Clock::time_point()> now = nullptr);
  // True when the salt is new (it is recorded); false for a repeat.
  bool Check(std::span<const std::byte> salt);
  size_t Size() const;

 private:
  uint64_t Hash(std::span<const std::byte> salt) const;

  mutable std::mutex mu_;
  std::unordered_set<uint64_t> cur_, prev_;
  Clock::time_point started_;
  size_t per_generation_;
  Clock::duration max_age_;
  std::function<Clock::time_point()> now_;
  uint64_t seed_[2];
};

}  // namespace nimbra::ssmethod
