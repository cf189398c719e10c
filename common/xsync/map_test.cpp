/*
 * Exercises Map first on one thread and then with threads racing. The single-threaded cases pin
 * lookups, bucket counts, growth, shrinking, iteration and clearing, mostly through Stats(), with
 * two key types whose MapHash overloads fix where a key lands. The concurrent cases join their
 * threads before checking totals, because those are settled only once the writers are done. The
 * last case destroys its map, flushes the epoch and then checks that no value is left alive.
 */
#include "common/xsync/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nimbra::xsync {

// A key whose hash the test chooses: bucket = v mod bucket count, one tag.
struct Placed {
  uint64_t v;
  friend bool operator==(const Placed&, const Placed&) = default;
};
// The first argument is ignored, so tests can work out a key's place: 320 falls in bucket 0 of 32
// and of 64, while 35 falls in bucket 3 of 32 but 35 of 64.
uint64_t MapHash(uint64_t, const Placed& k) { return k.v << 7; }

// Every key lands in one chain with one tag; only key comparison tells them apart.
struct Colliding {
  int v;
  friend bool operator==(const Colliding&, const Colliding&) = default;
};
uint64_t MapHash(uint64_t, const Colliding&) { return 0x1234500; }

namespace {

std::string Val(int i) { return "value-number-" + std::to_string(i) + "-long-enough-for-the-heap"; }

TEST(Map, ZeroValueIsReady) {
  Map<std::string, int> m;
  auto [v, ok] = m.Load("absent");
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(m.Size(), 0);
  MapStats s = m.Stats();
  EXPECT_EQ(s.root_buckets, 32u);
  EXPECT_EQ(s.stripes, 8u);
  EXPECT_NE(s.seed, 0u);
}

TEST(Map, Operations) {
  Map<std::string, std::string> m;
  m.Store("a", "1");
  EXPECT_EQ(m.Load("a"), std::make_pair(std::string("1"), true));
  m.Store("a", "2");
  EXPECT_EQ(m.Load("a").first, "2");

  // The flag says whether the value was already there: the stored "2" wins over "x", while "b" is
  // new and comes back with false.
  EXPECT_EQ(m.LoadOrStore("a", "x"), std::make_pair(std::string("2"), true));
  EXPECT_EQ(m.LoadOrStore("b", "3"), std::make_pair(std::string("3"), false));

  int calls = 0;
  auto maker = [&] {
    calls++;
    return std::string("made");
  };
  EXPECT_EQ(m.LoadOrStoreFn("b", maker), std::make_pair(std::string("3"), true));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(m.LoadOrStoreFn("c", maker), std::make_pair(std::string("made"), false));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m.Size(), 3);

