// The servers' salt filter: keyed 64-bit hashes of the salts seen, in two
// generations. A generation closes when it holds `per_generation` salts and
// the one before it is dropped, so the latest per_generation to twice that
// many salts are remembered however old they are; memory stays bounded
// (open addressing, 8 bytes a slot, at most half full). `max_age` closes a
// generation by age too: only a method whose requests carry a timestamp
// (and so are refused once old) may use it, to give memory back sooner.
// Thread-safe; the lock is held for one lookup and never across a suspension.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace nimbra::ssmethod {

class ReplayFilter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kPerGeneration = size_t(1) << 19;
  static constexpr Clock::duration kNoAge = Clock::duration::max();

  explicit ReplayFilter(size_t per_generation = kPerGeneration, Clock::duration max_age = kNoAge,
                        std::function<Clock::time_point()> now = nullptr);
  // True when the salt is new (it is recorded); false for a repeat.
  bool Check(std::span<const std::byte> salt);
  size_t Size() const;

 private:
  // A set of nonzero 64-bit values, open addressing with linear probing.
  class Set {
   public:
    bool Contains(uint64_t v) const;
    void Insert(uint64_t v);  // v not yet present
    size_t Size() const { return size_; }

   private:
    std::vector<uint64_t> slots_;
    size_t size_ = 0;
  };

  uint64_t Hash(std::span<const std::byte> salt) const;

  mutable std::mutex mu_;
  Set cur_, prev_;
  Clock::time_point started_;
  size_t per_generation_;
  Clock::duration max_age_;
  std::function<Clock::time_point()> now_;
  uint64_t seed_[2];
};

}  // namespace nimbra::ssmethod
