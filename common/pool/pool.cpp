#include "common/pool/pool.h"

#include "common/pool/upkeep.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace nimbra::pool {

int ClassOf(size_t size) {
  if (size <= kMinSize) return 0;
  int msb = std::bit_width(size) - 1;
  return std::has_single_bit(size) ? msb - 6 : msb + 1 - 6;
}

namespace {

constexpr size_t ClassSize(int cls) { return kMinSize << cls; }

// A shared list per class behind a small per-thread cache, so the common
// get/put pair touches no lock and no shared cache line; a thread's cache
// meets the shared list only in batches.
//
// "Out" is what the class has allocated and not idle here (a thread's cache
// counts as out): its peak over the last two trims sets how much the list
// may keep, so a burst's buffers go back to the system as they come back
// instead of staying at the burst's size for good.
struct alignas(64) SharedList {
  std::mutex mu;
  std::vector<std::byte*> items;
  size_t live = 0;       // allocated and not yet freed
  size_t low = 0;        // fewest idle since the last trim
  size_t peak = 0;       // most out since the last trim
  size_t prev_peak = 0;  // and over the trim window before it

  size_t Out() const { return live - items.size(); }
  void NoteOut() { peak = std::max(peak, Out()); }
  size_t Keep(int cls) const { return KeepBound(cls, std::max(peak, prev_peak)); }
};

constexpr size_t kLocalMax = 32;
constexpr size_t kBatch = kLocalMax / 2;

void FreeAll(std::span<std::byte* const> ps) {
  for (auto* p : ps) std::free(p);
}

class DefaultAllocator final : public Allocator {
 public:
  Bytes Get(int64_t size) override;
  Result<> Put(Bytes b) override;
  size_t Trim();
  size_t ReleaseIdle();
  ClassUsage Usage(int cls);

  // Takes up to `max` idle buffers into `out`; none there, it counts the one
  // the caller then allocates (`create`).
  size_t PopBatch(int cls, std::byte** out, size_t max, bool create) {
    auto& l = shared_[cls];
    std::lock_guard lock(l.mu);
    size_t n = std::min(max, l.items.size());
    if (n == 0) {
      if (create) ++l.live;
      l.NoteOut();
      return 0;
    }
    std::memcpy(out, l.items.data() + l.items.size() - n, n * sizeof(std::byte*));
    l.items.resize(l.items.size() - n);
    l.low = std::min(l.low, l.items.size());
    l.NoteOut();
    return n;
  }
  // An allocation PopBatch counted that did not happen.
  void Uncount(int cls) {
    std::lock_guard lock(shared_[cls].mu);
    --shared_[cls].live;
  }
  // Keeps what the bound allows of `ps` and frees the rest.
  void PushBatch(int cls, std::byte* const* ps, size_t n) {
    if (n == 0) return;
    auto& l = shared_[cls];
    size_t kept = 0;
    {
      std::lock_guard lock(l.mu);
      size_t keep = l.Keep(cls);
      kept = keep > l.items.size() ? std::min(n, keep - l.items.size()) : 0;
      l.items.insert(l.items.end(), ps, ps + kept);
      l.live -= n - kept;
    }
    FreeAll({ps + kept, n - kept});
  }
  ~DefaultAllocator() override {
    for (auto& l : shared_) FreeAll(l.items);
  }

 private:
  template <typename F>
  size_t FreeIdle(F take);
  SharedList shared_[kClasses];
};

// Below each count, `low` marks the fewest the thread held since its last
// trim: those at the bottom were not taken since, so they are the idle part.
struct LocalCache {
  DefaultAllocator* owner = nullptr;
  std::byte* items[kClasses][kLocalMax];
  size_t count[kClasses] = {};
  size_t low[kClasses] = {};

