// The first-request deadline of the servers: a connection a client opens
// (and a stream it opens inside a session) has this long to finish its
// handshakes and send its first request, whatever it sent so far; then it
// is dropped. Whoever hands a connection to a protocol arms it; the
// protocol clears it once the request is in.
#pragma once

#include <algorithm>
#include <chrono>

#include "common/net/conn.h"

namespace nimbra::net {

// 30 seconds, or the milliseconds of NIMBRA_HANDSHAKE_TIMEOUT_MS (read at
// the first call) for a deployment that wants it shorter or longer.
std::chrono::milliseconds HandshakeTimeout();
// For tests of the component alone; the engine reads the environment.
void SetHandshakeTimeout(std::chrono::milliseconds d);

// Now plus the timeout.
inline TimePoint HandshakeDeadline() { return Clock::now() + HandshakeTimeout(); }

// The timeout in whole seconds, at least one, for what counts in seconds (an
// HTTP/2 session's idle time).
inline std::chrono::seconds HandshakeTimeoutSeconds() {
  return std::chrono::seconds(std::max<int64_t>(1, (HandshakeTimeout().count() + 999) / 1000));
}

}  // namespace nimbra::net
