// Map: a concurrent hash map with lock-free lookups.
//
// Each root bucket is one cache line holding five slots (a tag byte and an
// entry pointer each), the link to its overflow chain and the one lock that
// guards the whole chain. Lookups take no lock: entries are immutable once
// published (an update swaps in a new entry), and tag words, entry pointers
// and links are atomics published in an order that readers tolerate. The
// element count lives in striped counters. A grow or shrink builds a new
// table; writers that meet it help move buckets in chunks.
//
// Memory: a replaced or deleted entry, and a table replaced by a resize, may
// still be read by a lookup that loaded it earlier, so they are retired to the
// epoch domain (epoch.h) and destroyed only when no pinned reader remains.
// A deleted value is therefore destroyed a little later, on some thread.
//
// A zero-constructed map is ready; the first operation allocates its table.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/errors/error.h"
#include "common/maphash/maphash.h"
#include "common/xsync/epoch.h"

namespace nimbra::xsync {

namespace detail {

inline constexpr int kEntriesPerBucket = 5;
inline constexpr size_t kMinTableLen = 32;
inline constexpr double kLoadFactor = 0.75;
inline constexpr size_t kShrinkFraction = 128;
inline constexpr size_t kMinStripes = 8;
inline constexpr size_t kMaxStripes = 32;
inline constexpr size_t kMinTransferChunk = 64;
inline constexpr uint64_t kHelperMask = 31;
inline constexpr uint64_t kResizing = 32;
inline constexpr uint64_t kBroadcast = 0x0101010101010101ull;
inline constexpr uint64_t kSlotHighBits = 0x0000008080808080ull;  // the five slot bytes

// Number of helpers a resize admits: processors - 1, within [1, 31].
int HelpLimit();

// Marks (0x80) each of the five slot bytes of w that is zero; bytes above a
// zero byte may be marked falsely, which callers tolerate (the lowest mark is
// always exact, and a key comparison follows every tag match).
inline uint64_t MarkZeroBytes(uint64_t w) { return (w - kBroadcast) & ~w & kSlotHighBits; }
inline int FirstMarked(uint64_t marks) { return std::countr_zero(marks) >> 3; }
inline uint64_t TagShift(int slot) { return static_cast<uint64_t>(slot) * 8; }

// A compact futex-backed lock (4 bytes) for the spare room of a bucket line.
class BucketLock {
 public:
  void lock() {
    uint32_t c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    for (int i = 0; i < 64; i++) {
      c = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
    }
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  std::atomic<uint32_t> state_{0};  // 0 free, 1 held, 2 held with waiters
};

// Holds a bucket lock until released; also releases it when a maker throws.
class LockHold {
 public:
  explicit LockHold(BucketLock& l) : l_(&l) { l.lock(); }
  ~LockHold() {
    if (l_ != nullptr) l_->unlock();
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  void Release() {
    l_->unlock();
    l_ = nullptr;
  }

 private:
  BucketLock* l_;
};

struct alignas(64) Stripe {
  std::atomic<int64_t> c{0};
};
static_assert(sizeof(Stripe) == 64);

inline size_t StripesFor(size_t buckets) { return std::clamp(buckets >> 10, kMinStripes, kMaxStripes); }

}  // namespace detail

// Diagnostic view of a map's current table.
struct MapStats {
  size_t root_buckets = 0;
  size_t total_buckets = 0;  // roots plus overflow buckets
  size_t stripes = 0;
  int64_t size = 0;
  uint64_t seed = 0;
  int64_t total_growths = 0;
  int64_t total_shrinks = 0;
};

template <class K, class V>
class Map {
 public:
  Map() = default;
  ~Map();
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // (value, true) when present, else (V{}, false). Lock-free.
  std::pair<V, bool> Load(const K& key);
  // Sets the key's value, inserting it when absent.
  void Store(const K& key, V value);
  // (existing, true), or stores value and returns (value, false).
  std::pair<V, bool> LoadOrStore(const K& key, V value);
  // (existing, true), or calls make() once, stores and returns (made, false).
  // make runs under the chain's lock and must not call into this map.
  template <class F>
  std::pair<V, bool> LoadOrStoreFn(const K& key, F&& make);
  // Removes the key: (its value, true), or (V{}, false) when absent.
  std::pair<V, bool> LoadAndDelete(const K& key);
  // Calls visit(key, value) -> bool for the entries until it returns false.
  // Each bucket chain is copied under its lock and visited with no lock held,
  // so visit may use this map. No entry of the walked table is visited twice.
  template <class F>
  void Range(F&& visit);
  // Number of entries (a racy sum under concurrent writes).
  int64_t Size();
  // Removes every entry (a fresh table with a new seed).
  void Clear();

