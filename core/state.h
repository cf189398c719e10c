// State of the core's main package that the configuration handlers keep.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/asio/asio.h"

namespace nimbra::core {

struct CoreState {
  std::atomic<bool> is_init{false};
  bool listeners_started = false;  // under the state lock
  int64_t version = 0;
};
CoreState& State();

// The profile key: 32 bytes from 64 hexadecimal digits, or none. Replaced
// whole, so a reader without the state lock sees the old or the new key.
void SetLocalKey(std::string_view hex);
std::optional<std::array<uint8_t, 32>> LocalKey();

// Ends the log forwarding, as "stopLog" does.
void StopLogForwarding();

// The "forceGc" step (also run by "shutdown"): the info line the desktop
// program's log view waits for, then unused memory back to the system:
// the idle pooled buffers (the workers' caches too) and the heap's free pages.
Task<void> ForceGc();

}  // namespace nimbra::core
