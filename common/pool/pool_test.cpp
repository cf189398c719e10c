#include "common/pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/buf/buf.h"
#include "common/pool/upkeep.h"

namespace nimbra::pool {
namespace {

TEST(Pool, SizeClasses) {
  struct Case {
    int64_t size;
    size_t cap;
  } cases[] = {{1, 64}, {64, 64}, {65, 128}, {128, 128}, {100, 128}, {4097, 8192}, {65536, 65536}, {65537, 65537}};
  for (auto c : cases) {
    Bytes b = Get(c.size);
    EXPECT_EQ(b.len, static_cast<size_t>(c.size)) << c.size;
    EXPECT_EQ(b.cap, c.cap) << c.size;
    EXPECT_TRUE(Put(b).has_value());
  }
  Bytes zero = Get(0);
  EXPECT_EQ(zero.cap, 0u);
  EXPECT_EQ(zero.data, nullptr);
}

TEST(Pool, PutJudgesByCapacity) {
  auto a = NewAllocator();
  std::byte small[100];
  EXPECT_EQ(a->Put({small, 10, 100}).error().Message(), "allocator Put() incorrect buffer size");
  EXPECT_TRUE(a->Put({small, 10, 32}).has_value());
  EXPECT_TRUE(a->Put({nullptr, 0, 0}).has_value());
  // A class capacity goes back and is handed out again, contents kept.
  Bytes b = a->Get(100);
  b.data[0] = std::byte{0x5a};
  std::byte* p = b.data;
  ASSERT_TRUE(a->Put(b).has_value());
  Bytes again = a->Get(100);
  EXPECT_EQ(again.data, p);
  EXPECT_EQ(again.data[0], std::byte{0x5a});
  ASSERT_TRUE(a->Put(again).has_value());
}

TEST(Pool, NegativeSizeIsFatal) { EXPECT_DEATH((void)Get(-1), "alloc.Get: len out of range"); }

TEST(Pool, PacketBufferReturnsToClass8) {
  std::byte* storage;
  {
    pool::Buffer p = buf::NewPacket();
    EXPECT_EQ(p.Cap(), 16384u);
    EXPECT_TRUE(p.Empty());
    storage = p.Data();
  }
  Bytes b = Get(16384);
  EXPECT_EQ(b.data, storage);
  (void)Put(b);
}

TEST(Pool, GrowableBufferKeepsStorage) {
  std::string s = GetBuffer();
  s.assign(1000, 'x');
  size_t cap = s.capacity();
  PutBuffer(std::move(s));
  std::string back = GetBuffer();
  EXPECT_TRUE(back.empty());
  EXPECT_GE(back.capacity(), cap);
}

// Runs fn on a thread of its own, so the calling thread's cache of the
// default pool (filled by earlier cases) plays no part.
template <typename F>
void OnFreshThread(F fn) {
  std::thread t(fn);
  t.join();
}

TEST(PoolBound, BurstReturnedKeepsWithinBound) {
  struct Case {
    size_t size;
    size_t burst;
  } cases[] = {{64, 100}, {2048, 3000}, {16384, 10000}, {65536, 40}, {65536, 4000}};
  for (auto c : cases) {
    // The shared list alone, and the default pool behind a thread's cache.
    auto fresh = NewAllocator();
    for (Allocator* a : {fresh.get(), &Default()}) {
      int cls = ClassOf(c.size);
      size_t size = kMinSize << cls;
      ReleaseIdle(*a);
      OnFreshThread([&] {
        std::vector<Bytes> out;
        for (size_t i = 0; i < c.burst; ++i) out.push_back(a->Get(static_cast<int64_t>(c.size)));
        EXPECT_GE(Usage(*a, cls).out, c.burst * size);
        for (auto& b : out) ASSERT_TRUE(a->Put(b).has_value());
      });
      ClassUsage u = Usage(*a, cls);
      // The floor of 1 MiB, or a quarter of the burst; some kept for the next.
      EXPECT_LE(u.idle, std::max(kKeepFloorBytes, c.burst * size / kKeepPeakDivisor))
          << c.size << " x " << c.burst;
      EXPECT_GT(u.idle, 0u) << c.size << " x " << c.burst;
      EXPECT_EQ(u.idle, std::min(u.bound, c.burst * size)) << c.size << " x " << c.burst;
    }
  }
}

TEST(PoolTrim, FreesWhatStayedIdleForAWholeWindow) {
  auto a = NewAllocator();
  int cls = ClassOf(16384);
  std::vector<Bytes> out;
  for (int i = 0; i < 5000; ++i) out.push_back(a->Get(16384));
  for (auto& b : out) (void)a->Put(b);
  size_t kept = Usage(*a, cls).idle;
  ASSERT_GT(kept, 0u);
  // The window the burst came back in: nothing has been idle through it.
  EXPECT_EQ(Trim(*a), 0u);
  EXPECT_EQ(Usage(*a, cls).idle, kept);
  // Ten taken and given back in the next window stay; the rest goes.
  std::vector<Bytes> reused;
  for (int i = 0; i < 10; ++i) reused.push_back(a->Get(16384));
  for (auto& b : reused) (void)a->Put(b);
  EXPECT_EQ(Trim(*a), kept - 10 * 16384);
  EXPECT_EQ(Usage(*a, cls).idle, 10u * 16384);
  EXPECT_EQ(Trim(*a), 10u * 16384);
  ClassUsage u = Usage(*a, cls);
  EXPECT_EQ(u.idle, 0u);
  EXPECT_EQ(u.out, 0u);
  // The peak of the burst has aged out of the bound.
  EXPECT_EQ(u.bound, KeepBound(cls, 0) * 16384);
}

TEST(PoolTrim, ThreadCacheHandsOverWhatItDidNotUse) {
  int cls = ClassOf(4096);
  ReleaseIdle();  // every Get below allocates: the cache holds just what came back
  size_t out_before = Usage(Default(), cls).out;
  OnFreshThread([&] {
    std::vector<Bytes> out;
    for (int i = 0; i < 20; ++i) out.push_back(Get(4096));
    for (auto& b : out) (void)Put(b);
    // All twenty sit in this thread's cache, counted as out.
    EXPECT_EQ(Usage(Default(), cls).out, out_before + 20 * 4096);
    EXPECT_EQ(TrimThreadCache(), 0u);  // they came back in this window
    Bytes one = Get(4096);
    (void)Put(one);
    EXPECT_EQ(TrimThreadCache(), 19u * 4096);  // the one taken again stays
    EXPECT_EQ(Usage(Default(), cls).out, out_before + 4096);
    EXPECT_EQ(FlushThreadCache(), 4096u);
    EXPECT_EQ(Usage(Default(), cls).out, out_before);
  });
}

TEST(PoolRelease, ReleaseIdleFreesEveryIdleSharedBuffer) {
  auto fresh = NewAllocator();
  for (Allocator* a : {fresh.get(), &Default()}) {
    size_t idle = 0;
    OnFreshThread([&] {
      for (size_t size : {64, 1500, 16384, 32768, 65536}) {
        std::vector<Bytes> out;
        for (int i = 0; i < 300; ++i) out.push_back(a->Get(static_cast<int64_t>(size)));
        for (auto& b : out) (void)a->Put(b);
      }
    });
    for (int c = 0; c < kClasses; ++c) idle += Usage(*a, c).idle;
    ASSERT_GT(idle, 0u);
    EXPECT_EQ(ReleaseIdle(*a), idle);
    for (int c = 0; c < kClasses; ++c) EXPECT_EQ(Usage(*a, c).idle, 0u) << c;
  }
}

// Buffers change hands between threads (taken on one, given back on
// another) while trims and releases run: no buffer is handed out twice, and
// every one comes back (run under ThreadSanitizer by scripts/tsan.sh).
TEST(PoolConcurrency, ManyThreadsWithTrimsLoseAndShareNothing) {
  constexpr int kThreads = 12;
  constexpr int kRounds = 300;
  const size_t sizes[] = {64, 2048, 16384, 65536};
  size_t out_before[std::size(sizes)];
  for (size_t i = 0; i < std::size(sizes); ++i) out_before[i] = Usage(Default(), ClassOf(sizes[i])).out;

  std::mutex handoff_mu;
  std::vector<Bytes> handoff;  // taken by one thread, given back by another
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread trimmer([&] {
    for (int i = 0; !done.load(); ++i) {
      if (i % 50 == 49)
        ReleaseIdle();
      else
        Trim();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto mark = [](const Bytes& b, uint32_t tag) { std::memcpy(b.data, &tag, sizeof tag); };
      auto marked = [](const Bytes& b, uint32_t tag) {
        uint32_t got;
        std::memcpy(&got, b.data, sizeof got);
        return got == tag;
      };
      for (int r = 0; r < kRounds; ++r) {
        size_t size = sizes[(t + r) % std::size(sizes)];
        int n = 1 + (r * 7 + t) % 60;  // across the cache's batch and its limit
        std::vector<Bytes> held;
        for (int i = 0; i < n; ++i) {
          Bytes b = Get(static_cast<int64_t>(size));
          mark(b, static_cast<uint32_t>(t << 16 | i));
          held.push_back(b);
        }
        for (int i = 0; i < n; ++i)
          if (!marked(held[i], static_cast<uint32_t>(t << 16 | i))) failures.fetch_add(1);
        {
          std::lock_guard lock(handoff_mu);
          handoff.push_back(held.back());
          held.back() = handoff.front();
          handoff.erase(handoff.begin());
        }
        for (auto& b : held) (void)Put(b);
        if (r % 40 == 0) TrimThreadCache();
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  trimmer.join();
  OnFreshThread([&] {
    for (auto& b : handoff) (void)Put(b);
  });
  EXPECT_EQ(failures.load(), 0);
  for (size_t i = 0; i < std::size(sizes); ++i)
    EXPECT_EQ(Usage(Default(), ClassOf(sizes[i])).out, out_before[i]) << sizes[i];
}

}  // namespace
}  // namespace nimbra::pool