  MapStats Stats();

 private:
  struct Entry {
    K key;
    V value;
  };
  struct alignas(64) Bucket {
    std::atomic<uint64_t> meta{0};  // byte i: tag of slot i, 0 when empty
    std::atomic<Entry*> entries[detail::kEntriesPerBucket] = {};
    std::atomic<Bucket*> next{nullptr};
    detail::BucketLock mu;  // only a root bucket's lock is used
  };
  static_assert(sizeof(Bucket) == 64, "a bucket is one cache line");

  struct Table {
    Table(size_t n, uint64_t s)
        : buckets(new Bucket[n]), len(n), stripes(new detail::Stripe[detail::StripesFor(n)]),
          nstripes(detail::StripesFor(n)), seed(s) {}
    ~Table() {
      for (size_t i = 0; i < len; i++) {
        Bucket* b = buckets[i].next.load(std::memory_order_relaxed);
        while (b != nullptr) {
          Bucket* n = b->next.load(std::memory_order_relaxed);
          delete b;
          b = n;
        }
      }
      delete[] buckets;
      delete[] stripes;
    }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    int64_t SumSize() const {
      int64_t s = 0;
      for (size_t i = 0; i < nstripes; i++) s += stripes[i].c.load(std::memory_order_seq_cst);
      return s;
    }
    void AddSize(size_t root, int64_t delta) {
      stripes[root & (nstripes - 1)].c.fetch_add(delta, std::memory_order_seq_cst);
    }
    // Frees the entries too: for a table dropped by Clear or the destructor
    // (a resize moves the same entries into the new table instead).
    void DeleteEntries() {
      for (size_t i = 0; i < len; i++) {
        for (Bucket* b = &buckets[i]; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
          for (auto& slot : b->entries) delete slot.load(std::memory_order_relaxed);
        }
      }
    }

    Bucket* buckets;
    size_t len;
    detail::Stripe* stripes;
    size_t nstripes;
    uint64_t seed;
  };

  enum class Op { kKeep, kStore, kDelete };
  enum class LoadKind { kNone, kLoadOrCompute, kLoadAndDelete };
  enum ResizeHint { kGrow = 0, kShrink = 1, kClear = 2 };

  struct Located {
    Bucket* root;
    size_t index;
    uint8_t tag;
  };

  static Located Locate(Table* t, const K& key) {
    uint64_t h = maphash::Comparable(t->seed, key);
    size_t idx = static_cast<size_t>(h >> 7) & (t->len - 1);
    return {&t->buckets[idx], idx, static_cast<uint8_t>((h & 0x7f) | 0x80)};
  }

  // Lock-free slot search of one chain.
  static Entry* Find(Bucket* root, uint8_t tag, const K& key) {
    const uint64_t tags = detail::kBroadcast * tag;
    for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_seq_cst)) {
      uint64_t meta = b->meta.load(std::memory_order_seq_cst);
      for (uint64_t m = detail::MarkZeroBytes(meta ^ tags); m != 0; m &= m - 1) {
        Entry* e = b->entries[detail::FirstMarked(m)].load(std::memory_order_seq_cst);
        if (e != nullptr && e->key == key) return e;
      }
    }
    return nullptr;
  }

