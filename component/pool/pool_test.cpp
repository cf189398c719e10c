#include "component/pool/pool.h"

#include <gtest/gtest.h>

#include "common/task/spawn.h"

namespace nimbra::connpool {
namespace {

using namespace std::chrono_literals;

struct Counting {
  int made = 0;
  std::vector<int> evicted;
};

std::unique_ptr<Pool<int>> Make(Counting& c, std::vector<Option<int>> extra = {}) {
  std::vector<Option<int>> opts{WithEvict<int>([&c](int v) { c.evicted.push_back(v); })};
  opts.insert(opts.end(), extra.begin(), extra.end());
  return New<int>([&c](task::Context) -> Task<Result<int>> { co_return 1000 + c.made++; }, opts);
}

int Take(Pool<int>& p) {
  auto r = task::RunSync<Result<int>>([&p]() -> Task<Result<int>> { co_return co_await p.Get(); });
  return r.value_or(-1);
}

// Ages are read on the pool's clock, held still here: an item exactly at the
// limit is kept, one a millisecond older is evicted, and items put back are
// aged from the moment of Put.
TEST(ConnPool, AgeLimitIsInclusive) {
  Counting c;
  auto p = Make(c, {WithAge<int>(15000)});
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  p->SetClock([&now] { return now; });
  p->PutAt(1, now - 15001ms);
  p->PutAt(2, now - 15000ms);
  p->Put(3);
  EXPECT_EQ(Take(*p), 2);
  EXPECT_EQ(c.evicted, std::vector<int>{1});
  now += 15001ms;
  EXPECT_EQ(Take(*p), 1000);  // 3 is too old now: evicted, and the factory makes one
  EXPECT_EQ(c.evicted, (std::vector<int>{1, 3}));
}

TEST(ConnPool, FullQueueEvictsTheNewItemAndDestructionEvictsTheRest) {
  Counting c;
  {
    auto p = Make(c, {WithSize<int>(10)});
    for (int i = 0; i < 11; i++) p->Put(i);
    EXPECT_EQ(c.evicted, std::vector<int>{10});
    EXPECT_EQ(Take(*p), 0);  // oldest first
  }
  EXPECT_EQ(c.evicted.size(), 10u);
}

}  // namespace
}  // namespace nimbra::connpool
