// TLS on a local proxy port: the server context made from the port's
// construction record, once per listener.
#pragma once

#include "component/tls/server.h"
#include "listener/socks/listener.h"

namespace nimbra::socks {

// The record's TLS server, or none for a plain port. Certificates, keys and
// client roots are loaded here; the errors name what failed.
// REALITY's fallback connections go to `tunnel`.
Result<tls::ServerPtr> ServerTLS(const AuthServer& config, constant::Tunnel* tunnel);

}  // namespace nimbra::socks