  static void RetireEntry(Entry* e) { epoch::RetireDelete(e); }
  static void RetireTable(Table* t) { epoch::RetireDelete(t); }
  static void RetireTableWithEntries(Table* t) {
    epoch::Retire(t, [](void* p) {
      auto* tt = static_cast<Table*>(p);
      tt->DeleteEntries();
      delete tt;
    });
  }

  Table* EnsureInit() {
    Table* t = table_.load(std::memory_order_seq_cst);
    if (t != nullptr) return t;
    auto* fresh = new Table(min_table_len_, maphash::MakeSeed());
    Table* expected = nullptr;
    if (table_.compare_exchange_strong(expected, fresh, std::memory_order_seq_cst)) return fresh;
    delete fresh;
    return expected;
  }

  // fn(const V* old, V& out) -> Op; old is null when the key is absent.
  template <class F>
  std::pair<V, bool> DoCompute(const K& key, F&& fn, LoadKind kind);
  void Resize(Table* known, ResizeHint hint);
  void HelpResize(uint64_t id);
  void WaitForResize();
  void Transfer(Table* from, Table* to);
  static int64_t TransferBucket(Bucket* root, Table* to);
  static void AppendToBucket(uint8_t tag, Entry* e, Bucket* root);

  std::atomic<int64_t> total_growths_{0};
  std::atomic<int64_t> total_shrinks_{0};
  std::atomic<Table*> table_{nullptr};
  std::atomic<Table*> next_table_{nullptr};
  // Bits 0-4: registered helpers; bit 5: resizing; bits 6+: resizes done.
  std::atomic<uint64_t> resize_ctl_{0};
  std::mutex resize_mu_;
  std::condition_variable resize_cond_;
  std::atomic<uint64_t> resize_idx_{0};
  size_t min_table_len_ = detail::kMinTableLen;
  bool grow_only_ = false;
};

template <class K, class V>
Map<K, V>::~Map() {
  if (Table* n = next_table_.load(std::memory_order_relaxed)) delete n;
  if (Table* t = table_.load(std::memory_order_relaxed)) {
    t->DeleteEntries();
    delete t;
  }
}

template <class K, class V>
std::pair<V, bool> Map<K, V>::Load(const K& key) {
  EnsureInit();
  epoch::Guard g;
  Table* t = table_.load(std::memory_order_seq_cst);
  Located loc = Locate(t, key);
  if (Entry* e = Find(loc.root, loc.tag, key)) return {e->value, true};
  return {V{}, false};
}

template <class K, class V>
void Map<K, V>::Store(const K& key, V value) {
  DoCompute(
      key,
      [&](const V*, V& out) {
        out = std::move(value);
        return Op::kStore;
      },
      LoadKind::kNone);
}

template <class K, class V>
std::pair<V, bool> Map<K, V>::LoadOrStore(const K& key, V value) {
  return DoCompute(
      key,
      [&](const V* old, V& out) {
        if (old != nullptr) return Op::kKeep;
        out = std::move(value);
        return Op::kStore;
      },
      LoadKind::kLoadOrCompute);
}

template <class K, class V>
template <class F>
std::pair<V, bool> Map<K, V>::LoadOrStoreFn(const K& key, F&& make) {
  return DoCompute(
      key,
      [&](const V* old, V& out) {
        if (old != nullptr) return Op::kKeep;
        out = make();
        return Op::kStore;
      },
      LoadKind::kLoadOrCompute);
}

template <class K, class V>
std::pair<V, bool> Map<K, V>::LoadAndDelete(const K& key) {
  return DoCompute(
      key, [](const V*, V&) { return Op::kDelete; }, LoadKind::kLoadAndDelete);
}

template <class K, class V>
template <class F>
std::pair<V, bool> Map<K, V>::DoCompute(const K& key, F&& fn, LoadKind kind) {
  EnsureInit();
  epoch::Guard g;
  for (;;) {
    Table* t = table_.load(std::memory_order_seq_cst);
    const size_t len = t->len;
    Located loc = Locate(t, key);
    if (kind != LoadKind::kNone) {
      Entry* e = Find(loc.root, loc.tag, key);
      if (kind == LoadKind::kLoadOrCompute && e != nullptr) return {e->value, true};
      if (kind == LoadKind::kLoadAndDelete && e == nullptr) return {V{}, false};
    }
    detail::LockHold hold(loc.root->mu);
    uint64_t ctl = resize_ctl_.load(std::memory_order_seq_cst);
    if (ctl & detail::kResizing) {
      hold.Release();
      HelpResize(ctl >> 5);
      continue;
    }
    if (table_.load(std::memory_order_seq_cst) != t) {
      hold.Release();
      continue;
    }

    Bucket* empty_bucket = nullptr;
    int empty_slot = 0;
    Bucket* last = loc.root;
    const uint64_t tags = detail::kBroadcast * loc.tag;
    for (Bucket* b = loc.root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
      last = b;
      const uint64_t meta = b->meta.load(std::memory_order_relaxed);
      if (empty_bucket == nullptr) {
        if (uint64_t z = detail::MarkZeroBytes(meta)) {
          empty_bucket = b;
          empty_slot = detail::FirstMarked(z);
        }
      }
      for (uint64_t m = detail::MarkZeroBytes(meta ^ tags); m != 0; m &= m - 1) {
        const int i = detail::FirstMarked(m);
        Entry* e = b->entries[i].load(std::memory_order_relaxed);
        if (e == nullptr || !(e->key == key)) continue;
        // Found.
        V out{};
        Op op = fn(&e->value, out);
        if (op == Op::kKeep) {
          V old = e->value;
          hold.Release();
          return {std::move(old), true};
        }
        if (op == Op::kStore) {
          b->entries[i].store(new Entry{key, std::move(out)}, std::memory_order_seq_cst);
          hold.Release();
          V old = e->value;
          RetireEntry(e);
          return {std::move(old), true};
        }
        const uint64_t new_meta = meta & ~(uint64_t{0xff} << detail::TagShift(i));
        b->meta.store(new_meta, std::memory_order_seq_cst);
        b->entries[i].store(nullptr, std::memory_order_seq_cst);
        hold.Release();
        t->AddSize(loc.index, -1);
        V old = e->value;
        RetireEntry(e);
        if (new_meta == 0) Resize(t, kShrink);
        return {std::move(old), true};
      }
    }

    if (empty_bucket != nullptr) {
      V out{};
      if (fn(nullptr, out) != Op::kStore) {
        hold.Release();
        return {V{}, false};
      }
      auto* e = new Entry{key, std::move(out)};
      const uint64_t meta = empty_bucket->meta.load(std::memory_order_relaxed);
      empty_bucket->meta.store(meta | (uint64_t{loc.tag} << detail::TagShift(empty_slot)), std::memory_order_seq_cst);
      empty_bucket->entries[empty_slot].store(e, std::memory_order_seq_cst);
      hold.Release();
      t->AddSize(loc.index, 1);
      return {e->value, false};
    }

    // Chain full: grow when the table is loaded enough, else chain a bucket.
    if (t->SumSize() > static_cast<int64_t>(static_cast<double>(len) * detail::kEntriesPerBucket * detail::kLoadFactor)) {
      hold.Release();
      Resize(t, kGrow);
      continue;
    }
    V out{};
    if (fn(nullptr, out) != Op::kStore) {
      hold.Release();
      return {V{}, false};
    }
    auto* e = new Entry{key, std::move(out)};
    auto* nb = new Bucket;
    nb->meta.store(loc.tag, std::memory_order_relaxed);
    nb->entries[0].store(e, std::memory_order_relaxed);
    last->next.store(nb, std::memory_order_seq_cst);
    hold.Release();
    t->AddSize(loc.index, 1);
    return {e->value, false};
  }
}

template <class K, class V>
void Map<K, V>::Resize(Table* known, ResizeHint hint) {
  const size_t known_len = known->len;
  if (hint == kShrink) {
    if (grow_only_ || known_len == min_table_len_ ||
        known->SumSize() > static_cast<int64_t>((known_len * detail::kEntriesPerBucket) / detail::kShrinkFraction)) {
      return;
    }
  }
  uint64_t ctl = resize_ctl_.load(std::memory_order_seq_cst);
  if (ctl & detail::kResizing) {
    HelpResize(ctl >> 5);
    return;
  }
  const uint64_t base = ctl & ~detail::kHelperMask;
  uint64_t expected = base;
  if (!resize_ctl_.compare_exchange_strong(expected, base + detail::kResizing, std::memory_order_seq_cst)) {
    HelpResize(base >> 5);
    return;
  }

  Table* t = table_.load(std::memory_order_seq_cst);
  Table* nt = nullptr;
  switch (hint) {
    case kGrow:
      nt = new Table(t->len << 1, t->seed);
      total_growths_.fetch_add(1, std::memory_order_relaxed);
      break;
    case kShrink:
      if (!(t->len > min_table_len_ &&
            t->SumSize() <= static_cast<int64_t>((t->len * detail::kEntriesPerBucket) / detail::kShrinkFraction))) {
        std::lock_guard lk(resize_mu_);
        resize_ctl_.store(base + 2 * detail::kResizing, std::memory_order_seq_cst);
        resize_cond_.notify_all();
        return;
      }
      nt = new Table(t->len >> 1, t->seed);
      total_shrinks_.fetch_add(1, std::memory_order_relaxed);
      break;
    case kClear:
      nt = new Table(min_table_len_, maphash::MakeSeed());
      break;
    default:
      Fatal(fmt::format("unexpected resize hint: {}", static_cast<int>(hint)));
  }
  if (hint != kClear) {
    resize_idx_.store(0, std::memory_order_seq_cst);
    next_table_.store(nt, std::memory_order_seq_cst);
    Transfer(t, nt);
  }
  while ((resize_ctl_.load(std::memory_order_seq_cst) & detail::kHelperMask) != 0) std::this_thread::yield();
  table_.store(nt, std::memory_order_seq_cst);
  next_table_.store(nullptr, std::memory_order_seq_cst);
  {
    std::lock_guard lk(resize_mu_);
    for (;;) {
      expected = base + detail::kResizing;
      if (resize_ctl_.compare_exchange_weak(expected, base + 2 * detail::kResizing, std::memory_order_seq_cst)) break;
      std::this_thread::yield();
    }
    resize_cond_.notify_all();
  }
  if (hint == kClear) {
    RetireTableWithEntries(t);
  } else {
    RetireTable(t);
  }
}

template <class K, class V>
void Map<K, V>::HelpResize(uint64_t id) {
  for (;;) {
    uint64_t ctl = resize_ctl_.load(std::memory_order_seq_cst);
    if ((ctl >> 5) != id) return;
    // Both loads fall inside resize `id` (checked before and, by the
    // registration below, after); a pair other than (old, new) is retried.
    Table* t = table_.load(std::memory_order_seq_cst);
    Table* nt = next_table_.load(std::memory_order_seq_cst);
    if (nt == nullptr || nt == t) {
      std::this_thread::yield();
      continue;
    }
    for (;;) {
      ctl = resize_ctl_.load(std::memory_order_seq_cst);
      if ((ctl >> 5) != id || (ctl & detail::kHelperMask) >= static_cast<uint64_t>(detail::HelpLimit())) break;
      if (resize_ctl_.compare_exchange_weak(ctl, ctl + 1, std::memory_order_seq_cst)) {
        Transfer(t, nt);
        resize_ctl_.fetch_sub(1, std::memory_order_seq_cst);
        break;
      }
    }
    WaitForResize();
    return;
  }
}

template <class K, class V>
void Map<K, V>::WaitForResize() {
  std::unique_lock lk(resize_mu_);
  while (resize_ctl_.load(std::memory_order_seq_cst) & detail::kResizing) resize_cond_.wait(lk);
}

template <class K, class V>
void Map<K, V>::Transfer(Table* from, Table* to) {
  const size_t old_len = from->len;
  const size_t chunk = std::max<size_t>((old_len >> 3) / static_cast<size_t>(detail::HelpLimit()), detail::kMinTransferChunk);
  const size_t limit = std::min(old_len, to->len);
  for (;;) {
    const size_t start = resize_idx_.fetch_add(chunk, std::memory_order_seq_cst);
    if (start >= limit) return;
    const size_t end = std::min(start + chunk, limit);
    int64_t moved = 0;
    for (size_t i = start; i < end; i++) {
      for (size_t j = i; j < old_len; j += limit) moved += TransferBucket(&from->buckets[j], to);
    }
    to->AddSize(start, moved);
  }
}

template <class K, class V>
int64_t Map<K, V>::TransferBucket(Bucket* root, Table* to) {
  int64_t n = 0;
  root->mu.lock();
  for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
    for (auto& slot : b->entries) {
      Entry* e = slot.load(std::memory_order_relaxed);
      if (e == nullptr) continue;
      Located loc = Locate(to, e->key);
      AppendToBucket(loc.tag, e, loc.root);
      n++;
    }
  }
  root->mu.unlock();
  return n;
}

