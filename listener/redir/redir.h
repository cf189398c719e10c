// The redirect inbound: connections that the firewall redirected here (nat
// REDIRECT) go to the tunnel with the destination the client asked for,
// read back with SO_ORIGINAL_DST / IP6T_SO_ORIGINAL_DST.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "adapter/inbound/metadata.h"
#include "constant/tunnel.h"
#include "listener/inbound/stream.h"

namespace nimbra::redir {

class Listener final : public inbound::StreamInbound {
 public:
  // Without additions: in-name "DEFAULT-REDIR" and an empty sub-rule set.
  static Result<std::shared_ptr<Listener>> New(std::string_view addr, constant::Tunnel& tunnel,
                                               inbound::Additions additions = {});
};
using ListenerPtr = std::shared_ptr<Listener>;

// The destination a redirected connection was sent to before the firewall
// changed it; fails for a connection that was not redirected.
Result<net::AddrPort> OriginalDestination(int fd);

}  // namespace nimbra::redir
