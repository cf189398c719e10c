// The carriers the stream protocol servers unwrap: with a "ws-path" the
// listener serves WebSocket upgrades on that path (HTTP/1.1), with a
// "grpc-service-name" the gRPC-style tunnel on its service path (HTTP/2,
// by ALPN over TLS or by the connection preface in the clear). Every
// connection on such a listener is HTTP; each unwrapped stream is handed
// to the protocol server's HandleConn.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/http2/http2.h"
#include "common/net/conn.h"

namespace nimbra::protoserver {

struct CarrierRoutes {
  std::string ws_path;
  std::string grpc_service;
  // What is neither carrier's (split HTTP beside them): the HTTP/1.1
  // connection from its first request on, and each other HTTP/2 stream.
  std::function<Task<void>(net::ConnPtr)> http1_other{};
  http2::Session::Handler http2_other{};
  bool Any() const { return !ws_path.empty() || !grpc_service.empty(); }
};

// The listener's ALPN list: "h2" for gRPC (or other HTTP/2), then
// "http/1.1" for WebSocket (or other HTTP/1.1).
std::vector<std::string> CarrierALPN(const CarrierRoutes& r);

using StreamHandler = std::function<Task<void>(net::ConnPtr)>;
// Serves one accepted connection (after TLS) until it ends.
Task<void> ServeCarriers(CarrierRoutes r, net::ConnPtr conn, StreamHandler handle);

}  // namespace nimbra::protoserver
