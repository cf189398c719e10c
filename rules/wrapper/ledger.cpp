/*
 * Keeps miss statistics for a list of positions by writing at the edges of each run and adding up
 * on read. Missed cuts a run around disabled positions and hands each piece to Record, which
 * updates the per-position and per-block arrays together. MissCount, MissAt and ReadAll rebuild
 * the figures from those arrays. The atomics are relaxed, so a reader may see a run that is only
 * partly recorded.
 */
#include "rules/wrapper/ledger.h"

#include <algorithm>

namespace nimbra::rules::wrapper {
namespace {

template <class T>
std::unique_ptr<std::atomic<T>[]> Zeroed(size_t n) {
  auto p = std::make_unique<std::atomic<T>[]>(n);
  for (size_t i = 0; i < n; ++i) p[i].store(0, std::memory_order_relaxed);
  return p;
}

int64_t Nanos(Ledger::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Ends run from 0 to n, hence positions + 1 entries, and blocks_ must be set before the arrays
// sized by it. With 1000 positions, 1001 / 256 + 1 gives 4 blocks, and end 1000 falls in block 3.
Ledger::Ledger(size_t positions)
    : n_(positions),
      blocks_((positions + 1) / kBlock + 1),
      ends_(Zeroed<uint64_t>(positions + 1)),
      ends_block_(Zeroed<uint64_t>(blocks_)),
      top_at_(Zeroed<int64_t>(positions + 1)),
      top_at_block_(Zeroed<int64_t>(blocks_)),
      range_at_(Zeroed<int64_t>(positions + 1)),
      range_at_block_(Zeroed<int64_t>(blocks_)),
      disabled_(Zeroed<uint64_t>(positions / 64 + 1)),
      slots_(std::make_unique<Slot[]>(positions)) {
  for (size_t i = 0; i < positions; ++i) slots_[i].ledger = this;
}

// A failed exchange reloads cur, so the loop ends once this thread or another has stored a moment
// at least as late; an older t never lowers the value.
void Ledger::RaiseTo(std::atomic<int64_t>& a, int64_t t) {
  int64_t cur = a.load(std::memory_order_relaxed);
  while (cur < t && !a.compare_exchange_weak(cur, t, std::memory_order_relaxed)) {
  }
}

void Ledger::Record(size_t a, size_t b, int64_t t) {
  ends_[b].fetch_add(1, std::memory_order_relaxed);
  ends_block_[b / kBlock].fetch_add(1, std::memory_order_relaxed);
  if (a == 0) {
    RaiseTo(top_at_[b], t);
    RaiseTo(top_at_block_[b / kBlock], t);
    return;
  }
  // Unsigned wrap-around: the sum over the ends above i counts this run
  // exactly for a <= i < b.
  ends_[a].fetch_sub(1, std::memory_order_relaxed);
  ends_block_[a / kBlock].fetch_sub(1, std::memory_order_relaxed);
  // For a run [200, 600), positions 200..255 are raised singly, block 1 (256..511) once as a
  // whole, and 512..599 singly.
  size_t i = a;
  while (i < b && i % kBlock) RaiseTo(range_at_[i++], t);
  while (i + kBlock <= b) {
    RaiseTo(range_at_block_[i / kBlock], t);
    i += kBlock;
  }
  while (i < b) RaiseTo(range_at_[i++], t);
}

void Ledger::Missed(size_t a, size_t b, TimePoint t) {
  b = std::min(b, n_);
  if (a >= b) return;
  int64_t ns = Nanos(t);
  if (disabled_count_.load(std::memory_order_relaxed) == 0) {
    Record(a, b, ns);
    return;
  }
  size_t from = a;
  for (size_t i = a; i < b;) {
    // The shift drops the bits below i, so the lowest set bit gives the distance to the next
    // disabled position.
    uint64_t word = disabled_[i / 64].load(std::memory_order_relaxed) >> (i % 64);
    if (!word) {
      i = (i / 64 + 1) * 64;
      continue;
    }
    i += size_t(__builtin_ctzll(word));
    if (i >= b) break;
    if (from < i) Record(from, i, ns);
    // With position 4 disabled, a run [0, 10) is recorded as [0, 4) and [5, 10).
    from = ++i;
  }
  if (from < b) Record(from, b, ns);
}

uint64_t Ledger::MissCount(size_t i) const {
  uint64_t sum = 0;
  // With 1000 positions and i = 300, ends 301..511 are added singly, then blocks 2 and 3 whole.
  size_t m = i + 1;
  for (; m <= n_ && m % kBlock; ++m) sum += ends_[m].load(std::memory_order_relaxed);
  for (size_t blk = m / kBlock; m <= n_ && blk < blocks_; ++blk) sum += ends_block_[blk].load(std::memory_order_relaxed);
  return sum;
}

Ledger::TimePoint Ledger::MissAt(size_t i) const {
  int64_t at = std::max(range_at_[i].load(std::memory_order_relaxed),
                        range_at_block_[i / kBlock].load(std::memory_order_relaxed));
  size_t m = i + 1;
  for (; m <= n_ && m % kBlock; ++m) at = std::max(at, top_at_[m].load(std::memory_order_relaxed));
  for (size_t blk = m / kBlock; m <= n_ && blk < blocks_; ++blk)
    at = std::max(at, top_at_block_[blk].load(std::memory_order_relaxed));
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(at)));
}

void Ledger::SetDisabled(size_t i, bool disabled) {
  uint64_t bit = uint64_t(1) << (i % 64);
  uint64_t before = disabled ? disabled_[i / 64].fetch_or(bit, std::memory_order_relaxed)
                             : disabled_[i / 64].fetch_and(~bit, std::memory_order_relaxed);
  bool was = before & bit;
  // Only a real flip may change the counter; it then matches the number of set bits, and zero lets
  // Missed skip the scan.
  if (was == disabled) return;
  if (disabled) {
    disabled_count_.fetch_add(1, std::memory_order_relaxed);
  } else {
    disabled_count_.fetch_sub(1, std::memory_order_relaxed);
  }
}

Ledger::Totals Ledger::ReadAll() const {
  Totals t;
  t.counts.resize(n_);
  t.moments.resize(n_);
  uint64_t sum = 0;
  int64_t top = 0;
  // Going down from the last position lets sum and top carry over, so each position costs one
  // step.
  for (size_t i = n_; i-- > 0;) {
    sum += ends_[i + 1].load(std::memory_order_relaxed);
    top = std::max(top, top_at_[i + 1].load(std::memory_order_relaxed));
    t.counts[i] = sum;
    t.moments[i] = std::max({top, range_at_[i].load(std::memory_order_relaxed),
                             range_at_block_[i / kBlock].load(std::memory_order_relaxed)});
  }
  return t;
}

}  // namespace nimbra::rules::wrapper
