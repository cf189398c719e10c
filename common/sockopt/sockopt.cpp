/*
 * Switches on SO_REUSEADDR with one setsockopt call. A negative descriptor means success when it
 * comes from a packet connection, but EBADF when it is handed over directly.
 */
#include "common/sockopt/sockopt.h"

#include <sys/socket.h>

#include <cerrno>

namespace nimbra::sockopt {

Result<> ReuseControl(int fd) {
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
    return Fail(Error::FromErrno(errno, "setsockopt SO_REUSEADDR"));
  return Ok();
}

Result<> RawConnReuseaddr(int fd) {
  if (fd < 0) return Fail(Error::FromErrno(EBADF, "raw conn"));
  return ReuseControl(fd);
}

Result<> UDPReuseaddr(net::PacketConn& pc) {
  int fd = pc.NativeHandle();
  if (fd < 0) return Ok();
  return RawConnReuseaddr(fd);
}

}  // namespace nimbra::sockopt
