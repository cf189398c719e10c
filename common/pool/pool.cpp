#include "common/pool/pool.h"

#include <bit>
#include <cstdlib>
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

// A shared list per class behind a small per-thread cache, so the common
// get/put pair touches no lock and no shared cache line.
struct SharedList {
  std::mutex mu;
  std::vector<std::byte*> items;
};

constexpr size_t kLocalMax = 32;

class DefaultAllocator final : public Allocator {
 public:
  Bytes Get(int64_t size) override;
  Result<> Put(Bytes b) override;

  void PushShared(int cls, std::byte* p) {
    std::lock_guard lock(shared_[cls].mu);
    shared_[cls].items.push_back(p);
  }
  std::byte* PopShared(int cls) {
    std::lock_guard lock(shared_[cls].mu);
    auto& v = shared_[cls].items;
    if (v.empty()) return nullptr;
    std::byte* p = v.back();
    v.pop_back();
    return p;
  }
  ~DefaultAllocator() override {
    for (auto& l : shared_)
      for (auto* p : l.items) std::free(p);
  }

 private:
  SharedList shared_[kClasses];
};

struct LocalCache {
  DefaultAllocator* owner = nullptr;
  std::byte* items[kClasses][kLocalMax];
  size_t count[kClasses] = {};
  ~LocalCache() {
    if (!owner) return;
    for (int c = 0; c < kClasses; ++c)
      for (size_t i = 0; i < count[c]; ++i) owner->PushShared(c, items[c][i]);
  }
};

DefaultAllocator* g_default = nullptr;
thread_local LocalCache t_cache;

std::byte* AllocClass(int cls) {
  return static_cast<std::byte*>(std::calloc(kMinSize << cls, 1));
}

Bytes DefaultAllocator::Get(int64_t size) {
  if (size < 0) Fatal("alloc.Get: len out of range");
  if (size == 0) return {};
  auto usize = static_cast<size_t>(size);
  if (usize > kMaxSize) return {static_cast<std::byte*>(std::malloc(usize)), usize, usize};
  int cls = ClassOf(usize);
  std::byte* p = nullptr;
  if (this == g_default && t_cache.count[cls] > 0) {
    p = t_cache.items[cls][--t_cache.count[cls]];
  } else {
    p = PopShared(cls);
  }
  if (!p) p = AllocClass(cls);
  return {p, usize, kMinSize << cls};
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
    if (!t_cache.owner) t_cache.owner = this;
    if (t_cache.count[cls] < kLocalMax) {
      t_cache.items[cls][t_cache.count[cls]++] = b.data;
      return Ok();
    }
  }
  PushShared(cls, b.data);
  return Ok();
}

std::mutex g_grow_mu;
std::vector<std::string>* g_grow = new std::vector<std::string>();

}  // namespace

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<DefaultAllocator>(); }

Allocator& Default() {
  static DefaultAllocator* a = [] {
    auto* d = new DefaultAllocator();  // lives until exit; buffers may be out
    g_default = d;
    return d;
  }();
  return *a;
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
