/*
 * Exercises the run-once guard and its function wrappers: re-arming, concurrent first calls,
 * failures that are replayed, and copies of a wrapper. Each test counts runs in a captured local,
 * so a second run shows up as a wrong count.
 */
#include "common/once/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace nimbra::once {
namespace {

TEST(Once, ResetRearmsAndDoneReportsEndedRuns) {
  Once o;
  int runs = 0;
  EXPECT_FALSE(Done(o));
  // The callback runs with the guard's mutex held. Done reads only the atomic flag, so it can be
  // asked from inside, whereas Reset would lock the same mutex.
  o.Do([&] {
    EXPECT_FALSE(Done(o));  // not done while running
    runs++;
  });
  o.Do([&] { runs++; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(Done(o));
  Reset(o);
  EXPECT_FALSE(Done(o));
  o.Do([&] { runs++; });
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(Done(o));
}

TEST(Once, OnceValueRunsOnceAcrossThreads) {
  std::atomic<int> runs{0};
  auto g = OnceValue([&] {
    runs++;
    // Keeps the first run in progress long enough for the other thread to arrive and wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::string("computed");
  });
  std::string a, b;
  std::thread t1([&] { a = g(); });
  std::thread t2([&] { b = g(); });
  t1.join();
  t2.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(a, "computed");
  EXPECT_EQ(b, "computed");
  EXPECT_EQ(g(), "computed");
}

TEST(Once, FailureIsRecordedAndRepeated) {
  int runs = 0;
  auto g = OnceFunc([&] {
    runs++;
    throw std::runtime_error("boom");
  });
  std::exception_ptr first, second;
  try {
    g();
  } catch (...) {
    first = std::current_exception();
  }
  try {
    g();
  } catch (...) {
    second = std::current_exception();
  }
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(first);
  // exception_ptr equality compares identity, not type or message.
  EXPECT_EQ(first, second);  // the very same exception object

  int value_runs = 0;
  // The return type is spelled out because a body that only throws would deduce void, which
  // OnceValue cannot store.
  auto v = OnceValue([&]() -> int {
    value_runs++;
    throw std::logic_error("no value");
  });
  EXPECT_THROW(v(), std::logic_error);
  EXPECT_THROW(v(), std::logic_error);
  EXPECT_EQ(value_runs, 1);
}

TEST(Once, OnceFuncRunsOnce) {
  int runs = 0;
  auto g = OnceFunc([&] { runs++; });
  g();
  g();
  auto copy = g;  // copies share the one run
  copy();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace nimbra::once
