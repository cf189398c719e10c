#include "common/utils/heap.h"

#include <malloc.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace nimbra::utils {
namespace {

// Has a buffer of `size` bytes come and go; the bytes the allocator then
// holds from the system.
[[maybe_unused]] size_t HeldAfter(size_t size) {
  // Written to, so that the compiler keeps the pair of calls.
  auto* volatile p = static_cast<char*>(std::malloc(size));
  for (size_t i = 0; i < size; i += 4096) p[i] = 1;
  std::free(p);
  return ::mallinfo2().arena + ::mallinfo2().hblkhd;
}

// A buffer of megabytes is kept for the next one, except while a load runs,
// when it goes back at once; scopes nest, and the last one out restores the
// steady thresholds.
TEST(HeapThresholds, MemoryGoesBackOnlyWhileALoadRuns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator has no thresholds";
#else
  constexpr size_t kBuffer = size_t(8) << 20;
  SetSteadyHeapThresholds();
  HeapReturnScope{};  // trims what earlier tests left
  const size_t base = ::mallinfo2().arena + ::mallinfo2().hblkhd;
  EXPECT_GE(HeldAfter(kBuffer), base + kBuffer);
  {
    HeapReturnScope outer;
    HeapReturnScope inner;
    HeapReturnScope moved(std::move(inner));
    moved.End();
    EXPECT_LT(HeldAfter(kBuffer), base + kBuffer / 2);
  }
  EXPECT_GE(HeldAfter(kBuffer), base + kBuffer);
#endif
}

}  // namespace
}  // namespace nimbra::utils
