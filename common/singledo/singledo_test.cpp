/*
 * Drives Single through reuse, sharing, errors, exceptions and torn-down runs. The functions
 * handed to Do mostly bump a counter when they run, which tells a reused result from a new run.
 * Tests with overlapping callers spawn them one at a time and poll the io_context after each, so
 * one has started or joined a run before the next step; setting a gate then lets the run end.
 */
#include "common/singledo/singledo.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/task/spawn.h"

namespace nimbra::singledo {
namespace {

using namespace std::chrono_literals;

Single<int>::Func Counting(std::atomic<int>& runs, int v) {
  return [&runs, v]() -> Task<nimbra::Result<int>> {
    ++runs;
    co_return v;
  };
}

// The gate is captured by copy, yet copies share one state: setting the test's own Event releases
// the run.
Single<int>::Func Gated(std::atomic<int>& runs, task::Event gate, int v) {
  return [&runs, gate, v]() -> Task<nimbra::Result<int>> {
    ++runs;
    co_await gate.Wait();
    co_return v;
  };
}

Task<void> Collect(Single<int>& s, Single<int>::Func fn, std::optional<Result<int>>& out) {
  out = co_await s.Do(std::move(fn));
}

TEST(Single, ReusesWithinTheWindowOnly) {
  std::atomic<int> runs{0};
  Single<int> s(1h);
  Single<int> zero(0ns);  // elapsed >= wait at once: always runs again
  task::RunSyncVoid([&]() -> Task<void> {
    auto r = co_await s.Do(Counting(runs, 1));
    EXPECT_FALSE(r.shared);
    r = co_await s.Do(Counting(runs, 2));
    EXPECT_EQ(*r.val, 1);
    EXPECT_TRUE(r.shared);
    r = co_await zero.Do(Counting(runs, 3));
    r = co_await zero.Do(Counting(runs, 4));
    EXPECT_EQ(*r.val, 4);
    EXPECT_FALSE(r.shared);
  });
  // One run on s, whose second call was answered from memory, plus two on zero.
  EXPECT_EQ(runs, 3);
}

TEST(Single, WaitersShareARunAndResetStartsAnother) {
  asio::io_context io;
  Single<int> s(1h);
  std::atomic<int> runs{0};
  task::Event g1, g2;
  std::optional<Result<int>> a, b, c, d;
  task::Spawn(io.get_executor(), Collect(s, Gated(runs, g1, 1), a));
  io.poll();
  task::Spawn(io.get_executor(), Collect(s, Gated(runs, g1, 9), b));
  io.poll();
  // Drops the record while a and b still wait on the first run, so c starts a second one instead
  // of joining.
  s.Reset();
  task::Spawn(io.get_executor(), Collect(s, Gated(runs, g2, 2), c));
  io.poll();
  g1.Set();
  g2.Set();
  io.run_for(5s);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(*a->val, 1);
  EXPECT_EQ(*b->val, 1);
  EXPECT_TRUE(b->shared);
  EXPECT_EQ(*c->val, 2);
  // The first run was reset away, so the second run's result is remembered.
  io.restart();
  // g1 is already set, so a third run would end at once with 3; getting 2 shows the remembered
  // result was used.
  task::Spawn(io.get_executor(), Collect(s, Gated(runs, g1, 3), d));
  io.run_for(5s);
  EXPECT_EQ(*d->val, 2);
}

TEST(Single, ErrorsAreRememberedLikeValues) {
  std::atomic<int> runs{0};
  Single<int> s(1h);
  task::RunSyncVoid([&]() -> Task<void> {
    auto fail = [&runs]() -> Task<nimbra::Result<int>> {
      ++runs;
      co_return Failf("down");
    };
    auto r = co_await s.Do(fail);
    r = co_await s.Do(Counting(runs, 1));
    EXPECT_EQ(r.val.error().Message(), "down");
  });
  EXPECT_EQ(runs, 1);
}

// A throwing function must neither leave waiters hanging nor block every
// later Do.
TEST(Single, ThrowingRunDoesNotWedgeTheSingle) {
  asio::io_context io;
  Single<int> s(1h);
  task::Event gate;
  std::atomic<int> seen{0};
  auto thrower = [gate]() -> Task<nimbra::Result<int>> {
    co_await gate.Wait();
    throw std::runtime_error("bad");
  };
  auto caller = [](Single<int>& s, Single<int>::Func fn, std::atomic<int>& seen) -> Task<void> {
    try {
      (void)co_await s.Do(std::move(fn));
    } catch (const std::runtime_error&) {
      ++seen;
    }
  };
  task::Spawn(io.get_executor(), caller(s, thrower, seen));
  io.poll();
  // Joins the run held at the gate, so its own copy of the function never starts; both callers
  // still catch the one exception.
  task::Spawn(io.get_executor(), caller(s, thrower, seen));
  io.poll();
  gate.Set();
  io.run_for(5s);
  EXPECT_EQ(seen, 2);
  std::atomic<int> runs{0};
  std::optional<Result<int>> after;
  io.restart();
  task::Spawn(io.get_executor(), Collect(s, Counting(runs, 5), after));
  io.run_for(5s);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after->val, 5);
  // The exception was not remembered, so this Do had to run its function.
  EXPECT_EQ(runs, 1);
}

TEST(Single, WaitersOfAnAbandonedRunGetCanceled) {
  Single<int> s(1h);
  std::atomic<int> runs{0};
  {
    std::optional<asio::io_context> first(std::in_place);
    std::optional<Result<int>> unused;
    // Nothing sets this temporary Event, so the run stays suspended until its io_context is
    // destroyed.
    task::Spawn(first->get_executor(), Collect(s, Gated(runs, task::Event(), 1), unused));
    first->poll();
    // A waiter on another executor, still running when the first one dies.
    asio::io_context second;
    std::optional<Result<int>> w2;
    task::Spawn(second.get_executor(), Collect(s, Gated(runs, task::Event(), 3), w2));
    second.poll();
    first.reset();  // destroys the running call's coroutine
    second.run_for(5s);
    ASSERT_TRUE(w2);
    EXPECT_TRUE(w2->val.error().Is(ErrCanceled));
  }
  // The waiter's own function never ran; it was woken with the error of the run it had joined.
  EXPECT_EQ(runs, 1);
  std::optional<Result<int>> again;
  task::RunSyncVoid([&]() -> Task<void> { again = co_await s.Do(Counting(runs, 4)); });
  EXPECT_EQ(*again->val, 4);
}

}  // namespace
}  // namespace nimbra::singledo
