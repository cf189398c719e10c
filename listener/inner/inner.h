// The hand-off through which the engine routes a connection of its own (the
// fallback of a handshake, downloads, the protocol bridge's dialer): the
// caller gets one end of an in-memory stream pair, the tunnel routes the
// other end as an Inner connection to the given address.
#pragma once

#include <string_view>

#include "common/net/conn.h"
#include "constant/tunnel.h"

namespace nimbra::inner {

inline const ErrorKind ErrTunnelUninitialized{"tunnel uninitialized"};

// `tunnel` may be null (the engine is not up yet). A non-empty proxy forces
// the connection through that proxy or group. Returns at once; the tunnel
// serves the connection on a task of its own on `ex`.
Result<net::ConnPtr> HandleTcp(constant::Tunnel* tunnel, std::string_view address, std::string_view proxy,
                               const Executor& ex);
// The same on a worker of the pool.
Result<net::ConnPtr> HandleTcp(constant::Tunnel* tunnel, std::string_view address, std::string_view proxy = {});

}  // namespace nimbra::inner
