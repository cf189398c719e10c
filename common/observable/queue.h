// A bounded multi-producer queue that a reader drains after it was closed
// (Asio's channels drop buffered items on close). Usable from any thread;
// readers are woken on their own executors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/asio/asio.h"

namespace nimbra::observable {

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity) {}

  // False when full or closed; never waits.
  bool TryPush(T v) {
    std::vector<std::shared_ptr<asio::steady_timer>> w;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(v));
      w.swap(waiters_);
    }
    Wake(w);
    return true;
  }

  // Idempotent; queued items stay readable.
  void Close() {
    std::vector<std::shared_ptr<asio::steady_timer>> w;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      w.swap(waiters_);
    }
    Wake(w);
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // The next item; nullopt once the queue is closed and empty, or when the
  // awaiting operation is cancelled.
  Task<std::optional<T>> Receive() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      {
        std::lock_guard lock(mu_);
        if (auto v = PopLocked()) co_return v;
        if (closed_) co_return std::nullopt;
        waiters_.push_back(timer);
      }
      co_await timer->async_wait(use_nothrow);
      {
        std::lock_guard lock(mu_);
        std::erase(waiters_, timer);
      }
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    }
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }
  static void Wake(std::vector<std::shared_ptr<asio::steady_timer>>& w) {
    for (auto& t : w) asio::post(t->get_executor(), [t] { t->cancel(); });
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace nimbra::observable
