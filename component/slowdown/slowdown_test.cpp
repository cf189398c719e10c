/*
 * Checks the delay formula for fixed attempts, then drives Do through failures, a cancelled wait
 * and a success on one SlowDown. The counter `runs` shows whether op really ran, which tells a
 * wait that was cut short from an op that failed.
 */
#include "component/slowdown/slowdown.h"

#include <gtest/gtest.h>

#include "common/task/spawn.h"

namespace nimbra::slowdown {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, ForAttempt) {
  EXPECT_EQ(Backoff(2, false, 5s, 1s).ForAttempt(7), Nanos(1s));
  EXPECT_EQ(Backoff(2, false, 100ms, 0s).ForAttempt(3), Nanos(800ms));
  // 100 ms times 2^10 is 102.4 s, so the cap of 10 s applies.
  EXPECT_EQ(Backoff(2, false, 100ms, 10s).ForAttempt(10), Nanos(10s));
  EXPECT_EQ(Backoff().ForAttempt(0), Nanos(100ms));
  EXPECT_EQ(Backoff(2, false, 10ms, 1s).ForAttempt(5000), Nanos(1s));  // overflow gives max
  Backoff j(2, true, 10ms, 1s);
  for (int i = 0; i < 50; i++) {
    // The upper bound is 10 ms times 2^3; jitter picks a value between Min and that.
    auto d = j.ForAttempt(3);
    EXPECT_GE(d, Nanos(10ms));
    EXPECT_LE(d, Nanos(80ms));
  }
  Backoff counted(2, false, 10ms, 1s);
  EXPECT_EQ(counted.Duration(), Nanos(10ms));
  EXPECT_EQ(counted.Duration(), Nanos(20ms));
  counted.Reset();
  EXPECT_EQ(counted.Attempt(), 0);
}

TEST(SlowDown, GateOpensAfterTenFailuresAndClosesOnSuccess) {
  auto sd = New();
  int runs = 0;
  bool fail = true;
  std::function<Task<Result<int>>()> op = [&]() -> Task<Result<int>> {
    runs++;
    if (fail) co_return Fail(Error::New("nope"));
    co_return 7;
  };
  task::RunSyncVoid([&]() -> Task<void> {
    // Do reads the failure count before it runs op: the eleventh call sees 10, which is not above
    // 10, and leaves 11 behind.
    for (int i = 0; i < 11; i++) (void)co_await Do<int>(*sd, task::Context::Background(), op);
    EXPECT_EQ(runs, 11);
    EXPECT_EQ(sd->Back().Attempt(), 0);  // the eleventh dial did not wait
    // From now on every dial waits first; an ended context skips the dial.
    auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
    cancel();
    // Wait returns the context's error before op is reached, so `runs` stays at 11.
    auto r = co_await Do<int>(*sd, ctx, op);
    EXPECT_TRUE(r.error().Is(ErrCanceled));
    EXPECT_EQ(runs, 11);
    fail = false;
    auto ok = co_await Do<int>(*sd, task::Context::Background(), op);
    EXPECT_EQ(ok.value_or(0), 7);
    EXPECT_EQ(sd->ErrTimes(), 0);
    // The cancelled wait and the one before this success both counted an attempt; Succeeded clears
    // them.
    EXPECT_EQ(sd->Back().Attempt(), 0);
  });
}

}  // namespace
}  // namespace nimbra::slowdown
