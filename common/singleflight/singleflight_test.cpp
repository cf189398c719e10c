#include "common/singleflight/singleflight.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace nimbra::singleflight {
namespace {

using namespace std::chrono_literals;

// A function that counts its runs and returns `v` once `gate` is set.
Group<int>::Func Gated(std::atomic<int>& runs, task::Event gate, nimbra::Result<int> v) {
  return [&runs, gate, v]() -> Task<nimbra::Result<int>> {
    ++runs;
    co_await gate.Wait();
    co_return v;
  };
}

Group<int>::Func Immediate(std::atomic<int>& runs, nimbra::Result<int> v) {
  return [&runs, v]() -> Task<nimbra::Result<int>> {
    ++runs;
    co_return v;
  };
}

Task<void> Collect(Group<int>& g, std::string key, Group<int>::Func fn, std::optional<Result<int>>& out) {
  out = co_await g.Do(std::move(key), std::move(fn));
}

TEST(Group, ConcurrentCallersShareOneRun) {
  asio::io_context io;
  Group<int> g;
  std::atomic<int> runs{0};
  task::Event gate;
  std::optional<Result<int>> a, b;
  task::Spawn(io.get_executor(), Collect(g, "k", Gated(runs, gate, 7), a));
  io.poll();
  task::Spawn(io.get_executor(), Collect(g, "k", Gated(runs, gate, 8), b));
  io.poll();
  gate.Set();
  io.run_for(5s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(*a->val, 7);
  EXPECT_EQ(*b->val, 7);
  EXPECT_TRUE(a->shared);
  EXPECT_TRUE(b->shared);
}

TEST(Group, LoneCallIsNotSharedAndRunsAgainWithoutStore) {
  std::atomic<int> runs{0};
  Group<int> g;
  task::RunSyncVoid([&]() -> Task<void> {
    auto r = co_await g.Do("k", Immediate(runs, 1));
    EXPECT_FALSE(r.shared);
    r = co_await g.Do("k", Immediate(runs, 2));
    EXPECT_EQ(*r.val, 2);
  });
  EXPECT_EQ(runs, 2);
}

TEST(Group, StoredResultsAreReusedUntilForgotten) {
  std::atomic<int> runs{0};
  Group<int> g(true);
  task::RunSyncVoid([&]() -> Task<void> {
    auto r = co_await g.Do("ok", Immediate(runs, 1));
    EXPECT_FALSE(r.shared);
    r = co_await g.Do("ok", Immediate(runs, 2));
    EXPECT_EQ(*r.val, 1);
    EXPECT_TRUE(r.shared);
    // Errors are stored like values.
    auto e = co_await g.Do("bad", Immediate(runs, Failf("boom")));
    e = co_await g.Do("bad", Immediate(runs, 3));
    EXPECT_EQ(e.val.error().Message(), "boom");
    g.Forget("ok");
    r = co_await g.Do("ok", Immediate(runs, 4));
    EXPECT_EQ(*r.val, 4);
    g.Reset();
    e = co_await g.Do("bad", Immediate(runs, 5));
    EXPECT_EQ(*e.val, 5);
  });
  EXPECT_EQ(runs, 4);
}

TEST(Group, ForgetInFlightKeepsTheNewCallsEntry) {
  asio::io_context io;
  Group<int> g;
  std::atomic<int> runs{0};
  task::Event gate1, gate2;
  std::optional<Result<int>> a, b, c;
  task::Spawn(io.get_executor(), Collect(g, "k", Gated(runs, gate1, 1), a));
  io.poll();
  g.Forget("k");
  task::Spawn(io.get_executor(), Collect(g, "k", Gated(runs, gate2, 2), b));
  io.poll();
  gate1.Set();
  io.poll();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->val, 1);
  // The first call's end must not have removed the second call's entry.
  task::Spawn(io.get_executor(), Collect(g, "k", Gated(runs, gate2, 3), c));
  io.poll();
  gate2.Set();
  io.run_for(5s);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(*b->val, 2);
  EXPECT_EQ(*c->val, 2);
  EXPECT_TRUE(c->shared);
}

TEST(Group, DoChanAndDoJoinEachOther) {
  asio::io_context io;
  Group<int> g;
  std::atomic<int> runs{0};
  task::Event gate;
  std::optional<Result<int>> direct;
  // A queue caller joins a call started by Do.
  task::Spawn(io.get_executor(), Collect(g, "a", Gated(runs, gate, 5), direct));
  io.poll();
  auto rx = g.DoChan(io.get_executor(), "a", Gated(runs, gate, 6));
  // A Do caller joins a call started by DoChan.
  auto rx2 = g.DoChan(io.get_executor(), "b", Gated(runs, gate, 9));
  std::optional<Result<int>> joined, received;
  task::Spawn(io.get_executor(), Collect(g, "b", Gated(runs, gate, 10), joined));
  auto receive = [](Receiver<int> rx, std::optional<Result<int>>& out) -> Task<void> { out = co_await rx.Receive(); };
  task::Spawn(io.get_executor(), receive(rx2, received));
  io.poll();
  EXPECT_FALSE(received);
  gate.Set();
  io.run_for(5s);
  EXPECT_EQ(runs, 2);
  ASSERT_TRUE(rx.Ready());
  EXPECT_EQ(*rx.TryReceive()->val, 5);
  EXPECT_TRUE(rx.TryReceive()->shared);
  EXPECT_EQ(*direct->val, 5);
  EXPECT_EQ(*joined->val, 9);
  EXPECT_TRUE(joined->shared);
  EXPECT_EQ(*rx2.TryReceive()->val, 9);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received->val, 9);
  EXPECT_TRUE(received->shared);  // a Do caller joined this call
}

