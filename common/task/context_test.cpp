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

TEST(Context, DeadlineExpiresWithItsOwnError) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ctx.IsDone());
  std::atomic<bool> fired{false};
  auto reg = ctx.AfterFunc([&] { fired = true; });
  for (int i = 0; i < 200 && !ctx.IsDone(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ctx.IsDone());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
  EXPECT_TRUE(fired);
  // A child of an expired context is done at once, with the parent's error.
  auto [child, c2] = Context::WithCancel(ctx);
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded));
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
