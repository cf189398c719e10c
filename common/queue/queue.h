// Queue: a list under a read-write lock, appended at one end and taken
// from the other. Any thread may call any operation; an empty queue gives
// empty values. A default-constructed queue is usable.
#pragma once

#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace nimbra::queue {

template <class T>
class Queue {
 public:
  Queue() = default;
  // The hint is the expected number of items; the list grows as needed.
  explicit Queue(size_t /*hint*/) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends the items in the order given.
  template <class... Items>
  void Put(Items&&... items) {
    if constexpr (sizeof...(Items) > 0) {
      std::unique_lock lk(mu_);
      (items_.push_back(std::forward<Items>(items)), ...);
    }
  }

  // Removes and returns the oldest item; T{} when empty.
  T Pop() {
    std::unique_lock lk(mu_);
    if (items_.empty()) return T{};
    T out = std::move(items_.front());
    items_.pop_front();
    return out;
  }

  // The newest item, left in place; T{} when empty.
  T Last() const {
    std::shared_lock lk(mu_);
    if (items_.empty()) return T{};
    return items_.back();
  }

  // All items, oldest first, in a list owned by the caller.
  std::vector<T> Copy() const {
    std::shared_lock lk(mu_);
    return std::vector<T>(items_.begin(), items_.end());
  }

  size_t Len() const {
    std::shared_lock lk(mu_);
    return items_.size();
  }

 private:
  std::deque<T> items_;
  mutable std::shared_mutex mu_;
};

}  // namespace nimbra::queue
