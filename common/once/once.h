// A run-once guard that can be re-armed and asked whether it has run, and
// wrappers that make a function run at most once with every later call
// seeing the outcome of the first.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace nimbra::once {

class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  // Runs f unless a run has already ended (normally or by throwing).
  // Concurrent callers wait for a run in progress.
  template <class F>
  void Do(F&& f) {
    if (done_.load(std::memory_order_acquire) == 0) Slow(f);
  }

 private:
  template <class F>
  void Slow(F& f) {
    std::lock_guard lk(mu_);
    if (done_.load(std::memory_order_relaxed) != 0) return;
    struct MarkDone {
      std::atomic<uint32_t>& done;
      ~MarkDone() { done.store(1, std::memory_order_release); }
    } mark{done_};
    f();
  }

  friend void Reset(Once& o);
  friend bool Done(const Once& o);

  std::atomic<uint32_t> done_{0};
  std::mutex mu_;
};

// Re-arms the guard: its next Do runs again. Waits for a run in progress.
inline void Reset(Once& o) {
  std::lock_guard lk(o.mu_);
  o.done_.store(0, std::memory_order_release);
}

inline bool Done(const Once& o) { return o.done_.load(std::memory_order_acquire) == 1; }

// g() runs f at most once. When f throws, that call rethrows it and every
// later call rethrows the same exception without running f again.
template <class F>
auto OnceFunc(F f) {
  struct State {
    Once once;
    bool completed = false;
    std::exception_ptr failure;
    std::optional<F> f;
  };
  auto st = std::make_shared<State>();
  st->f.emplace(std::move(f));
  return [st] {
    st->once.Do([&] {
      try {
        (*st->f)();
        st->f.reset();
        st->completed = true;
      } catch (...) {
        st->failure = std::current_exception();
        throw;
      }
    });
    if (!st->completed) std::rethrow_exception(st->failure);
  };
}

// g() returns the value of f's single run (failures as for OnceFunc).
template <class F>
auto OnceValue(F f) {
  using T = std::invoke_result_t<F&>;
  struct State {
    Once once;
    std::optional<T> value;
    std::exception_ptr failure;
    std::optional<F> f;
  };
  auto st = std::make_shared<State>();
  st->f.emplace(std::move(f));
  return [st]() -> T {
    st->once.Do([&] {
      try {
        st->value.emplace((*st->f)());
        st->f.reset();
      } catch (...) {
        st->failure = std::current_exception();
        throw;
      }
    });
    if (!st->value) std::rethrow_exception(st->failure);
    return *st->value;
  };
}

}  // namespace nimbra::once
