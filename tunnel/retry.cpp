/*
 * Repeats a failing dial with random waits whose upper bound doubles each time. Both Retry
 * overloads forward to one template, which reports the error, lets ShouldStopRetry end the loop,
 * and otherwise sleeps in Wait until the next try or the end of the context.
 */
#include "tunnel/retry.h"

#include <cmath>
#include <optional>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "component/proxydialer/proxydialer.h"
#include "component/resolver/resolver.h"

namespace nimbra::tunnel {

// The loopback detector's refusal; matched by its text until that detector
// publishes a named error of its own.
constexpr std::string_view kRejectLoopback = "reject loopback connection";

std::chrono::nanoseconds BackoffFor(int n, double r) {
  const double min = std::chrono::duration<double, std::nano>(kBackoffMin).count();
  const double max = std::chrono::duration<double, std::nano>(kBackoffMax).count();
  double d = min * std::pow(2.0, n);
  // With n = 3 and r = 0.5 the bound is 80 ms and the wait 0.5 * 70 + 10 = 45 ms. With n = 7 and r
  // = 0.9 it comes to 1153 ms, which the clamp cuts to 1000.
  d = r * (d - min) + min;
  // Tested before the cast, since converting a double beyond the int64 range is undefined.
  if (d > static_cast<double>(INT64_MAX)) return kBackoffMax;
  auto ns = static_cast<int64_t>(d);
  return std::chrono::nanoseconds(std::clamp<int64_t>(ns, static_cast<int64_t>(min), static_cast<int64_t>(max)));
}

bool ShouldStopRetry(const Error& err) {
  if (err.Is(resolver::ErrNoAddress) || err.Is(resolver::ErrWrongFamily) || err.Is(resolver::ErrIPv6Off) ||
      err.Is(proxydialer::ErrDialerProxyLoop))
    return true;
  return err.Message().find(kRejectLoopback) != std::string::npos;
}

namespace {

double RandomFraction() {
  // One generator per thread, so draws need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53, so 1 is
  // never reached.
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

// False when the context ended before the wait did.
Task<bool> Wait(task::Context ctx, std::chrono::nanoseconds d) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx.IsDone()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto sleep = timer.async_wait(use_nothrow);
  auto done = ctx.Wait();
  co_await (std::move(sleep) || std::move(done));
  // Asks the context rather than which side won, so a context that ends together with the timer
  // still counts as ended.
  co_return !ctx.IsDone();
}

template <class T>
Task<Result<T>> RetryImpl(task::Context ctx, DialStep<T> dial, OnDialError on_error) {
  // Made only when a dial failed: the first try usually succeeds, and an
  // error value costs an allocation.
  std::optional<Result<T>> last;
  for (int i = 0; i < kMaxDialAttempts; i++) {
    auto r = co_await dial(ctx);
    if (r) co_return r;
    if (on_error) on_error(r.error());
    last = std::move(r);
    if (ShouldStopRetry(last->error())) co_return std::move(*last);
    // The first wait is exactly 10 ms whatever the draw, because min * 2^0 - min is zero.
    bool waited = co_await Wait(ctx, BackoffFor(i, RandomFraction()));
    if (!waited) co_return std::move(*last);
  }
  if (!last) co_return Fail(ErrCanceled);
  co_return std::move(*last);
}

}  // namespace

Task<Result<constant::ConnPtr>> Retry(task::Context ctx, DialStep<constant::ConnPtr> dial, OnDialError on_error) {
  return RetryImpl<constant::ConnPtr>(std::move(ctx), std::move(dial), std::move(on_error));
}

Task<Result<constant::PacketConnPtr>> Retry(task::Context ctx, DialStep<constant::PacketConnPtr> dial,
                                            OnDialError on_error) {
  return RetryImpl<constant::PacketConnPtr>(std::move(ctx), std::move(dial), std::move(on_error));
}

}  // namespace nimbra::tunnel
