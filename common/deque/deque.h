// Deque: a double-ended queue on a power-of-two ring that doubles when full
// and halves when a pop leaves it a quarter full. No lock: the owner locks.
// A default-constructed deque is empty and usable.
#pragma once

#include <bit>
#include <cstddef>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/errors/error.h"

namespace nimbra::deque {

template <class T>
class Deque {
 public:
  Deque() = default;
  // A deque that never shrinks below min_cap slots (rounded up to a power of two).
  explicit Deque(size_t min_cap) : min_cap_(std::bit_ceil(min_cap == 0 ? size_t{1} : min_cap)) {}

  size_t Len() const { return count_; }
  size_t Cap() const { return buf_.size(); }

  void PushBack(T item) {
    GrowIfFull();
    buf_[tail_] = std::move(item);
    tail_ = Next(tail_);
    count_++;
  }

  T PopFront() {
    if (count_ == 0) Fatal("deque: PopFront() called on empty queue");
    T out = std::exchange(buf_[head_], T{});
    head_ = Next(head_);
    count_--;
    ShrinkIfSparse();
    return out;
  }

  T PopBack() {
    if (count_ == 0) Fatal("deque: PopBack() called on empty queue");
    tail_ = Prev(tail_);
    T out = std::exchange(buf_[tail_], T{});
    count_--;
    ShrinkIfSparse();
    return out;
  }

  // Exchanges the items at positions i and j counted from the front.
  void Swap(size_t i, size_t j) {
    CheckIndex(i);
    CheckIndex(j);
    if (i == j) return;
    std::swap(buf_[(head_ + i) & Mask()], buf_[(head_ + j) & Mask()]);
  }

  // Removes every item and keeps the ring.
  void Clear() {
    if (count_ == 0) return;
    for (size_t i = 0, p = head_; i < count_; i++, p = Next(p)) buf_[p] = T{};
    head_ = tail_ = count_ = 0;
  }

 private:
  size_t Mask() const { return buf_.size() - 1; }
  size_t Next(size_t i) const { return (i + 1) & Mask(); }
  size_t Prev(size_t i) const { return (i - 1) & Mask(); }

  void CheckIndex(size_t i) const {
    if (i >= count_) Fatal(fmt::format("deque: index out of range {} with length {}", i, count_));
  }

  void GrowIfFull() {
    if (count_ != buf_.size()) return;
    if (buf_.empty()) {
      if (min_cap_ == 0) min_cap_ = 8;
      buf_.resize(min_cap_);
      return;
    }
    Resize(count_ << 1);
  }

  void ShrinkIfSparse() {
    if (buf_.size() > min_cap_ && (count_ << 2) == buf_.size()) Resize(count_ << 1);
  }

  // Moves the items, in order, to positions 0 onwards of a ring of n slots.
  void Resize(size_t n) {
    std::vector<T> nb(n);
    for (size_t i = 0, p = head_; i < count_; i++, p = Next(p)) nb[i] = std::move(buf_[p]);
    buf_.swap(nb);
    head_ = 0;
    tail_ = count_ & Mask();
  }

  std::vector<T> buf_;
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t count_ = 0;
  size_t min_cap_ = 0;
};

}  // namespace nimbra::deque
