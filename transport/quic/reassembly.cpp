#include "transport/quic/reassembly.h"

#include <algorithm>
#include <cstring>

namespace nimbra::quic {

Reassembly::Reassembly(size_t max_ranges, std::shared_ptr<RangeBudget> budget)
    : max_ranges_(max_ranges), budget_(std::move(budget)) {}

Reassembly::~Reassembly() { Clear(); }

void Reassembly::Share(std::shared_ptr<RangeBudget> budget) {
  Clear();
  budget_ = std::move(budget);
}

void Reassembly::Clear() {
  if (budget_) budget_->used -= ranges_.size();
  ranges_.clear();
  ranges_.shrink_to_fit();
  bytes_ = 0;
}

size_t Reassembly::Footprint() const {
  size_t n = ranges_.capacity() * sizeof(Range);
  for (const Range& r : ranges_) n += r.buf.capacity();
  return n;
}

void Reassembly::Range::Prepend(ByteView d) {
  if (d.empty()) return;
  if (head >= d.size()) {
    head -= d.size();
    std::memcpy(buf.data() + head, d.data(), d.size());
    return;
  }
  // Room in front grows with the run, so a run built backwards one small
  // piece at a time is copied a bounded number of times per byte.
  size_t room = Size() / 2;
  std::vector<uint8_t> grown(room + d.size() + Size());
  std::memcpy(grown.data() + room, d.data(), d.size());
  if (Size()) std::memcpy(grown.data() + room + d.size(), buf.data() + head, Size());
  buf = std::move(grown);
  head = room;
}

void Reassembly::Erase(size_t first, size_t count) {
  for (size_t i = first; i < first + count; ++i) bytes_ -= ranges_[i].Size();
  if (budget_) budget_->used -= count;
  ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(first),
                ranges_.begin() + static_cast<std::ptrdiff_t>(first + count));
}

Reassembly::Put Reassembly::Insert(uint64_t floor, uint64_t off, ByteView data) {
  uint64_t hi = off + data.size();
  if (hi <= floor || data.empty()) return Put::kStored;
  if (off < floor) {
    data = data.subspan(static_cast<size_t>(floor - off));
    off = floor;
  }
  uint64_t lo = off;
  // Ranges that overlap or touch [lo, hi]: [i, j).
  auto first = std::lower_bound(ranges_.begin(), ranges_.end(), lo,
                                [](const Range& r, uint64_t v) { return r.off + r.Size() < v; });
  size_t i = static_cast<size_t>(first - ranges_.begin());
  size_t j = i;
  while (j < ranges_.size() && ranges_[j].off <= hi) ++j;
  if (i == j) {
    if (ranges_.size() >= max_ranges_ || (budget_ && budget_->used >= budget_->limit)) return Put::kTooMany;
    Range r;
    r.off = lo;
    r.buf.assign(data.begin(), data.end());
    ranges_.insert(ranges_.begin() + static_cast<std::ptrdiff_t>(i), std::move(r));
    bytes_ += data.size();
    if (budget_) budget_->used++;
    return Put::kStored;
  }
  // Everything joins the largest of the runs touched, so each byte moves
  // only when it joins a larger run.
  size_t base = i;
  for (size_t k = i + 1; k < j; ++k)
    if (ranges_[k].Size() > ranges_[base].Size()) base = k;
  uint64_t new_lo = std::min(lo, ranges_[i].off);
  uint64_t new_hi = std::max(hi, ranges_[j - 1].off + ranges_[j - 1].Size());
  // Bytes of [a, b): the piece's first, then the runs' over them (what is
  // held stays). The piece covers every gap between the runs it touches.
  auto gather = [&](uint64_t a, uint64_t b, size_t from, size_t to) {
    std::vector<uint8_t> out(static_cast<size_t>(b - a));
    uint64_t pa = std::max(a, lo), pb = std::min(b, hi);
    if (pa < pb) std::memcpy(out.data() + (pa - a), data.data() + (pa - lo), static_cast<size_t>(pb - pa));
    for (size_t k = from; k < to; ++k) {
      const Range& r = ranges_[k];
      uint64_t ra = std::max(a, r.off), rb = std::min(b, r.off + r.Size());
      if (ra < rb) std::memcpy(out.data() + (ra - a), r.buf.data() + r.head + (ra - r.off), static_cast<size_t>(rb - ra));
    }
    return out;
  };
  Range& b = ranges_[base];
  uint64_t b_end = b.off + b.Size();
  std::vector<uint8_t> front = new_lo < b.off ? gather(new_lo, b.off, i, base) : std::vector<uint8_t>{};
  std::vector<uint8_t> back = b_end < new_hi ? gather(b_end, new_hi, base + 1, j) : std::vector<uint8_t>{};
  size_t was = b.Size();
  b.Prepend(front);
  b.Append(back);
  b.off = new_lo;
  size_t joined = b.Size();
  // The joined run stays; the others are in it now.
  Erase(base + 1, j - base - 1);
  Erase(i, base - i);
  bytes_ += joined - was;
  return Put::kStored;
}

}  // namespace nimbra::quic
