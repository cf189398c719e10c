#include "common/utils/heap.h"

#include <malloc.h>

#include <mutex>

namespace nimbra::utils {

namespace {

std::mutex g_heap_scope_mu;
int g_heap_scopes = 0;  // guarded by g_heap_scope_mu

void SetHeapThresholds(size_t mmap_threshold, size_t trim_threshold) {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmap_threshold));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim_threshold));
}

}  // namespace

void SetSteadyHeapThresholds() {
  std::lock_guard lock(g_heap_scope_mu);
  if (g_heap_scopes == 0) SetHeapThresholds(kSteadyMmapThreshold, kSteadyTrimThreshold);
}

HeapReturnScope::HeapReturnScope() {
  std::lock_guard lock(g_heap_scope_mu);
  if (g_heap_scopes++ == 0) SetHeapThresholds(kLoadThreshold, kLoadThreshold);
}

void HeapReturnScope::End() {
  if (!std::exchange(active_, false)) return;
  std::lock_guard lock(g_heap_scope_mu);
  if (--g_heap_scopes > 0) return;
  ::malloc_trim(0);
  // A process that never fixed steady values (a test, a tool) keeps glibc's
  // adaptive ones until its first scope; it then gets the steady ones, which
  // are what those adaptive ones would have come to.
  SetHeapThresholds(kSteadyMmapThreshold, kSteadyTrimThreshold);
}

}  // namespace nimbra::utils
