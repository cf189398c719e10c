/*
 * Computes exponential back-off delays and lets a coroutine wait one out or stop early with its
 * context. Wait takes its delay from Duration, which also counts the attempt, so the exponent
 * rises with each wait until a reset.
 */
#include "component/slowdown/slowdown.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <random>

namespace nimbra::slowdown {

Nanos Backoff::ForAttempt(double attempt) const {
  Nanos min = Min.count() > 0 ? Min : std::chrono::milliseconds(100);
  Nanos max = Max.count() > 0 ? Max : std::chrono::seconds(10);
  if (min >= max) return max;
  double factor = Factor > 0 ? Factor : 2;
  double d = static_cast<double>(min.count()) * std::pow(factor, attempt);
  if (Jitter) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    double r = static_cast<double>(rng() >> 11) / 9007199254740992.0;  // 53 bits in [0, 1)
    // With Min 10 ms, factor 2 and attempt 3, d is 80 ms; an r of 0.5 then gives 45 ms.
    d = static_cast<double>(min.count()) + r * (d - static_cast<double>(min.count()));
  }
  // Tested before the cast: pow reaches infinity for an attempt like 5000, which no int64 can
  // hold.
  if (d > 9223372036854775807.0) return max;
  Nanos out(static_cast<int64_t>(d));
  if (out < min) return min;
  if (out > max) return max;
  return out;
}

Task<Result<>> SlowDown::Wait(task::Context ctx) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, backoff_.Duration());
  auto timed = timer.async_wait(use_nothrow);
  auto either = ctx.Wait() || std::move(timed);
  co_await std::move(either);
  // The context has the last word: if it has ended by now, the result is its error even when the
  // timer fired.
  if (auto e = ctx.Err()) co_return Fail(*e);
  co_return Ok();
}

SlowDownPtr New() { return std::make_shared<SlowDown>(); }

}  // namespace nimbra::slowdown
