// The connection entry the stream protocol servers give the server frame:
// each accepted stream keeps its server object alive while it is served,
// and is closed unserved once the server is gone.
#pragma once

#include <memory>

#include "common/net/conn.h"
#include "listener/bridge/server.h"
#include "listener/protoserver/carrier.h"

namespace nimbra::protoserver {

template <class L>
Task<void> Serve(std::weak_ptr<L> weak, net::ConnPtr c) {
  auto self = weak.lock();
  if (!self) {
    (void)c->Close();
    co_return;
  }
  co_await self->HandleConn(std::move(c));
}

// The server TLS of a record with the shared TLS keys, offering `alpn`.
template <class Rec>
Result<tls::ServerPtr> RecordTLS(const Rec& c, constant::Tunnel& tunnel, std::vector<std::string> alpn = {}) {
  return bridge::NewServerTLS({c.Certificate, c.PrivateKey, c.ClientAuthType, c.ClientAuthCert, c.EchKey,
                               reality::FromRecord(c.RealityConfig), std::move(alpn)},
                              &tunnel);
}

// The carriers of a record with "ws-path" and "grpc-service-name".
template <class Rec>
CarrierRoutes RecordCarriers(const Rec& c) {
  return {c.WsPath, c.GrpcServiceName};
}

template <class L>
Task<void> ServeCarried(std::weak_ptr<L> weak, CarrierRoutes routes, net::ConnPtr c) {
  if (!weak.lock()) {
    (void)c->Close();
    co_return;
  }
  StreamHandler handle = [weak](net::ConnPtr s) { return Serve(weak, std::move(s)); };
  co_await ServeCarriers(std::move(routes), std::move(c), std::move(handle));
}

// The server frame over every address of the record, each stream served by
// L::HandleConn while the server lives (inside the carriers when routes has
// any).
template <class L, class Rec>
Result<bridge::ServerListenerPtr> Open(const std::shared_ptr<L>& server, const Rec& c, tls::ServerPtr tls,
                                       std::string name, CarrierRoutes routes = {}) {
  std::weak_ptr<L> weak = server;
  bridge::ServerListener::Options o;
  o.Listen = c.Listen;
  o.Name = std::move(name);
  o.ConfigText = c.String();
  o.Tls = std::move(tls);
  if (routes.Any())
    o.ServeConn = [weak, routes](net::ConnPtr conn) -> Task<void> { return ServeCarried(weak, routes, std::move(conn)); };
  else
    o.ServeConn = [weak](net::ConnPtr conn) -> Task<void> { return Serve(weak, std::move(conn)); };
  return bridge::ServerListener::Open(std::move(o));
}

}  // namespace nimbra::protoserver
