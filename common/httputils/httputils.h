// Helpers for connections carried over HTTP: the carrier transports report
// the addresses of the HTTP connection beneath as those of the tunnelled
// connection, and close the pooled connections of their HTTP client.
//
// No HTTP library is fixed here: the HTTP server puts the fields of
// IncomingRequest together, and the HTTP client calls the client trace that a
// request's context carries (ContextClientTrace) once it has a connection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/net/conn.h"
#include "common/task/context.h"

namespace nimbra::httputils {

// The local and remote addresses of a carried connection; each may be absent.
// Written from the HTTP client's task, read by the transport afterwards.
class NetAddr {
 public:
  std::optional<net::Addr> LocalAddr() const {
    std::lock_guard lock(mu_);
    return local_;
  }
  std::optional<net::Addr> RemoteAddr() const {
    std::lock_guard lock(mu_);
    return remote_;
  }
  void SetLocalAddr(net::Addr a) {
    std::lock_guard lock(mu_);
    local_ = std::move(a);
  }
  void SetRemoteAddr(net::Addr a) {
    std::lock_guard lock(mu_);
    remote_ = std::move(a);
  }

 private:
  mutable std::mutex mu_;
  std::optional<net::Addr> local_, remote_;
};

// Context key under which the HTTP server stores each connection's local
// address (a net::Addr) in the contexts of its requests.
inline constexpr char kLocalAddrContextKey = 0;

// What SetAddrFromRequest needs of an incoming HTTP request.
struct IncomingRequest {
  std::string remote_addr;  // "host:port" of the peer, as the server saw it
  task::Context context;
};

// Remote address from the request's "host:port" text (an IP host; an
// IPv4-mapped IPv6 form becomes plain IPv4; a port that is not a 16-bit
// decimal number becomes 0); an empty or unparsable text, or a host name,
// leaves it as it was. Local address from the request's context when the
// server stored one.
void SetAddrFromRequest(NetAddr& addr, const IncomingRequest& request);

// Hooks an HTTP client calls for a request whose context carries them.
struct ClientTrace {
  // The request has a connection (a new or a reused one).
  std::function<void(const net::Conn& conn, bool reused)> got_conn;
};

// The trace of a request's context, or nullptr.
const ClientTrace* ContextClientTrace(const task::Context& ctx);
// `ctx` with `trace` added; hooks of a trace already there run after it.
task::Context WithClientTrace(const task::Context& ctx, ClientTrace trace);

// A context whose requests store the addresses of the connection they
// obtain into `addr`.
task::Context NewAddrContext(std::shared_ptr<NetAddr> addr, const task::Context& ctx);

// --- client transports ----------------------------------------------------

// The base of HTTP client transports; a transport offers any of the closer
// interfaces below beside it.
class Transport {
 public:
  virtual ~Transport() = default;
};
class IdleConnectionsCloser {
 public:
  virtual ~IdleConnectionsCloser() = default;
  virtual void CloseIdleConnections() = 0;
};
class Http2ConnectionsCloser {
 public:
  virtual ~Http2ConnectionsCloser() = default;
  virtual void CloseHttp2Connections() = 0;
};
class TransportCloser {
 public:
  virtual ~TransportCloser() = default;
  virtual Result<> Close() = 0;
};

// Closes idle connections, then HTTP/2 connections, then the transport,
// each when offered; Close's error is ignored.
void CloseTransport(Transport& transport);

}  // namespace nimbra::httputils
