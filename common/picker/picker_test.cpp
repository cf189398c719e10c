/*
 * Races timed coroutines through a Picker to check which value or error it keeps and when its
 * context ends. Each test starts functions that sleep through `After`, then awaits `Wait` before
 * checking. That order matters: the functions hold references to the test's local counter, and
 * `Wait` returns only after they have finished.
 */
#include "common/picker/picker.h"

#include <gtest/gtest.h>

namespace nimbra::picker {
namespace {

using namespace std::chrono_literals;

// Returns `v` after `delay`, or ErrCanceled as soon as `ctx` ends when
// `watch` is set.
Task<Result<int>> After(task::Context ctx, std::chrono::milliseconds delay, Result<int> v, bool watch,
                        std::atomic<int>* returned) {
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<asio::steady_timer>(ex, delay);
  if (watch) {
    // The cancel is posted so that it runs on the timer's executor; the shared pointer keeps the
    // timer alive for a handler that runs late.
    auto reg = ctx.AfterFunc([t, ex] { asio::post(ex, [t] { t->cancel(); }); });
    co_await t->async_wait(use_nothrow);
    reg.Stop();
    ++*returned;
    // Expiry and cancellation both resume here, so the context decides, not the timer's error
    // code.
    if (ctx.IsDone()) co_return Fail(ErrCanceled);
    co_return v;
  }
  co_await t->async_wait(use_nothrow);
  ++*returned;
  co_return v;
}

TEST(Picker, AllFailKeepsTheFirstError) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [p, ctx] = Picker<int>::WithTimeout(ex, task::Context::Background(), 5s);
    std::atomic<int> n{0};
    p.Go([ctx, &n] { return After(ctx, 30ms, Failf("late"), false, &n); });
    // Started second but done first, at 1 ms against 30: finishing order picks the error.
    p.Go([ctx, &n] { return After(ctx, 1ms, Failf("early"), false, &n); });
    auto v = co_await p.Wait();
    EXPECT_FALSE(v);
    EXPECT_EQ(p.Err()->Message(), "early");
    EXPECT_TRUE(ctx.IsDone());  // Wait ends the context
  });
}

TEST(Picker, FirstSuccessEndsContextButWaitWaitsForAll) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [p, ctx] = Picker<int>::WithTimeout(ex, task::Context::Background(), 5s);
    std::atomic<int> n{0};
    // The slow one ignores the context: Wait must still wait for it.
    p.Go([ctx, &n] { return After(ctx, 1ms, 1, false, &n); });
    // Also succeeds, but at 50 ms the result is already 1 and stays so.
    p.Go([ctx, &n] { return After(ctx, 50ms, 2, false, &n); });
    p.Go([ctx, &n] { return After(ctx, 5s, 3, true, &n); });
    auto v = co_await p.Wait();
    EXPECT_EQ(v, 1);
    EXPECT_EQ(n, 3);
    // The context-watching loser gave up with the context's error.
    EXPECT_TRUE(p.Err()->Is(ErrCanceled));
  });
}

TEST(Picker, TimeoutBeforeAnySuccess) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [p, ctx] = Picker<int>::WithTimeout(ex, task::Context::Background(), 20ms);
    std::atomic<int> n{0};
    p.Go([ctx, &n] { return After(ctx, 10s, 1, true, &n); });
    auto v = co_await p.Wait();
    EXPECT_FALSE(v);
    // The context reports the deadline, while `After` turns any ending into ErrCanceled.
    EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
    EXPECT_TRUE(p.Err()->Is(ErrCanceled));
  });
}

}  // namespace
}  // namespace nimbra::picker
