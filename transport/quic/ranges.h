// Small containers of the transport: a set of half-open ranges (packet
// numbers received, stream bytes acknowledged or to resend) and a byte queue
// with cheap removal at the front.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace nimbra::quic {

class RangeSet {
 public:
  // Adds [lo, hi).
  void Add(uint64_t lo, uint64_t hi) {
    if (lo >= hi) return;
    auto it = m_.upper_bound(lo);
    if (it != m_.begin()) {
      auto p = std::prev(it);
      if (p->second >= lo) {
        lo = p->first;
        hi = std::max(hi, p->second);
        it = m_.erase(p);
      }
    }
    while (it != m_.end() && it->first <= hi) {
      hi = std::max(hi, it->second);
      it = m_.erase(it);
    }
    m_.emplace(lo, hi);
  }
  // Removes [lo, hi).
  void Remove(uint64_t lo, uint64_t hi) {
    if (lo >= hi) return;
    auto it = m_.upper_bound(lo);
    if (it != m_.begin()) --it;
    while (it != m_.end() && it->first < hi) {
      uint64_t a = it->first, b = it->second;
      if (b <= lo) {
        ++it;
        continue;
      }
      it = m_.erase(it);
      if (a < lo) m_.emplace(a, lo);
      if (b > hi) {
        m_.emplace(hi, b);
        break;
      }
    }
  }
  bool Contains(uint64_t x) const {
    auto it = m_.upper_bound(x);
    if (it == m_.begin()) return false;
    return std::prev(it)->second > x;
  }
  bool Empty() const { return m_.empty(); }
  size_t Count() const { return m_.size(); }
  void Clear() { m_.clear(); }
  // The lowest range.
  std::pair<uint64_t, uint64_t> Front() const { return *m_.begin(); }
  void PopFront() { m_.erase(m_.begin()); }
  // Drops the lowest ranges until at most n remain.
  void Trim(size_t n) {
    while (m_.size() > n) m_.erase(m_.begin());
  }
  const std::map<uint64_t, uint64_t>& Ranges() const { return m_; }

 private:
  std::map<uint64_t, uint64_t> m_;  // start -> end
};

class ByteQueue {
 public:
  size_t Size() const { return b_.size() - head_; }
  bool Empty() const { return Size() == 0; }
  const uint8_t* Data() const { return b_.data() + head_; }
  void Append(const uint8_t* p, size_t n) {
    if (head_ && head_ == b_.size()) {
      b_.clear();
      head_ = 0;
    }
    b_.insert(b_.end(), p, p + n);
  }
  void Drop(size_t n) {
    head_ += std::min(n, Size());
    if (head_ > 64 * 1024 && head_ * 2 > b_.size()) {
      b_.erase(b_.begin(), b_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void Clear() {
    b_.clear();
    b_.shrink_to_fit();
    head_ = 0;
  }

 private:
  std::vector<uint8_t> b_;
  size_t head_ = 0;
};

}  // namespace nimbra::quic
