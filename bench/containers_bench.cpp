// The concurrent map against a reader-writer-locked std::unordered_map, and
// the LRU cache's hit and store paths. Figures only.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/lru/lru.h"
#include "common/xsync/map.h"

namespace {

// Times lookups and stores on two concurrent maps under the same driver, then the hit and store
// paths of an LRU cache. The key table and each map are built on first use and shared by all
// threads of a run. Both map types offer the same Load and Store, which is what lets one template
// drive either of them.
constexpr uint64_t kKeys = 1 << 14;

template <class K>
K MakeKey(uint64_t i);
template <>
uint64_t MakeKey<uint64_t>(uint64_t i) {
  return i;
}
template <>
std::string MakeKey<std::string>(uint64_t i) {
  // The multiplier spreads the digits while keeping keys distinct, as the product fits in 64 bits
  // for every index used; i = 2 gives "conn-5308871522".
  return "conn-" + std::to_string(i * 2654435761u);
}

template <class K>
const std::vector<K>& Keys() {
  static const std::vector<K> keys = [] {
    std::vector<K> v;
    for (uint64_t i = 0; i < kKeys; i++) v.push_back(MakeKey<K>(i));
    return v;
  }();
  return keys;
}

// The baseline map: loads share the lock and stores take it alone. Load returns a copy of the
// value, so nothing refers into the map once the lock is released; a missing key gives zero and
// false.
template <class K>
struct Locked {
  std::shared_mutex mu;
  std::unordered_map<K, uint64_t> m;
  std::pair<uint64_t, bool> Load(const K& k) {
    std::shared_lock lk(mu);
    auto it = m.find(k);
    return it == m.end() ? std::make_pair(uint64_t{0}, false) : std::make_pair(it->second, true);
  }
  void Store(const K& k, uint64_t v) {
    std::unique_lock lk(mu);
    m[k] = v;
  }
};

// One map for each pair of types, allocated once and kept until the process ends. Benchmarks of
// the same pair reuse it, but Run stores only to keys already present, so its size stays at kKeys.
template <class M, class K>
M& Filled() {
  static M* m = [] {
    auto* mm = new M;
    for (uint64_t i = 0; i < kKeys; i++) mm->Store(Keys<K>()[i], i);
    return mm;
  }();
  return *m;
}

// Every thread walks the keys from its own offset; `store_every` = 0 is
// read-only, 10 means one store in ten operations.
template <class M, class K>
void Run(benchmark::State& state, int store_every) {
  M& m = Filled<M, K>();
  const auto& keys = Keys<K>();
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  uint64_t sum = 0;
  for (auto _ : state) {
    // The mask replaces a modulo and works only because kKeys is a power of two. Thread 3 starts
    // at 23757, which maps to slot 7374.
    const K& k = keys[i & (kKeys - 1)];
    // Zero is tested first, which also avoids a modulo by zero; a value of 1 makes every operation
    // a store.
    if (store_every != 0 && i % store_every == 0) {
      m.Store(k, i);
    } else {
      sum += m.Load(k).first;
    }
    i++;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

template <class K>
using XMap = nimbra::xsync::Map<K, uint64_t>;

void BM_XsyncLoad_U64(benchmark::State& s) { Run<XMap<uint64_t>, uint64_t>(s, 0); }
void BM_LockedLoad_U64(benchmark::State& s) { Run<Locked<uint64_t>, uint64_t>(s, 0); }
void BM_XsyncLoad_Text(benchmark::State& s) { Run<XMap<std::string>, std::string>(s, 0); }
void BM_LockedLoad_Text(benchmark::State& s) { Run<Locked<std::string>, std::string>(s, 0); }
void BM_XsyncMixed10_U64(benchmark::State& s) { Run<XMap<uint64_t>, uint64_t>(s, 10); }
void BM_LockedMixed10_U64(benchmark::State& s) { Run<Locked<uint64_t>, uint64_t>(s, 10); }
void BM_XsyncStore_U64(benchmark::State& s) { Run<XMap<uint64_t>, uint64_t>(s, 1); }
void BM_LockedStore_U64(benchmark::State& s) { Run<Locked<uint64_t>, uint64_t>(s, 1); }

// Expands to calls chained onto the registration, giving a one-thread and an eight-thread run,
// both measured by wall clock.
#define THREADS ->Threads(1)->Threads(8)->UseRealTime()
BENCHMARK(BM_XsyncLoad_U64) THREADS;
BENCHMARK(BM_LockedLoad_U64) THREADS;
BENCHMARK(BM_XsyncLoad_Text) THREADS;
BENCHMARK(BM_LockedLoad_Text) THREADS;
BENCHMARK(BM_XsyncMixed10_U64) THREADS;
BENCHMARK(BM_LockedMixed10_U64) THREADS;
BENCHMARK(BM_XsyncStore_U64) THREADS;
BENCHMARK(BM_LockedStore_U64) THREADS;

void BM_LruGet(benchmark::State& state) {
  nimbra::lru::LruCache<uint64_t, uint64_t> c(nimbra::lru::WithSize(4096));
  for (uint64_t i = 0; i < 4096; i++) c.Set(i, i);
  uint64_t i = 0, sum = 0;
  // The mask keeps lookups within the 4096 keys just stored.
  for (auto _ : state) sum += c.Get(i++ & 4095).first;
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruGet);

// New keys into a full cache: every store evicts the oldest entry.
void BM_LruSetEvicting(benchmark::State& state) {
  nimbra::lru::LruCache<uint64_t, uint64_t> c(nimbra::lru::WithSize(4096));
  uint64_t i = 0;
  for (auto _ : state) {
    // Keys never repeat within a run: the first 4096 stores fill the cache, and evictions begin
    // with key 4096.
    c.Set(i, i);
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruSetEvicting);

void BM_LruGetWithAge(benchmark::State& state) {
  nimbra::lru::LruCache<std::string, uint64_t> c(nimbra::lru::WithSize(4096), nimbra::lru::WithAge(600));
  const auto& keys = Keys<std::string>();
  // Only the first 4096 of the shared text keys are stored, matching the mask used below.
  for (uint64_t i = 0; i < 4096; i++) c.Set(keys[i], i);
  uint64_t i = 0, sum = 0;
  for (auto _ : state) sum += c.Get(keys[i++ & 4095]).first;
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruGetWithAge);

}  // namespace

BENCHMARK_MAIN();
