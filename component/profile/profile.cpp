/*
 * Holds one process-wide atomic switch, created as true on first use.
 */
#include "component/profile/profile.h"

namespace nimbra::profile {

std::atomic<bool>& StoreSelectedSwitch() {
  static std::atomic<bool> on{true};
  return on;
}

}  // namespace nimbra::profile
