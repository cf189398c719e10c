// The misses of a whole rule list, kept per decision instead of per rule.
//
// A decision walks the list from the top and every rule it passes without a
// match misses at the moment of that decision. Writing a count and a clock
// reading into each of them costs as much as the rules are many, so the
// ledger records only the runs of positions a decision passed ("positions
// a..b missed at t") and derives a rule's count and last moment when asked:
//
//   count(i) = the runs that cover i: a run [a, b) adds one at b and takes
//              one away at a, so count(i) is the sum over the ends above i;
//   moment(i) = the latest moment of a run that covers i: runs from the top
//              ([0, b), nearly all of them) keep the latest moment per end,
//              read as the maximum over the ends above i; runs from lower
//              down (after a rule that matched but was passed over, or
//              around a disabled rule) raise the moments of their range.
//
// Both sums and maxima go through blocks of positions, so a run costs four
// atomic writes and a read O(block + positions / block). Disabled positions
// are kept here too, so that runs leave them out: a disabled rule neither
// hits nor misses. Lock-free; every operation may run on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace nimbra::rules::wrapper {

class Ledger {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit Ledger(size_t positions);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  size_t Size() const { return n_; }
  // The rules at positions [a, b) missed at t; disabled positions excepted.
  void Missed(size_t a, size_t b, TimePoint t);
  uint64_t MissCount(size_t i) const;
  // The epoch when position i never missed.
  TimePoint MissAt(size_t i) const;

  void SetDisabled(size_t i, bool disabled);
  bool IsDisabled(size_t i) const {
    return (disabled_[i / 64].load(std::memory_order_relaxed) >> (i % 64)) & 1;
  }

  // The counts and moments of every position in one pass, for readers of the
  // whole list.
  struct Totals {
    std::vector<uint64_t> counts;
    std::vector<int64_t> moments;  // nanoseconds since the epoch
  };
  Totals ReadAll() const;

  // One per position, naming its ledger: a wrapper holds its binding as a
  // pointer to its slot that shares the ledger's ownership, so binding a
  // list allocates nothing per rule.
  struct Slot {
    Ledger* ledger;
  };
  const Slot* SlotAt(size_t i) const { return &slots_[i]; }
  size_t PositionOf(const Slot* s) const { return size_t(s - slots_.get()); }

 private:
  static constexpr size_t kBlock = 256;
  void Record(size_t a, size_t b, int64_t t);
  static void RaiseTo(std::atomic<int64_t>& a, int64_t t);

  size_t n_;
  size_t blocks_;
  // Indexed by the end of a run, 0..n.
  std::unique_ptr<std::atomic<uint64_t>[]> ends_;
  std::unique_ptr<std::atomic<uint64_t>[]> ends_block_;
  std::unique_ptr<std::atomic<int64_t>[]> top_at_;
  std::unique_ptr<std::atomic<int64_t>[]> top_at_block_;
  // Moments of runs that start below the top, per position and per whole block.
  std::unique_ptr<std::atomic<int64_t>[]> range_at_;
  std::unique_ptr<std::atomic<int64_t>[]> range_at_block_;
  std::unique_ptr<std::atomic<uint64_t>[]> disabled_;
  std::atomic<size_t> disabled_count_{0};
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace nimbra::rules::wrapper
