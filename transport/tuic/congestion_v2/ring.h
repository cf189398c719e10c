// Ring buffer and packet-number-indexed queue under the delivery-rate
// samplers: per-packet state in send order, constant time to add, look up
// and drop, no allocation once the ring has grown to the flight size.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/errors/error.h"

namespace nimbra::congestion {

template <typename T>
class RingBuffer {
 public:
  explicit RingBuffer(size_t initial = 256) : ring_(initial) {}

  size_t Len() const { return len_; }
  bool Empty() const { return len_ == 0; }
  void Clear() { head_ = len_ = 0; }
  void PushBack(T v) {
    if (len_ == ring_.size()) Grow();
    ring_[(head_ + len_) % ring_.size()] = std::move(v);
    ++len_;
  }
  T& Front() { return At(0); }
  T& Back() { return At(len_ - 1); }
  T& At(size_t i) {
    if (i >= len_) Fatal("ring buffer: offset beyond length");
    return ring_[(head_ + i) % ring_.size()];
  }
  const T& At(size_t i) const { return const_cast<RingBuffer*>(this)->At(i); }
  void PopFront() {
    if (len_ == 0) Fatal("ring buffer: pop from empty ring");
    head_ = (head_ + 1) % ring_.size();
    --len_;
  }

 private:
  // Doubles, copying in order so that the head lands at slot 0.
  void Grow() {
    std::vector<T> bigger(ring_.size() * 2);
    for (size_t i = 0; i < len_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> ring_;
  size_t head_ = 0;
  size_t len_ = 0;
};

// Entry i belongs to packet number first + i; numbers skipped when
// emplacing leave absent slots.
template <typename T>
class PacketNumberIndexedQueue {
 public:
  bool Emplace(int64_t pn, T entry) {
    if (pn < 0) return false;
    if (entries_.Empty()) {
      entries_.PushBack({true, std::move(entry)});
      first_ = pn;
      present_ = 1;
      return true;
    }
    int64_t last = first_ + static_cast<int64_t>(entries_.Len()) - 1;
    if (pn <= last) return false;
    for (int64_t skipped = last + 1; skipped < pn; ++skipped) entries_.PushBack({false, T{}});
    entries_.PushBack({true, std::move(entry)});
    ++present_;
    return true;
  }

  T* Get(int64_t pn) {
    if (pn < 0 || entries_.Empty() || pn < first_) return nullptr;
    auto off = static_cast<size_t>(pn - first_);
    if (off >= entries_.Len()) return nullptr;
    Slot& s = entries_.At(off);
    return s.present ? &s.entry : nullptr;
  }

  // Marks one entry absent; leading absent slots go at once so the ring
  // spans only what is still in flight.
  bool Remove(int64_t pn) {
    T* e = Get(pn);
    if (e == nullptr) return false;
    entries_.At(static_cast<size_t>(pn - first_)).present = false;
    --present_;
    PopAbsent();
    return true;
  }

  void RemoveUpTo(int64_t pn) {
    while (!entries_.Empty() && first_ != -1 && first_ < pn) {
      if (entries_.Front().present) --present_;
      entries_.PopFront();
      ++first_;
    }
    PopAbsent();
  }

  size_t NumberOfPresentEntries() const { return present_; }
  size_t Len() const { return entries_.Len(); }
  int64_t FirstPacket() const { return first_; }

 private:
  struct Slot {
    bool present = false;
    T entry{};
  };
  void PopAbsent() {
    while (!entries_.Empty() && !entries_.Front().present) {
      entries_.PopFront();
      ++first_;
    }
    if (entries_.Empty()) first_ = -1;
  }

  RingBuffer<Slot> entries_;
  size_t present_ = 0;
  int64_t first_ = -1;
};

}  // namespace nimbra::congestion
