// The client TLS entry: one function that turns a stream connection into a
// TLS client connection with a completed configuration. Kept to this single
// entry so that a browser-fingerprint client can take its place.
#pragma once

#include "common/net/conn.h"
#include "common/task/context.h"
#include "component/tls/config.h"

namespace nimbra::tls {

// A TLS client connection; its Upstream is the connection it runs over.
class Conn : public net::Conn {
 public:
  virtual const ConnectionState& State() const = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// Runs the handshake (bounded by ctx) with OpenSSL 3. The server is verified
// against cfg.RootCAs (system roots when none) and cfg.ServerName at
// cfg.Time, unless InsecureSkipVerify; VerifyConnection runs after that.
// On failure the connection is closed.
Task<Result<ConnPtr>> Client(task::Context ctx, net::ConnPtr conn, ConfigPtr cfg);

}  // namespace nimbra::tls
