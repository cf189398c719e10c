// Profile switches shared by the apply step and the cache file.
#pragma once

#include <atomic>

namespace nimbra::profile {

// Whether selector choices are stored in the cache file (on at start); the
// apply step sets it from the profile's store-selected.
std::atomic<bool>& StoreSelectedSwitch();

}  // namespace nimbra::profile
