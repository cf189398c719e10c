#include "common/task/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/task/spawn.h"
#include "common/task/sync.h"

namespace nimbra::task {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_FALSE(parent.IsDone());
  auto [child2, cancel2] = Context::WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(child2.IsDone());
  EXPECT_TRUE(child2.Err()->Is(ErrCanceled));
}

// Only a context with a cancellation somewhere above it can ever be done.
TEST(Context, CanBeDoneOnlyBelowACancellation) {
  static const int key = 0;
  auto bg = Context::Background();
  auto valued = Context::WithValue(bg, &key, 1);
  auto [cancellable, cancel] = Context::WithCancel(bg);
  auto [timed, cancel_timed] = Context::WithTimeout(valued, 1h);
  auto valued_below = Context::WithValue(cancellable, &key, 2);
  EXPECT_FALSE(bg.CanBeDone());
  EXPECT_FALSE(valued.CanBeDone());
  EXPECT_TRUE(cancellable.CanBeDone());
  EXPECT_TRUE(timed.CanBeDone());
  EXPECT_TRUE(valued_below.CanBeDone());
  cancel_timed();
}

TEST(Context, DeadlineExpiresWithItsOwnError) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  const auto due = *ctx.Deadline();
  if (ctx.IsDone()) {
    EXPECT_GE(Clock::now(), due);  // never before its deadline
  }
  std::atomic<bool> fired{false};
  auto reg = ctx.AfterFunc([&] { fired = true; });
  // The callback runs on the timer thread, maybe after Done is seen.
  for (int i = 0; i < 2000 && !(ctx.IsDone() && fired); ++i) std::this_thread::sleep_for(5ms);  // a hang guard, not a margin
  ASSERT_TRUE(ctx.IsDone());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
  EXPECT_TRUE(fired);
  // A child of an expired context is done at once, with the parent's error.
  auto [child, c2] = Context::WithCancel(ctx);
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded));
}

// Deadlines share one timer: a sooner one armed after a later one must still
// fire on time, and cancelled or dropped ones must not hold the others back.
TEST(Context, DeadlinesFireInTheirOwnOrder) {
  auto [late, cancel_late] = Context::WithTimeout(Context::Background(), 1h);
  std::optional<std::pair<Context, CancelFunc>> dropped = Context::WithTimeout(Context::Background(), 5ms);
  auto [gone, cancel_gone] = Context::WithTimeout(Context::Background(), 10ms);
  auto [soon, cancel_soon] = Context::WithTimeout(Context::Background(), 30ms);
  dropped.reset();
  cancel_gone();
  // A thread held up past its deadline cancels an expired one.
  const bool cancelled_in_time = Clock::now() < *gone.Deadline();
  for (int i = 0; i < 2000 && !soon.IsDone(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(soon.IsDone());
  EXPECT_TRUE(soon.Err()->Is(ErrDeadlineExceeded));
  ASSERT_TRUE(gone.IsDone());
  if (cancelled_in_time) {
    EXPECT_TRUE(gone.Err()->Is(ErrCanceled));
  }
  EXPECT_FALSE(late.IsDone());
  // Many contexts racing cancel against expiry from several threads.
  std::vector<std::thread> threads;
  std::atomic<int> expired{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto [c, cancel] = Context::WithTimeout(Context::Background(), std::chrono::microseconds((i * 7 + t) % 50));
        if (i % 2) cancel();
        else {
          for (int j = 0; j < 10000 && !c.IsDone(); ++j) std::this_thread::sleep_for(1ms);
          if (c.IsDone() && c.Err()->Is(ErrDeadlineExceeded)) expired++;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(expired.load(), 4 * 100);
  cancel_late();
}

TEST(Context, ChildDeadlineNeverLaterThanParents) {
  auto [p, c1] = Context::WithTimeout(Context::Background(), 1s);
  auto [c, c2] = Context::WithTimeout(p, 10s);
  EXPECT_EQ(*c.Deadline(), *p.Deadline());
}

TEST(Context, StoppedRegistrationNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  auto reg = ctx.AfterFunc([&] { ran = true; });
  EXPECT_TRUE(reg.Stop());
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, ValuesFollowTheChain) {
  static const int key = 0;
  Context v = Context::WithValue(Context::Background(), &key, 42);
  auto [child, cancel] = Context::WithCancel(v);
  ASSERT_NE(child.Value(&key), nullptr);
  EXPECT_EQ(std::any_cast<int>(*child.Value(&key)), 42);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  RunSyncVoid([c = ctx]() -> Task<void> { co_await c.Wait(); });
  EXPECT_TRUE(ctx.IsDone());
  t.join();
}

TEST(Sync, WaitGroupAndEvent) {
  WaitGroup wg;
  Event ev;
  wg.Add(2);
  std::thread a([&] { wg.Done(); });
  std::thread b([&] {
    wg.Done();
    ev.Set();
  });
  RunSyncVoid([&]() -> Task<void> {
    co_await wg.Wait();
    co_await ev.Wait();
  });
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_TRUE(ev.IsSet());
  a.join();
  b.join();
}

}  // namespace
}  // namespace nimbra::task
