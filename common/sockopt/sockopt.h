// Socket options on the sockets of packet connections.
#pragma once

#include "common/errors/error.h"
#include "common/net/conn.h"

namespace nimbra::sockopt {

// Sets SO_REUSEADDR on a socket descriptor (a listener's control step,
// before or after bind); the system's error otherwise.
Result<> ReuseControl(int fd);

// Address reuse through a socket's raw descriptor.
Result<> RawConnReuseaddr(int fd);

// Address reuse on a packet connection's socket. A connection that offers no
// kernel descriptor (a protocol's own packet connection) is left alone and no
// error is returned.
Result<> UDPReuseaddr(net::PacketConn& pc);

}  // namespace nimbra::sockopt