  // Hands the bottom n of a class to the shared list.
  void Spill(int c, size_t n) {
    owner->PushBatch(c, items[c], n);
    std::memmove(items[c], items[c] + n, (count[c] - n) * sizeof(std::byte*));
    count[c] -= n;
    low[c] = low[c] > n ? low[c] - n : 0;
  }
  ~LocalCache() {
    if (!owner) return;
    for (int c = 0; c < kClasses; ++c) owner->PushBatch(c, items[c], count[c]);
  }
};

DefaultAllocator* g_default = nullptr;
thread_local LocalCache t_cache;

std::byte* AllocClass(int cls) { return static_cast<std::byte*>(std::calloc(ClassSize(cls), 1)); }

Bytes DefaultAllocator::Get(int64_t size) {
  if (size < 0) Fatal("alloc.Get: len out of range");
  if (size == 0) return {};
  auto usize = static_cast<size_t>(size);
  if (usize > kMaxSize) return {static_cast<std::byte*>(std::malloc(usize)), usize, usize};
  int cls = ClassOf(usize);
  std::byte* p = nullptr;
  if (this == g_default) {
    LocalCache& tc = t_cache;
    size_t& n = tc.count[cls];
    if (n == 0) {
      tc.owner = this;
      n = PopBatch(cls, tc.items[cls], kBatch, true);
    }
    if (n > 0) {
      p = tc.items[cls][--n];
      if (n < tc.low[cls]) tc.low[cls] = n;
    }
  } else {
    PopBatch(cls, &p, 1, true);
  }
  if (!p) {
    p = AllocClass(cls);
    if (!p) Uncount(cls);
  }
  return {p, usize, ClassSize(cls)};
}

Result<> DefaultAllocator::Put(Bytes b) {
  size_t c = b.cap;
  if (c == 0) return Ok();
  if (c > kMaxSize) {
    std::free(b.data);
    return Ok();
  }
  if (!std::has_single_bit(c)) return Fail(ErrIncorrectSize);
  if (c < kMinSize) return Ok();  // not ours to keep; its holder frees it
  int cls = std::bit_width(c) - 1 - 6;
  if (this == g_default) {
    LocalCache& tc = t_cache;
    tc.owner = this;
    if (tc.count[cls] == kLocalMax) tc.Spill(cls, kBatch);  // the older half
    tc.items[cls][tc.count[cls]++] = b.data;
    return Ok();
  }
  PushBatch(cls, &b.data, 1);
  return Ok();
}

// Frees in every class the idle buffers `take` moves out of its list and
// uncounts (under the list's lock); the bytes freed.
template <typename F>
size_t DefaultAllocator::FreeIdle(F take) {
  size_t freed = 0;
  for (int c = 0; c < kClasses; ++c) {
    auto& l = shared_[c];
    std::vector<std::byte*> idle;
    {
      std::lock_guard lock(l.mu);
      take(c, l, idle);
    }
    FreeAll(idle);
    freed += idle.size() * ClassSize(c);
  }
  return freed;
}

size_t DefaultAllocator::Trim() {
  return FreeIdle([](int c, SharedList& l, std::vector<std::byte*>& idle) {
    size_t n = std::min(l.low, l.items.size());
    idle.assign(l.items.end() - static_cast<ptrdiff_t>(n), l.items.end());
    l.items.resize(l.items.size() - n);
    l.live -= n;
    if (l.items.capacity() > 2 * std::max(l.items.size(), l.Keep(c))) l.items.shrink_to_fit();
    l.low = l.items.size();
    l.prev_peak = l.peak;
    l.peak = l.Out();
  });
}

size_t DefaultAllocator::ReleaseIdle() {
  return FreeIdle([](int, SharedList& l, std::vector<std::byte*>& idle) {
    idle.swap(l.items);
    l.live -= idle.size();
    l.low = 0;
  });
}

ClassUsage DefaultAllocator::Usage(int cls) {
  auto& l = shared_[cls];
  std::lock_guard lock(l.mu);
  size_t size = ClassSize(cls);
  return {l.items.size() * size, l.Out() * size, l.Keep(cls) * size};
}

std::mutex g_grow_mu;
std::vector<std::string>* g_grow = new std::vector<std::string>();

}  // namespace

size_t KeepBound(int cls, size_t peak_out) {
  size_t floor = std::max(kKeepFloorBytes / ClassSize(cls), kBatch);
  return std::max(floor, peak_out / kKeepPeakDivisor);
}

// Every allocator is a DefaultAllocator: NewAllocator and Default make no other.
size_t Trim(Allocator& a) { return static_cast<DefaultAllocator&>(a).Trim(); }
size_t ReleaseIdle(Allocator& a) { return static_cast<DefaultAllocator&>(a).ReleaseIdle(); }
ClassUsage Usage(Allocator& a, int cls) { return static_cast<DefaultAllocator&>(a).Usage(cls); }

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<DefaultAllocator>(); }

Allocator& Default() {
  static DefaultAllocator* a = [] {
    auto* d = new DefaultAllocator();  // lives until exit; buffers may be out
    g_default = d;
    return d;
  }();
  return *a;
}

size_t TrimThreadCache() {
  LocalCache& tc = t_cache;
  if (!tc.owner) return 0;
  size_t moved = 0;
  for (int c = 0; c < kClasses; ++c) {
    moved += tc.low[c] * ClassSize(c);
    if (tc.low[c]) tc.Spill(c, tc.low[c]);
    tc.low[c] = tc.count[c];
  }
  return moved;
}

size_t FlushThreadCache() {
  LocalCache& tc = t_cache;
  if (!tc.owner) return 0;
  size_t moved = 0;
  for (int c = 0; c < kClasses; ++c) {
    moved += tc.count[c] * ClassSize(c);
    if (tc.count[c]) tc.Spill(c, tc.count[c]);
  }
  return moved;
}

std::string GetBuffer() {
  std::lock_guard lock(g_grow_mu);
  if (g_grow->empty()) return {};
  std::string s = std::move(g_grow->back());
  g_grow->pop_back();
  return s;
}

void PutBuffer(std::string&& b) {
  b.clear();
  std::lock_guard lock(g_grow_mu);
  if (g_grow->size() < 1024) g_grow->push_back(std::move(b));
}

}  // namespace nimbra::pool
