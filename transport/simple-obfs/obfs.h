// The simple-obfs disguises: the first bytes of each direction dressed as an
// HTTP WebSocket upgrade (http mode) or as a TLS 1.2 session (tls mode: a
// fixed-layout ClientHello carrying the first payload in its session
// ticket, a fixed ServerHello, then application-data records). Nothing is
// encrypted or verified; the inner protocol does that. A wrapper never
// closes its connection on a failure; its caller does.
#pragma once

#include <string>

#include "common/net/wrapper.h"

namespace nimbra::obfs {

inline const ErrorKind ErrBadRequest{"simple-obfs: not an upgrade request"};
inline const ErrorKind ErrHeadTooLong{"simple-obfs: head too long"};

// HTTP mode, client: the first write travels as the body of a GET upgrade
// request for host (":port" added unless the port is "80").
net::ConnPtr NewHTTPObfs(net::ConnPtr c, std::string host, std::string port);
// HTTP mode, server: reads the request (GET with "Connection: Upgrade"),
// answers a fake "101 Switching Protocols" before the first payload.
net::ConnPtr NewHTTPObfsServer(net::ConnPtr c);

// TLS mode, client and server.
net::ConnPtr NewTLSObfs(net::ConnPtr c, std::string server);
net::ConnPtr NewTLSObfsServer(net::ConnPtr c);

// The hello flights (exposed for tests).
std::string MakeClientHello(net::ConstBytes payload, std::string_view server, uint32_t now);
std::string MakeServerHello(net::ConstBytes payload, uint32_t now);

}  // namespace nimbra::obfs
