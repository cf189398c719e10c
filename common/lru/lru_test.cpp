#include "common/lru/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbra::lru {
namespace {

using namespace std::chrono_literals;

// A cache on a clock the test moves.
struct Clocked : ::testing::Test {
  int64_t now = 1'700'000'000;
  Option Clock() {
    return WithClock([this] { return now; });
  }
};

TEST(Lru, SizeEvictsLeastRecentlyUsed) {
  LruCache<int, int> c(WithSize(128));
  for (int i = 0; i < 129; i++) c.Set(i, i);
  EXPECT_FALSE(c.Get(0).second);
  for (int i = 1; i < 129; i++) EXPECT_TRUE(c.Exist(i)) << i;

  LruCache<int, int> d(WithSize(128));
  for (int i = 0; i < 128; i++) d.Set(i, i);
  EXPECT_EQ(d.Get(0), std::make_pair(0, true));  // a hit saves the first key
  d.Set(128, 128);
  EXPECT_TRUE(d.Exist(0));
  EXPECT_FALSE(d.Exist(1));

  // Storing an existing key in a full cache evicts nothing and makes it recent.
  d.Set(2, 20);
  EXPECT_EQ(d.Len(), 128u);
  d.Set(129, 129);
  EXPECT_TRUE(d.Exist(2));
  EXPECT_FALSE(d.Exist(3));
}

TEST_F(Clocked, AgeLimit) {
  LruCache<std::string, int> c(WithAge(600), Clock());
  int64_t t = now;
  c.Set("a", 1);
  now = t + 599;
  EXPECT_EQ(c.Get("a"), std::make_pair(1, true));  // a hit without refresh keeps the expiry
  now = t + 600;
  EXPECT_FALSE(c.Get("a").second);
  EXPECT_FALSE(c.Exist("a"));
}

TEST_F(Clocked, UpdateAgeOnGetKeepsTouchedEntries) {
  LruCache<int, int> c(WithAge(10), WithUpdateAgeOnGet(), Clock());
  c.Set(1, 1);
  c.Set(2, 2);
  for (int i = 0; i < 6; i++) {
    now += 5;
    EXPECT_TRUE(c.Get(1).second) << i;
  }
  EXPECT_FALSE(c.Get(2).second);
}

TEST_F(Clocked, ExpiredEntryBehindLiveOneStillCounts) {
  LruCache<int, int> c(WithSize(3), WithAge(100), Clock());
  c.Set(1, 1);
  c.SetWithExpire(2, 2, std::chrono::system_clock::time_point(std::chrono::seconds(now + 10)));
  c.Set(3, 3);
  now += 50;                     // 2 has expired but 1, in front, has not
  EXPECT_TRUE(c.Exist(2));       // Exist does no expiry test
  c.Set(4, 4);  // 2 still counts: the live front entry 1 is evicted for size,
  EXPECT_FALSE(c.Exist(1));
  EXPECT_FALSE(c.Exist(2));  // and then 2, now at the front, is swept
  EXPECT_TRUE(c.Exist(3));
  EXPECT_TRUE(c.Exist(4));
  EXPECT_EQ(c.Len(), 2u);

  // Behind a live front it stays until looked up.
  c.SetWithExpire(5, 5, std::chrono::system_clock::time_point(std::chrono::seconds(now + 1)));
  now += 10;
  EXPECT_TRUE(c.Exist(5));
  EXPECT_FALSE(c.Get(5).second);
  EXPECT_FALSE(c.Exist(5));
}

TEST_F(Clocked, ExpiryWithoutAgeLimitIsOnlyKept) {
  LruCache<int, int> c(Clock());
  auto past = std::chrono::system_clock::time_point(std::chrono::seconds(now - 100)) + 700ms;
  c.SetWithExpire(1, 7, past);
  auto [v, exp, ok] = c.GetWithExpire(1);
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(exp, Seconds(std::chrono::seconds(now - 100)));  // truncated to whole seconds
  EXPECT_TRUE(c.Get(1).second);
  auto [mv, mexp, mok] = c.GetWithExpire(2);
  EXPECT_FALSE(mok);
  EXPECT_EQ(mexp, Seconds{});
}

TEST_F(Clocked, StaleReturnKeepsExpiredEntries) {
  LruCache<std::string, int> c(WithSize(10), WithAge(5), WithStale(true), Clock());
  auto past = std::chrono::system_clock::time_point(std::chrono::seconds(now - 1));
  c.SetWithExpire("q", 1, past);
  now += 100;
  auto [v, exp, ok] = c.GetWithExpire("q");
  EXPECT_TRUE(ok);
  EXPECT_EQ(exp, Seconds(std::chrono::seconds(now - 101)));
}

TEST(Lru, ExistDoesNotSaveFromEviction) {
  LruCache<int, int> c(WithSize(2));
  c.Set(1, 1);
  c.Set(2, 2);
  EXPECT_TRUE(c.Exist(1));
  c.Set(3, 3);
  EXPECT_FALSE(c.Exist(1));
}

TEST(Lru, ComputeAndEvictCallback) {
  std::vector<std::pair<int, int>> evicted;
  LruCache<int, int> c(WithSize(2), WithEvict([&](const int& k, const int& v) { evicted.emplace_back(k, v); }));
  auto incr = [](int old, bool) { return std::make_pair(old + 1, false); };
  EXPECT_EQ(c.Compute(1, incr), std::make_pair(1, true));
  EXPECT_EQ(c.Compute(1, incr), std::make_pair(2, true));
  auto del = [](int, bool) { return std::make_pair(99, true); };
  EXPECT_EQ(c.Compute(5, del), std::make_pair(0, false));  // absent: nothing stored
  EXPECT_FALSE(c.Exist(5));
  EXPECT_TRUE(evicted.empty());
  EXPECT_EQ(c.Compute(1, del), std::make_pair(0, false));
  EXPECT_FALSE(c.Exist(1));
  EXPECT_EQ(evicted, (std::vector<std::pair<int, int>>{{1, 2}}));

  c.Set(2, 2);
  c.Set(3, 3);
  c.Set(4, 4);  // size eviction of 2
  c.Delete(3);
  EXPECT_EQ(evicted, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}, {3, 3}}));
  c.Clear();  // no callback
  EXPECT_EQ(evicted.size(), 3u);
  EXPECT_EQ(c.Len(), 0u);
}

