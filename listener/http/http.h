// The local HTTP proxy port: CONNECT tunnels, upgrade requests and
// absolute-form requests fetched through a per-connection client whose every
// upstream connection is an in-memory pipe into the tunnel. Proxy
// authentication is HTTP Basic.
#pragma once

#include <chrono>

#include "listener/socks/listener.h"

namespace nimbra::http {

// A default port (no additions) names its connections "DEFAULT-HTTP".
Result<socks::ListenerPtr> NewWithConfig(const socks::AuthServer& config, constant::Tunnel& tunnel,
                                         inbound::Additions additions = {});
Result<socks::ListenerPtr> New(std::string_view addr, constant::Tunnel& tunnel, inbound::Additions additions = {});

// How long an upstream may take to start each response head (60 s); for
// tests.
void SetResponseHeaderTimeout(std::chrono::milliseconds d);

// Serves one client connection until it ends or is handed to the tunnel.
Task<void> HandleConn(net::ConnPtr conn, constant::Tunnel& tunnel, socks::AuthStorePtr store,
                      inbound::Additions additions);

}  // namespace nimbra::http
