// DATAGRAM frames waiting to be sent or read, bounded in bytes.
#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <utility>

namespace nimbra::quic {

// A sender that cuts one packet into many datagrams queues a few hundred at
// once; a bound in bytes keeps room for them, where a bound in entries would
// cut such a burst while small datagrams still pin little memory.
inline constexpr size_t kDatagramQueueBytes = 256 * 1024;

template <class T>
class DatagramQueue {
 public:
  // What an entry costs beside its bytes, so that a flood of one-byte
  // datagrams is bounded too.
  static constexpr size_t kEntryCost = 64;

  explicit DatagramQueue(size_t limit = kDatagramQueueBytes) : limit_(limit) {}

  bool empty() const { return q_.empty(); }
  size_t size() const { return q_.size(); }
  size_t bytes() const { return bytes_; }
  T& front() { return q_.front(); }
  void pop_front() {
    bytes_ -= Cost(q_.front());
    q_.pop_front();
  }
  void clear() {
    q_.clear();
    bytes_ = 0;
  }

  // The datagrams of one group go in together or not at all: the receiver of
  // a packet cut into pieces can use none of them unless all arrive.
  bool PushGroup(std::span<T> group) {
    size_t cost = 0;
    for (const T& d : group) cost += Cost(d);
    if (cost > limit_ - bytes_) return false;
    for (T& d : group) q_.push_back(std::move(d));
    bytes_ += cost;
    return true;
  }

  // A datagram from the network replaces the oldest ones when full: the
  // newest are the ones a reader still wants.
  void PushDroppingOldest(T d) {
    size_t cost = Cost(d);
    if (cost > limit_) return;
    while (!q_.empty() && cost > limit_ - bytes_) pop_front();
    q_.push_back(std::move(d));
    bytes_ += cost;
  }

 private:
  static size_t Cost(const T& d) {
    if constexpr (requires { d.Len(); })
      return d.Len() + kEntryCost;
    else
      return d.size() + kEntryCost;
  }

  std::deque<T> q_;
  size_t limit_;
  size_t bytes_ = 0;
};

}  // namespace nimbra::quic
