// A small pool of idle items (connections) for reuse, with an age limit and
// an eviction callback. Never blocks: a full queue evicts, an empty one makes
// a new item. (Namespace connpool: common/pool owns nimbra::pool.)
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/asio/asio.h"
#include "common/errors/error.h"
#include "common/task/context.h"

namespace nimbra::connpool {

template <typename T>
class Pool;

template <typename T>
using Option = std::function<void(Pool<T>&)>;

template <typename T>
class Pool {
 public:
  using Factory = std::function<Task<Result<T>>(task::Context)>;
  using Clock = std::chrono::steady_clock;

  explicit Pool(Factory factory, std::vector<Option<T>> opts = {}) : factory_(std::move(factory)) {
    for (const auto& o : opts) o(*this);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Items still queued are handed to the evict function.
  ~Pool() {
    while (auto e = Take()) {
      if (evict_) evict_(std::move(e->elm));
    }
  }

  void Put(T item) {
    {
      std::lock_guard lock(mu_);
      if (ch_.size() < capacity_) {
        ch_.push_back(Entry{std::move(item), now_()});
        return;
      }
    }
    if (evict_) evict_(std::move(item));
  }

  Task<Result<T>> GetContext(task::Context ctx) {
    auto now = now_();
    for (;;) {
      auto e = Take();
      if (!e) co_return co_await factory_(ctx);
      auto age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - e->time).count();
      if (max_age_ms_ != 0 && age_ms > max_age_ms_) {
        if (evict_) evict_(std::move(e->elm));
        continue;
      }
      co_return std::move(e->elm);
    }
  }
  Task<Result<T>> Get() { return GetContext(task::Context::Background()); }

  // For the options, and for tests that age items on a clock of their own.
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
  void SetEvict(std::function<void(T)> fn) { evict_ = std::move(fn); }
  void SetMaxAge(int64_t ms) { max_age_ms_ = ms; }
  void SetSize(size_t n) {
    std::lock_guard lock(mu_);
    capacity_ = n;
    ch_.clear();
  }
  // Puts an item as if it had been put back at `when`.
  void PutAt(T item, Clock::time_point when) {
    std::lock_guard lock(mu_);
    ch_.push_back(Entry{std::move(item), when});
  }

 private:
  struct Entry {
    T elm;
    Clock::time_point time;
  };
  std::optional<Entry> Take() {
    std::lock_guard lock(mu_);
    if (ch_.empty()) return std::nullopt;
    Entry e = std::move(ch_.front());
    ch_.pop_front();
    return e;
  }

  Factory factory_;
  std::function<void(T)> evict_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  int64_t max_age_ms_ = 0;
  std::mutex mu_;
  std::deque<Entry> ch_;  // guarded by mu_
  size_t capacity_ = 10;
};

template <typename T>
Option<T> WithEvict(std::function<void(T)> fn) {
  return [fn = std::move(fn)](Pool<T>& p) { p.SetEvict(fn); };
}
template <typename T>
Option<T> WithAge(int64_t ms) {
  return [ms](Pool<T>& p) { p.SetMaxAge(ms); };
}
template <typename T>
Option<T> WithSize(size_t n) {
  return [n](Pool<T>& p) { p.SetSize(n); };
}

template <typename T>
std::unique_ptr<Pool<T>> New(typename Pool<T>::Factory factory, std::vector<Option<T>> opts = {}) {
  return std::make_unique<Pool<T>>(std::move(factory), std::move(opts));
}

}  // namespace nimbra::connpool
