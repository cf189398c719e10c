#include "component/geodata/call_cache.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace nimbra::geodata {
namespace {

// A failure that a second caller waited for and shared is still not kept:
// the next call runs the function again.
TEST(CallCache, SharedFailureIsNotKept) {
  CallCache<int> cache;
  std::atomic<int> runs{0};
  std::atomic<bool> entered{false};
  auto failing = [&]() -> Result<int> {
    ++runs;
    entered = true;
    for (int i = 0; i < 100000 && cache.Waiting("k") == 0; ++i) std::this_thread::yield();
    return Failf("load failed");
  };
  Result<int> first, second;
  bool shared_first = true, shared_second = false;
  std::thread a([&] { first = cache.Do("k", failing, &shared_first); });
  while (!entered) std::this_thread::yield();
  std::thread b([&] { second = cache.Do("k", failing, &shared_second); });
  a.join();
  b.join();
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_FALSE(shared_first);
  EXPECT_TRUE(shared_second);
  EXPECT_EQ(runs.load(), 1);

  auto ok = cache.Do("k", [&]() -> Result<int> {
    ++runs;
    return 7;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(runs.load(), 2);
  bool shared = false;
  EXPECT_EQ(*cache.Do("k", failing, &shared), 7);  // a success stays
  EXPECT_TRUE(shared);
  cache.Reset();
  EXPECT_FALSE(cache.Do("k", failing));
}

}  // namespace
}  // namespace nimbra::geodata