template <class K, class V>
void Map<K, V>::AppendToBucket(uint8_t tag, Entry* e, Bucket* root) {
  // The destination table is not visible to readers until it is published,
  // and each destination chain has one writer, so relaxed stores suffice.
  Bucket* b = root;
  for (;;) {
    for (int i = 0; i < detail::kEntriesPerBucket; i++) {
      if (b->entries[i].load(std::memory_order_relaxed) == nullptr) {
        b->meta.store(b->meta.load(std::memory_order_relaxed) | (uint64_t{tag} << detail::TagShift(i)),
                      std::memory_order_relaxed);
        b->entries[i].store(e, std::memory_order_relaxed);
        return;
      }
    }
    Bucket* next = b->next.load(std::memory_order_relaxed);
    if (next == nullptr) {
      auto* nb = new Bucket;
      nb->meta.store(tag, std::memory_order_relaxed);
      nb->entries[0].store(e, std::memory_order_relaxed);
      b->next.store(nb, std::memory_order_relaxed);
      return;
    }
    b = next;
  }
}

template <class K, class V>
template <class F>
void Map<K, V>::Range(F&& visit) {
  EnsureInit();
  epoch::Guard g;
  Table* t = table_.load(std::memory_order_seq_cst);
  std::vector<Entry*> scratch;
  scratch.reserve(16 * detail::kEntriesPerBucket);
  for (size_t i = 0; i < t->len; i++) {
    Bucket* root = &t->buckets[i];
    root->mu.lock();
    for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
      for (auto& slot : b->entries) {
        if (Entry* e = slot.load(std::memory_order_relaxed)) scratch.push_back(e);
      }
    }
    root->mu.unlock();
    for (Entry* e : scratch) {
      if (!visit(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
    }
    scratch.clear();
  }
}

template <class K, class V>
int64_t Map<K, V>::Size() {
  EnsureInit();
  epoch::Guard g;
  return table_.load(std::memory_order_seq_cst)->SumSize();
}

template <class K, class V>
void Map<K, V>::Clear() {
  EnsureInit();
  epoch::Guard g;
  Resize(table_.load(std::memory_order_seq_cst), kClear);
}

template <class K, class V>
MapStats Map<K, V>::Stats() {
  EnsureInit();
  epoch::Guard g;
  Table* t = table_.load(std::memory_order_seq_cst);
  MapStats s;
  s.root_buckets = t->len;
  s.stripes = t->nstripes;
  s.size = t->SumSize();
  s.seed = t->seed;
  s.total_growths = total_growths_.load(std::memory_order_relaxed);
  s.total_shrinks = total_shrinks_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < t->len; i++) {
    for (Bucket* b = &t->buckets[i]; b != nullptr; b = b->next.load(std::memory_order_seq_cst)) s.total_buckets++;
  }
  return s;
}

}  // namespace nimbra::xsync
