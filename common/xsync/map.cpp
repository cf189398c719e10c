/*
 * Computes once, on first use, how many helpers a resize admits, from the hardware thread count or
 * the caller's CPU affinity if smaller.
 */
#include "common/xsync/map.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace nimbra::xsync::detail {

int HelpLimit() {
  static const int limit = [] {
    int p = static_cast<int>(std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      int n = CPU_COUNT(&set);
      if (p <= 0 || (n > 0 && n < p)) p = n;
    }
    return std::clamp(p - 1, 1, 31);
  }();
  return limit;
}

}  // namespace nimbra::xsync::detail