// A throwing function with queue receivers attached: they get an error and
// the process goes on; Do callers see the exception itself.
TEST(Group, PanicReachesQueueReceiversAsError) {
  asio::io_context io;
  Group<int> g;
  task::Event gate;
  auto thrower = [gate]() -> Task<nimbra::Result<int>> {
    co_await gate.Wait();
    throw std::runtime_error("kaboom");
  };
  auto rx = g.DoChan(io.get_executor(), "k", thrower);
  std::atomic<int> rethrown{0};
  auto waiter = [](Group<int>& g, Group<int>::Func fn, std::atomic<int>& rethrown) -> Task<void> {
    try {
      (void)co_await g.Do("k", std::move(fn));
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) == "kaboom") ++rethrown;
    }
  };
  task::Spawn(io.get_executor(), waiter(g, thrower, rethrown));
  io.poll();
  gate.Set();
  io.run_for(5s);
  auto r = rx.TryReceive();
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->val.has_value());
  EXPECT_TRUE(r->val.error().Is(ErrPanicked));
  EXPECT_NE(r->val.error().Message().find("kaboom"), std::string::npos);
  EXPECT_EQ(rethrown, 1);

  // A call started by Do that throws with a queue attached: the starter sees
  // the exception, the receiver an error.
  task::Event gate2;
  auto thrower2 = [gate2]() -> Task<nimbra::Result<int>> {
    co_await gate2.Wait();
    throw std::runtime_error("kaboom");
  };
  task::Spawn(io.get_executor(), waiter(g, thrower2, rethrown));
  io.restart();
  io.poll();
  auto rx2 = g.DoChan(io.get_executor(), "k", thrower2);
  gate2.Set();
  io.run_for(5s);
  EXPECT_EQ(rethrown, 2);
  EXPECT_TRUE(rx2.TryReceive()->val.error().Is(ErrPanicked));
}

// The first caller's coroutine is destroyed while the function is suspended
// (its executor is torn down): waiters on another executor must not hang.
TEST(Group, WaitersOfAnAbandonedCallGetCanceled) {
  Group<int> g(true);
  std::atomic<int> runs{0};
  asio::io_context other;
  auto guard = asio::make_work_guard(other);
  std::thread th([&] { other.run_for(10s); });
  std::optional<Result<int>> waited;
  task::Event got;
  auto rx = std::optional<Receiver<int>>();
  {
    asio::io_context first;
    std::optional<Result<int>> unused;
    task::Spawn(first.get_executor(), Collect(g, "k", Gated(runs, task::Event(), 1), unused));
    first.poll();
    rx.emplace(g.DoChan(other.get_executor(), "k", Gated(runs, task::Event(), 2)));
    auto w = [](Group<int>& g, Group<int>::Func fn, std::optional<Result<int>>& out, task::Event got) -> Task<void> {
      out = co_await g.Do("k", std::move(fn));
      got.Set();
    };
    asio::post(other, [&] { task::Spawn(other.get_executor(), w(g, Gated(runs, task::Event(), 3), waited, got)); });
    for (int i = 0; i < 500; ++i) {
      std::this_thread::sleep_for(2ms);
      if (runs == 1) break;
    }
    std::this_thread::sleep_for(20ms);  // let the waiter join
  }  // `first` destroyed with the call suspended
  for (int i = 0; i < 2500 && !got.IsSet(); ++i) std::this_thread::sleep_for(2ms);
  guard.reset();
  other.stop();
  th.join();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->val.error().Is(ErrCanceled));
  ASSERT_TRUE(rx->TryReceive());
  EXPECT_TRUE(rx->TryReceive()->val.error().Is(ErrCanceled));
  // An abandoned call is not stored: the next caller runs the function.
  std::optional<Result<int>> again;
  task::RunSyncVoid([&]() -> Task<void> { again = co_await g.Do("k", Immediate(runs, 4)); });
  EXPECT_EQ(*again->val, 4);
}

}  // namespace
}  // namespace nimbra::singleflight