TEST(Lru, GetOrStoreMakesOnlyOnMiss) {
  LruCache<int, std::string> c;
  int calls = 0;
  auto make = [&] {
    calls++;
    return std::string("made");
  };
  EXPECT_EQ(c.GetOrStore(1, make), std::make_pair(std::string("made"), false));
  EXPECT_EQ(c.GetOrStore(1, make), std::make_pair(std::string("made"), true));
  EXPECT_EQ(calls, 1);
}

// The clone holds copies: a store through one cache is not seen by the other.
TEST(Lru, CloneToCopiesEntries) {
  LruCache<int, std::string> src;
  for (int i = 1; i <= 3; i++) src.Set(i, "v" + std::to_string(i));
  (void)src.Get(1);  // recency: 2, 3, 1

  LruCache<int, std::string> dst(WithSize(3));
  dst.Set(100, "gone");
  src.CloneTo(dst);
  EXPECT_FALSE(dst.Exist(100));
  for (int i = 1; i <= 3; i++) EXPECT_EQ(dst.Get(i).first, src.Get(i).first);

  dst.Set(2, "changed");
  EXPECT_EQ(src.Get(2).first, "v2");
  src.Set(3, "changed-too");
  EXPECT_EQ(dst.Get(3).first, "v3");

  src.Delete(1);
  EXPECT_TRUE(dst.Exist(1));
  dst.Clear();
  EXPECT_TRUE(src.Exist(2));

  // The recency order travels with the copy.
  LruCache<int, int> a, b(WithSize(3));
  for (int i = 1; i <= 3; i++) a.Set(i, i);
  (void)a.Get(1);
  a.CloneTo(b);
  b.Set(4, 4);
  EXPECT_FALSE(b.Exist(2));
  EXPECT_TRUE(b.Exist(1));
  a.CloneTo(a);  // cloning into itself changes nothing
  EXPECT_EQ(a.Len(), 3u);
}

TEST(Lru, NonPositiveLimitsAreOff) {
  auto c = New<int, int>(WithSize(0), WithAge(-1));
  for (int i = 0; i < 1000; i++) c->Set(i, i);
  EXPECT_EQ(c->Len(), 1000u);
  EXPECT_TRUE(c->Get(0).second);
}

}  // namespace
}  // namespace nimbra::lru