  // A maker that throws stores nothing and leaves the chain unlocked.
  EXPECT_THROW(m.LoadOrStoreFn("d", []() -> std::string { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_FALSE(m.Load("d").second);
  m.Store("d", "4");
  EXPECT_TRUE(m.LoadAndDelete("d").second);

  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(std::string("2"), true));
  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(std::string(), false));
  EXPECT_FALSE(m.Load("a").second);
  EXPECT_EQ(m.Size(), 2);
}

TEST(Map, SameTagAndBucketAreToldApartByKey) {
  Map<Colliding, int> m;
  for (int i = 0; i < 12; i++) m.Store({i}, i * 10);
  // The counts fit five entries to a bucket: 5 + 5 + 2 in one chain, with the other 31 root
  // buckets empty.
  EXPECT_EQ(m.Stats().total_buckets, 32u + 2u);  // 12 entries: a root and two overflow buckets
  for (int i = 0; i < 12; i++) EXPECT_EQ(m.Load({i}), std::make_pair(i * 10, true)) << i;
  EXPECT_FALSE(m.Load({12}).second);
  // Emptied slots in the middle of the chain are reused; buckets stay linked.
  EXPECT_TRUE(m.LoadAndDelete({3}).second);
  EXPECT_TRUE(m.LoadAndDelete({7}).second);
  m.Store({100}, 1);
  m.Store({101}, 2);
  EXPECT_EQ(m.Stats().total_buckets, 34u);
  for (int i : {0, 1, 2, 4, 5, 6, 8, 9, 10, 11}) EXPECT_EQ(m.Load({i}).first, i * 10);
  EXPECT_EQ(m.Load({101}).first, 2);
  EXPECT_EQ(m.Size(), 12);
}

TEST(Map, GrowsOnlyWhenLoadedAndChainFullThenShrinks) {
  Map<Placed, int> m;
  // Ten keys in bucket 0: overflow buckets, no growth.
  for (uint64_t j = 0; j < 10; j++) m.Store({32 * j}, 1);
  EXPECT_EQ(m.Stats().total_buckets, 33u);
  // 111 more in the other buckets, at most four each: 121 entries, still 32 buckets.
  int added = 0;
  // Each j adds one key to each of buckets 1 to 31. Three full rounds give 93 keys and the fourth
  // gives 18, so buckets 1 to 18 hold four keys and 19 to 31 hold three. None is full, which
  // leaves bucket 0 as the only full chain.
  for (uint64_t j = 0; j < 4 && added < 111; j++) {
    for (uint64_t r = 1; r < 32 && added < 111; r++, added++) m.Store({32 * j + r}, 1);
  }
  MapStats s = m.Stats();
  EXPECT_EQ(s.size, 121);
  EXPECT_EQ(s.root_buckets, 32u);
  EXPECT_EQ(s.total_growths, 0);
  // An insertion into the full chain with more than 120 entries grows.
  m.Store({320}, 1);
  // Neither condition alone grew the table: the sixth key found bucket 0 full at size 5 and got an
  // overflow bucket, and the later keys went to chains with room.
  s = m.Stats();
  EXPECT_EQ(s.root_buckets, 64u);
  EXPECT_EQ(s.total_growths, 1);
  EXPECT_EQ(s.size, 122);

  std::vector<uint64_t> keys;
  // Rebuilds the list of stored keys, 11 for bucket 0 (320 included) and the same 111 others, so
  // it has to change together with the loops above.
  for (uint64_t j = 0; j <= 10; j++) keys.push_back(32 * j);
  added = 0;
  for (uint64_t j = 0; j < 4 && added < 111; j++) {
    for (uint64_t r = 1; r < 32 && added < 111; r++, added++) keys.push_back(32 * j + r);
  }
  for (uint64_t k : keys) ASSERT_TRUE(m.Load({k}).second) << k;

  // Delete down to {1, 2, 3}: three entries keep a 64-bucket table.
  for (uint64_t k : keys) {
    if (k != 1 && k != 2 && k != 3) {
      ASSERT_TRUE(m.LoadAndDelete({k}).second) << k;
    }
  }
  EXPECT_EQ(m.Stats().root_buckets, 64u);
  // Emptying bucket 3 with two entries left halves the table.
  EXPECT_TRUE(m.LoadAndDelete({3}).second);
  s = m.Stats();
  EXPECT_EQ(s.root_buckets, 32u);
  EXPECT_EQ(s.total_shrinks, 1);
  EXPECT_EQ(s.size, 2);
  EXPECT_TRUE(m.Load({1}).second);
  EXPECT_TRUE(m.Load({2}).second);
  // A 32-bucket table never shrinks.
  EXPECT_TRUE(m.LoadAndDelete({1}).second);
  EXPECT_TRUE(m.LoadAndDelete({2}).second);
  EXPECT_EQ(m.Stats().root_buckets, 32u);
  EXPECT_EQ(m.Stats().total_shrinks, 1);
  EXPECT_EQ(m.Size(), 0);
}

TEST(Map, ManyGrowsAndShrinksKeepEveryEntry) {
  Map<int, std::string> m;
  for (int i = 0; i < 20000; i++) m.Store(i, Val(i));
  EXPECT_GE(m.Stats().total_growths, 5);
  EXPECT_EQ(m.Size(), 20000);
  for (int i = 0; i < 20000; i += 2) ASSERT_TRUE(m.LoadAndDelete(i).second);
  // Only odd keys may remain, so this catches entries lost in a resize as well as deleted ones
  // that come back.
  for (int i = 0; i < 20000; i++) ASSERT_EQ(m.Load(i).second, i % 2 == 1) << i;
  for (int i = 1; i < 20000; i += 2) ASSERT_TRUE(m.LoadAndDelete(i).second);
  EXPECT_EQ(m.Size(), 0);
  EXPECT_GE(m.Stats().total_shrinks, 1);
  m.Store(5, "x");
  EXPECT_EQ(m.Load(5).first, "x");
}

TEST(Map, RangeStopsAndToleratesDeletion) {
  Map<int, int> m;
  for (int i = 0; i < 300; i++) m.Store(i, i);
  int visits = 0;
  m.Range([&](const int&, const int&) {
    visits++;
    return false;
  });
  EXPECT_EQ(visits, 1);

  // A multiset keeps repeats, so 300 elements and 300 distinct ones together show that each key
  // was visited exactly once, although entries were deleted on the way.
  std::multiset<int> seen;
  m.Range([&](const int& k, const int& v) {
    EXPECT_EQ(k, v);
    seen.insert(k);
    EXPECT_TRUE(m.LoadAndDelete(k).second);  // visit may modify the map
    return true;
  });
  EXPECT_EQ(seen.size(), 300u);
  EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), 300u);
  EXPECT_EQ(m.Size(), 0);
}

TEST(Map, ClearGivesFreshTable) {
  Map<int, std::string> m;
  for (int i = 0; i < 1000; i++) m.Store(i, Val(i));
  uint64_t seed = m.Stats().seed;
  m.Clear();
  MapStats s = m.Stats();
  EXPECT_EQ(s.root_buckets, 32u);
  EXPECT_NE(s.seed, seed);
  EXPECT_EQ(m.Size(), 0);
  EXPECT_FALSE(m.Load(7).second);
  m.Store(7, "seven");
  EXPECT_EQ(m.Load(7).first, "seven");
}

