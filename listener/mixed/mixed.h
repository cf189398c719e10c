// SOCKS4, SOCKS5 and HTTP proxy on one TCP port, told apart by the first
// byte of each connection. UDP for its SOCKS5 clients comes from a SOCKS UDP
// listener opened on the same address (socks::NewUDP): each association's
// own relay routes as it does.
#pragma once

#include "listener/socks/listener.h"

namespace nimbra::mixed {

// A default port (no additions) names its connections "DEFAULT-MIXED".
Result<socks::ListenerPtr> NewWithConfig(const socks::AuthServer& config, constant::Tunnel& tunnel,
                                         inbound::Additions additions = {});
Result<socks::ListenerPtr> New(std::string_view addr, constant::Tunnel& tunnel, inbound::Additions additions = {});

}  // namespace nimbra::mixed
