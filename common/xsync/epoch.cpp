#include "common/xsync/epoch.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbra::xsync::epoch {
namespace {

struct Retired {
  void* p;
  void (*deleter)(void*);
  uint64_t epoch;
};

// One per thread that ever pinned or retired; never freed, reused after the
// owning thread exits. Every operation on `local` is seq_cst: the argument
// that a freed object is unreachable runs over the single total order of
// these operations and of the unlinking stores (no standalone fences, which
// race detectors do not model).
struct alignas(64) Record {
  std::atomic<uint64_t> local{0};  // 0: not pinned, else the pinned epoch
  std::atomic<bool> in_use{false};
  Record* next = nullptr;  // fixed before the record is published
  // Owner-only state.
  uint32_t nesting = 0;
  uint32_t since_collect = 0;
  std::vector<Retired> garbage;
};

constexpr uint32_t kCollectEvery = 64;

std::atomic<uint64_t> g_epoch{1};
std::atomic<Record*> g_records{nullptr};

struct Orphans {
  std::mutex mu;
  std::vector<Retired> items;
};
// Deliberately never destroyed: threads may retire during static teardown,
// and what is left stays reachable.
Orphans& TheOrphans() {
  static Orphans* o = new Orphans;
  return *o;
}

thread_local Record* t_rec = nullptr;

struct Releaser {
  ~Releaser();
};
thread_local Releaser t_releaser;
thread_local bool t_exited = false;

Record* Acquire() {
  Record* r = nullptr;
  for (Record* c = g_records.load(std::memory_order_acquire); c; c = c->next) {
    bool expected = false;
    if (!c->in_use.load(std::memory_order_relaxed) &&
        c->in_use.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      r = c;
      break;
    }
  }
  if (r == nullptr) {
    r = new Record;
    r->in_use.store(true, std::memory_order_relaxed);
    Record* head = g_records.load(std::memory_order_relaxed);
    do {
      r->next = head;
    } while (!g_records.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
  }
  t_rec = r;
  // Registers the thread-exit hand-back; a thread that is already tearing
  // down keeps its record (it is harmless while unpinned).
  if (!t_exited) (void)&t_releaser;
  return r;
}

inline Record* Self() {
  Record* r = t_rec;
  return r != nullptr ? r : Acquire();
}

bool TryAdvance() {
  uint64_t e = g_epoch.load(std::memory_order_seq_cst);
  for (Record* r = g_records.load(std::memory_order_acquire); r; r = r->next) {
    uint64_t l = r->local.load(std::memory_order_seq_cst);
    if (l != 0 && l != e) return false;
  }
  return g_epoch.compare_exchange_strong(e, e + 1, std::memory_order_seq_cst);
}

// Moves the retirements that are safe to free out of `list` into `ready`
// (lists gathered from several threads are in no particular order).
void TakeReady(std::vector<Retired>& list, uint64_t now, std::vector<Retired>& ready) {
  size_t keep = 0;
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i].epoch + 2 <= now) {
      ready.push_back(list[i]);
    } else {
      list[keep++] = list[i];
    }
  }
  list.resize(keep);
}

// A thread's own list is in retirement order, so its ready part is a prefix.
void TakeReadyPrefix(std::vector<Retired>& list, uint64_t now, std::vector<Retired>& ready) {
  size_t n = 0;
  while (n < list.size() && list[n].epoch + 2 <= now) n++;
  if (n == 0) return;
  ready.insert(ready.end(), list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
}

void Collect(Record* r, bool wait_orphans) {
  TryAdvance();
  uint64_t now = g_epoch.load(std::memory_order_seq_cst);
  std::vector<Retired> ready;
  ready.reserve(kCollectEvery * 2);
  TakeReadyPrefix(r->garbage, now, ready);
  Orphans& o = TheOrphans();
  std::unique_lock lk(o.mu, std::defer_lock);
  if (wait_orphans) {
    lk.lock();
  } else {
    (void)lk.try_lock();
  }
  if (lk.owns_lock()) {
    TakeReady(o.items, now, ready);
    lk.unlock();
  }
  // Deleters run with no lock held and may themselves retire.
  for (const Retired& x : ready) x.deleter(x.p);
}

Releaser::~Releaser() {
  t_exited = true;
  Record* r = t_rec;
  if (r == nullptr) return;
  Collect(r, true);
  if (!r->garbage.empty()) {
    Orphans& o = TheOrphans();
    std::lock_guard lk(o.mu);
    o.items.insert(o.items.end(), r->garbage.begin(), r->garbage.end());
  }
  r->garbage.clear();
  r->garbage.shrink_to_fit();
  r->nesting = 0;
  r->since_collect = 0;
  r->local.store(0, std::memory_order_seq_cst);
  t_rec = nullptr;
  r->in_use.store(false, std::memory_order_release);
}

}  // namespace

Guard::Guard() {
  Record* r = Self();
  rec_ = r;
  if (r->nesting++ != 0) return;
  uint64_t e = g_epoch.load(std::memory_order_seq_cst);
  for (;;) {
    r->local.store(e, std::memory_order_seq_cst);
    // Re-read so that an advance that missed our pin cannot have moved the
    // epoch on: then we are pinned at the current epoch, or retry.
    uint64_t now = g_epoch.load(std::memory_order_seq_cst);
    if (now == e) break;
    e = now;
  }
}

Guard::~Guard() {
  auto* r = static_cast<Record*>(rec_);
  if (--r->nesting == 0) r->local.store(0, std::memory_order_seq_cst);
}

void Retire(void* p, void (*deleter)(void*)) {
  Record* r = Self();
  r->garbage.push_back({p, deleter, g_epoch.load(std::memory_order_seq_cst)});
  // A pinned caller may collect too: what was retired two epochs before its
  // pin is free, and advancing helps every other thread.
  if (++r->since_collect >= kCollectEvery) {
    r->since_collect = 0;
    Collect(r, false);
  }
}

void Reclaim() {
  Record* r = t_rec;
  if (r == nullptr || r->garbage.empty()) {
    TryAdvance();
    return;
  }
  Collect(r, false);
}

size_t Flush() {
  Record* r = Self();
  for (int i = 0; i < 8; i++) {
    Collect(r, true);
    if (r->garbage.empty()) break;
    std::this_thread::yield();
  }
  return r->garbage.size();
}

}  // namespace nimbra::xsync::epoch
