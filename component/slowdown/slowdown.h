// Back-off for repeated failures: a delay that grows with each attempt, and
// a gate that makes an operation wait once failures pile up.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "common/asio/asio.h"
#include "common/errors/error.h"
#include "common/task/context.h"

namespace nimbra::slowdown {

using Nanos = std::chrono::nanoseconds;

class Backoff {
 public:
  double Factor = 0;       // 0 or less: 2
  bool Jitter = false;     // randomise each delay between Min and the computed value
  Nanos Min{0};         // 0 or less: 100 ms
  Nanos Max{0};         // 0 or less: 10 s

  Backoff() = default;
  Backoff(double factor, bool jitter, Nanos min, Nanos max)
      : Factor(factor), Jitter(jitter), Min(min), Max(max) {}

  Nanos ForAttempt(double attempt) const;
  // The delay for the current attempt count, counting one more attempt.
  Nanos Duration() { return ForAttempt(static_cast<double>(attempt_.fetch_add(1))); }
  void Reset() { attempt_.store(0); }
  double Attempt() const { return static_cast<double>(attempt_.load()); }
  void AddAttempt() { attempt_.fetch_add(1); }

 private:
  std::atomic<uint64_t> attempt_{0};
};

class SlowDown {
 public:
  SlowDown() : backoff_(2, true, std::chrono::milliseconds(10), std::chrono::seconds(1)) {}
  // Waits the back-off delay or until ctx ends (its error).
  Task<Result<>> Wait(task::Context ctx);

  int64_t ErrTimes() const { return err_times_.load(); }
  void Failed() { err_times_.fetch_add(1); }
  void Succeeded() {
    err_times_.store(0);
    backoff_.Reset();
  }
  Backoff& Back() { return backoff_; }

 private:
  std::atomic<int64_t> err_times_{0};
  Backoff backoff_;
};
using SlowDownPtr = std::shared_ptr<SlowDown>;

// Factor 2, jitter on, 10 ms up to 1 s.
SlowDownPtr New();

// Runs op, first waiting the back-off once more than 10 failures in a row
// were counted.
template <typename T>
Task<Result<T>> Do(SlowDown& sd, task::Context ctx, std::function<Task<Result<T>>()> op) {
  if (sd.ErrTimes() > 10) {
    auto w = co_await sd.Wait(ctx);
    if (!w) co_return Fail(w.error());
  }
  auto r = co_await op();
  if (r) sd.Succeeded();
  else sd.Failed();
  co_return r;
}

}  // namespace nimbra::slowdown
