// The allocator's thresholds: steady values for the running engine, and
// low ones while a large load runs, so that what the load frees goes back
// to the system without every large buffer of the engine (relay, QUIC
// streams, the tailnet node's map, HTTP bodies) being a fresh mapping.
#pragma once

#include <cstddef>
#include <utility>

namespace nimbra::utils {

// What glibc's adaptive thresholds settle at once buffers of many megabytes
// have come and gone: buffers up to 32 MiB are reused from the heap, and a
// freed heap top is given back once it passes 64 MiB.
inline constexpr size_t kSteadyMmapThreshold = size_t(32) << 20;
inline constexpr size_t kSteadyTrimThreshold = size_t(64) << 20;
// While a large load runs: its buffers of 1 MiB or more are mapped on their
// own, and a freed heap top past 1 MiB is given back at once.
inline constexpr size_t kLoadThreshold = size_t(1) << 20;

// Fixes the steady thresholds; once, before the engine's threads start. The
// adaptive ones would climb to these on the first large free and keep what
// a load freed in each thread arena's top (which malloc_trim does not shrink).
void SetSteadyHeapThresholds();

// Held around a load of many megabytes (a rule set, a provider's list: the
// download, the parse and what they free). The first one in lowers the
// thresholds; the last one out gives back every free page (malloc_trim) and
// restores the steady ones. The rest of the engine runs with the low
// thresholds only meanwhile.
class HeapReturnScope {
 public:
  HeapReturnScope();
  HeapReturnScope(HeapReturnScope&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  HeapReturnScope& operator=(HeapReturnScope&&) = delete;
  ~HeapReturnScope() { End(); }
  // Ends it now. The last one out walks every arena: blocking-pool work.
  void End();

 private:
  bool active_ = true;
};

}  // namespace nimbra::utils
