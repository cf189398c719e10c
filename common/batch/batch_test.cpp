/*
 * Runs short timed jobs through a batch and checks its concurrency limit, its result map, the
 * first error it keeps and the state of its context. Sleep is the shared job: it counts itself in
 * and out, raises the peak and yields the value or error it was given. The counters are locals of
 * each test's coroutine and the jobs hold pointers to them, so the jobs must end before the body
 * does. The long-lived test polls a finished counter for this; the others wait on the batch.
 */
#include "common/batch/batch.h"

#include <atomic>

#include <gtest/gtest.h>

namespace nimbra::batch {
namespace {

using namespace std::chrono_literals;

Task<nimbra::Result<int>> Sleep(std::chrono::milliseconds d, nimbra::Result<int> v, std::atomic<int>* running,
                                std::atomic<int>* peak, std::atomic<int>* finished = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  int now = ++*running;
  int seen = peak->load();
  // Raises the peak without a lock. A failed exchange reloads seen, so if now is 2 and another job
  // has already stored 3, the loop ends and 3 stays.
  while (now > seen && !peak->compare_exchange_weak(seen, now)) {
  }
  asio::steady_timer t(ex, d);
  co_await t.async_wait(use_nothrow);
  --*running;
  if (finished) ++*finished;
  co_return v;
}

TEST(Batch, LimitBoundsConcurrencyAndEveryResultIsKept) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [b, ctx] = Batch<int>::New(ex, task::Context::Background(), {WithConcurrencyNum(2)});
    std::atomic<int> running{0}, peak{0};
    for (int i = 0; i < 5; ++i)
      b->Go(std::to_string(i), [i, &running, &peak] { return Sleep(5ms, i, &running, &peak); });
    auto [res, err] = co_await b->WaitAndGetResult();
    EXPECT_FALSE(err);
    // Five jobs compete for two tokens. A peak of exactly 2 shows that the limit holds and also
    // that jobs do overlap.
    EXPECT_EQ(peak, 2);
    EXPECT_EQ(res.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(res.count(std::to_string(i)) ? *res.at(std::to_string(i)) : -1, i);
    EXPECT_TRUE(ctx.IsDone());  // Wait ends the context
  });
}

TEST(Batch, LaterJobOfAKeyWinsAndFirstFailureIsKept) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [b, ctx] = Batch<int>::New(ex, task::Context::Background());
    std::atomic<int> running{0}, peak{0};
    b->Go("k", [&] { return Sleep(1ms, 1, &running, &peak); });
    // Both jobs use the key "k". The 30 ms job records its result last and replaces the 1 ms one,
    // so finishing order decides, not starting order.
    b->Go("k", [&] { return Sleep(30ms, 2, &running, &peak); });
    b->Go("bad1", [&] { return Sleep(5ms, Failf("first"), &running, &peak); });
    // This job fails after "bad1", so its error appears in the result map but not as the batch's
    // error.
    b->Go("bad2", [&] { return Sleep(20ms, Failf("second"), &running, &peak); });
    auto [res, err] = co_await b->WaitAndGetResult();
    EXPECT_EQ(*res.at("k"), 2);
    // A fatal gtest assertion expands to a plain return, which a coroutine may not contain, hence
    // the explicit co_return.
    if (!err) {
      ADD_FAILURE() << "no first failure";
      co_return;
    }
    EXPECT_EQ(err->key, "bad1");
    EXPECT_EQ(err->err.Message(), "first");
    EXPECT_EQ(res.at("bad2").error().Message(), "second");
  });
}

TEST(Batch, FailureEndsTheContextOfAnOrdinaryBatch) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [b, ctx] = Batch<int>::New(ex, task::Context::Background());
    std::atomic<int> running{0}, peak{0};
    b->Go("bad", [&] { return Sleep(1ms, Failf("x"), &running, &peak); });
    co_await b->Wait();
    EXPECT_TRUE(ctx.Err()->Is(ErrCanceled));
  });
}

// The process-wide batch of delay tests: a failing job must not cancel the
// context of every later job, and results must not pile up.
TEST(Batch, LongLivedBatchKeepsContextAndNoResults) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [b, ctx] = Batch<int>::New(ex, task::Context::Background(), {WithConcurrencyNum(50), WithLongLived()});
    std::atomic<int> running{0}, peak{0}, finished{0};
    b->Go("bad", [&] { return Sleep(1ms, Failf("x"), &running, &peak, &finished); });
    for (int i = 0; i < 100; ++i)
      b->Go(std::to_string(i), [&] { return Sleep(1ms, 1, &running, &peak, &finished); });
    // Wait only to observe; the real instance is never waited for.
    auto t = std::make_shared<asio::steady_timer>(ex);
    // Waits for the failing job and the 100 good ones, 101 in all, and gives up after 2500 rounds
    // of 2 ms, about 5 seconds.
    for (int i = 0; i < 2500 && finished < 101; ++i) {
      t->expires_after(2ms);
      co_await t->async_wait(use_nothrow);
    }
    EXPECT_EQ(finished, 101);
    EXPECT_TRUE(b->Err());
    EXPECT_FALSE(ctx.IsDone());
    EXPECT_TRUE(b->Result().empty());
  });
}

}  // namespace
}  // namespace nimbra::batch
