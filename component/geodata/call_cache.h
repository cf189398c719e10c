// Per-key call coalescing that keeps successes: concurrent callers of one key
// wait for the single running call and share its result; a success stays
// until Forget/Reset, a failure is never kept (shared or not), so a later
// call tries again.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/errors/error.h"

namespace nimbra::geodata {

template <typename V>
class CallCache {
 public:
  // *shared is set when the result came from another caller's run.
  Result<V> Do(const std::string& key, const std::function<Result<V>()>& fn, bool* shared = nullptr) {
    std::unique_lock lk(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> c = it->second;
      ++c->waiting;
      cv_.wait(lk, [&] { return c->result.has_value(); });
      --c->waiting;
      if (shared) *shared = true;
      return *c->result;
    }
    auto c = std::make_shared<Call>();
    calls_.emplace(key, c);
    lk.unlock();
    Result<V> r = fn();
    lk.lock();
    c->result = r;
    if (!r) {
      auto it = calls_.find(key);
      if (it != calls_.end() && it->second == c) calls_.erase(it);
    }
    cv_.notify_all();
    if (shared) *shared = false;
    return r;
  }

  void Forget(const std::string& key) {
    std::lock_guard lk(mu_);
    calls_.erase(key);
  }

  // Callers waiting on the running call of key.
  int Waiting(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->waiting;
  }

  // Drops every record; callers waiting on a running call still get its result.
  void Reset() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

 private:
  struct Call {
    std::optional<Result<V>> result;
    int waiting = 0;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace nimbra::geodata