TEST(Map, ConcurrentMakerRunsOnce) {
  for (int round = 0; round < 20; round++) {
    Map<std::string, std::shared_ptr<int>> m;
    // calls counts maker runs and fresh counts callers told that they stored the value; both must
    // end at 1 for eight racing threads.
    std::atomic<int> calls{0}, fresh{0};
    std::vector<std::shared_ptr<int>> got(8);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
      ts.emplace_back([&, t] {
        auto [v, loaded] = m.LoadOrStoreFn("key", [&] {
          calls++;
          return std::make_shared<int>(t);
        });
        if (!loaded) fresh++;
        // Each thread writes only its own element and the vector is not resized, so no lock is
        // needed; the joins put these writes before the reads.
        got[t] = v;
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(fresh.load(), 1);
    // shared_ptr equality compares addresses, so this demands one shared object, not just equal
    // numbers.
    for (auto& g : got) EXPECT_EQ(g, got[0]);
  }
}

// Writers churn their own keys (driving grows, shrinks and entry reuse)
// while readers check keys that never change.
TEST(Map, ConcurrentChurnKeepsStableKeys) {
  Map<int, std::string> m;
  constexpr int kStable = 20;  // few enough that the table shrinks back
  // Stable keys are -1 to -20 and writers use 0 to 14999, so the two sets never meet.
  for (int i = 0; i < kStable; i++) m.Store(-1 - i, Val(i));
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> ts;
  for (int r = 0; r < 3; r++) {
    ts.emplace_back([&] {
      while (!stop.load()) {
        for (int i = 0; i < kStable; i++) {
          auto [v, ok] = m.Load(-1 - i);
          if (!ok || v != Val(i)) misses++;
        }
      }
    });
  }
  constexpr int kWriters = 5, kPerWriter = 3000;
  std::vector<std::thread> ws;
  for (int w = 0; w < kWriters; w++) {
    ws.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int round = 0; round < 3; round++) {
        for (int i = 0; i < kPerWriter; i++) m.Store(w * kPerWriter + i, Val(i));
        for (int i = 0; i < kPerWriter; i++) {
          int k = w * kPerWriter + static_cast<int>(rng() % kPerWriter);
          if (rng() % 2) {
            m.LoadAndDelete(k);
          } else {
            m.LoadOrStore(k, Val(k));
          }
        }
        // Empties the writer's whole range, including what LoadOrStore put back, so that only the
        // 20 stable keys are left for the final size check.
        for (int i = 0; i < kPerWriter; i++) m.LoadAndDelete(w * kPerWriter + i);
      }
    });
  }
  // Range has to meet each stable key once even during a resize; a key skipped or met twice
  // changes n.
  ts.emplace_back([&] {
    while (!stop.load()) {
      int n = 0;
      m.Range([&](const int& k, const std::string&) {
        if (k < 0) n++;
        return true;
      });
      if (n != kStable) misses++;
    }
  });
  // Writers are joined before stop is set, so the readers keep checking through the whole churn.
  for (auto& w : ws) w.join();
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(m.Size(), kStable);
  EXPECT_GE(m.Stats().total_growths, 1);
  EXPECT_GE(m.Stats().total_shrinks, 1);
}

TEST(Map, ClearRacingWritersStaysConsistent) {
  Map<int, std::string> m;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int w = 0; w < 4; w++) {
    ts.emplace_back([&, w] {
      for (int i = 0; !stop.load(); i = (i + 1) % 4000) {
        m.Store(w * 4000 + i, Val(i));
        // At i = 1 this asks for key 7 of the range, not stored yet in the first pass; at i = 600
        // it removes key 200, stored earlier unless a Clear took it.
        m.LoadAndDelete(w * 4000 + (i * 7) % 4000);
      }
    });
  }
  for (int i = 0; i < 50; i++) {
    // Waits for 200 entries so that Clear has something to drop, but gives up after 10000 yields
    // so the loop ends either way.
    for (int spin = 0; spin < 10000 && m.Size() < 200; spin++) std::this_thread::yield();
    m.Clear();
  }
  stop = true;
  for (auto& t : ts) t.join();
  int64_t n = 0;
  m.Range([&](const int&, const std::string&) {
    n++;
    return true;
  });
  EXPECT_EQ(n, m.Size());
}

// live is the number of existing instances. Declaring the copy constructor suppresses the implicit
// move constructor, so moves count as copies; assignment creates nothing and leaves the count
// alone.
struct Counted {
  static inline std::atomic<int> live{0};
  Counted() { live++; }
  Counted(const Counted&) { live++; }
  Counted& operator=(const Counted&) = default;
  ~Counted() { live--; }
};

TEST(Map, RetiredValuesAreDestroyed) {
  {
    Map<int, Counted> m;
    for (int i = 0; i < 1000; i++) m.Store(i, Counted{});
    for (int i = 0; i < 1000; i++) m.Store(i, Counted{});  // replaces every entry
    for (int i = 0; i < 500; i++) m.LoadAndDelete(i);
    m.Clear();
  }
  EXPECT_EQ(epoch::Flush(), 0u);
  EXPECT_EQ(Counted::live.load(), 0);
}

}  // namespace
}  // namespace nimbra::xsync
