// The service frame: the stop control, the status reports around the
// server's run, and the one helper.log line a failed run leaves.
//
// Linux layer: the helper is a foreground daemon under the service manager
// (systemd, see helper/helper.service). SIGTERM and SIGINT are the stop
// control, status reports go to the manager's notify socket, and the exit
// status is the stopped report's exit code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "helper/src/service/hub/core.h"
#include "helper/src/service/hub/logs.h"
#include "helper/src/service/hub/server.h"
#include "helper/src/service/status.h"
#include "helper/src/service/stop_signal.h"

namespace nimbra::helper {

inline constexpr char kServiceName[] = "NimbraHelperService";

inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlContinue = 3;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlPreshutdown = 0x0F;
inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kErrorCallNotImplemented = 120;

// What the control handler owns: the stop signal's sending side, released
// after a STOP, SHUTDOWN or PRESHUTDOWN.
struct ControlContext {
  std::optional<StopSender> sender;
};

// Maps one control code to its action and result for the manager.
uint32_t HandleControlEvent(ControlContext& ctx, uint32_t control);

struct FrameParts {
  StatusSink& status;
  CoreControl& core;
  const HelperLog& log;
  ServeSettings serve;
};

// The service main: returns the stopped report's exit code (0 or 1).
uint32_t RunHelperService(FrameParts parts);

}  // namespace nimbra::helper
