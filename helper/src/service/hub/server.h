// The helper's loopback HTTP interface: "ping", "start", "stop" and "logs"
// on 127.0.0.1, for the desktop program's own code and nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/asio/asio.h"
#include "common/errors/error.h"
#include "helper/src/service/hub/core.h"
#include "helper/src/service/hub/logs.h"
#include "helper/src/service/status.h"
#include "helper/src/service/stop_signal.h"

namespace nimbra::helper {

inline constexpr uint16_t kHelperPort = 42896;
inline constexpr uint32_t kBindAttempts = 5;

struct ServeSettings {
  uint16_t port = kHelperPort;
  std::chrono::milliseconds bind_pause{1000};
  std::chrono::milliseconds grace{1500};
  // When set, only connections whose socket belongs to this user are served.
  std::optional<uint32_t> allowed_uid;
};

// Binds (with retries), reports running, serves until the stop signal, then
// reports stop pending, drains for the grace period and stops the core.
Task<Result<>> ServeHelper(StatusSink& status, StopReceiver stop, CoreControl& core, const HelperLog& log,
                           ServeSettings settings);

}  // namespace nimbra::helper
