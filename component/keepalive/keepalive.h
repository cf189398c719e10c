// Process-wide TCP keep-alive settings, applied to every outbound dial and
// to the inbound listen configuration.
#pragma once

#include <chrono>
#include <functional>

#include "common/errors/error.h"

namespace nimbra::keepalive {

using Duration = std::chrono::nanoseconds;

void SetKeepAliveIdle(Duration d);
void SetKeepAliveInterval(Duration d);
// Stores the switch and notifies every subscriber before it returns, on the
// caller's thread (subscribers only copy settings and must not block).
void SetDisableKeepAlive(bool off);

Duration KeepAliveIdle();
Duration KeepAliveInterval();
bool DisableKeepAlive();
// Whether the probe count can be set; probed once, on first use.
bool SupportTCPKeepAliveCount();

// Subscribes to changes of the off switch; the returned function unsubscribes.
std::function<void()> OnDisableKeepAliveChange(std::function<void(bool)> fn);

// The settings of one socket: on, idle, interval and probe count (-1 leaves
// the system's count), in whole seconds rounded up, 15 s for a zero time.
struct Config {
  bool enable = true;
  int idle_seconds = 15;
  int interval_seconds = 15;
  int count = 9;
};
Config CurrentConfig();

// Applies the current settings to a TCP socket: with keep-alive off the
// option is cleared, otherwise the record above is installed. Dials and
// accepted connections of the inbound listeners both go through here.
Result<> SetNetDialer(int fd);
inline Result<> SetNetListenConfig(int fd) { return SetNetDialer(fd); }

}  // namespace nimbra::keepalive
