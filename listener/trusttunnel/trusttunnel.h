// The TrustTunnel server: TLS (required) offering "h2", an HTTP/2 session
// per connection, and each CONNECT stream served by the protocol's service
// (credentials first, then method and pseudo-hosts); tunnels and UDP flows
// go to the tunnel through the bridge with the authenticated user. With
// "udp" in its network list it also serves HTTP/3 over QUIC on the same
// addresses, each accepted connection given the configured congestion
// controller.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/metadata.h"
#include "constant/tunnel.h"
#include "listener/bridge/quic_listeners.h"
#include "common/net/pending.h"
#include "listener/bridge/server.h"
#include "listener/config/config.h"
#include "transport/quic/connection.h"
#include "transport/trusttunnel/server.h"

namespace nimbra::trusttunnelserver {

inline const ErrorKind ErrNoCertificate{"disallow using TrustTunnel without certificates config"};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  static Result<std::shared_ptr<Listener>> New(const listener::config::TrustTunnelServer& config,
                                               constant::Tunnel& tunnel, inbound::Additions additions = {});
  Result<> Close();
  std::string Config() const { return config_.String(); }
  std::vector<net::Addr> AddrList() const { return server_ ? server_->AddrList() : std::vector<net::Addr>{}; }

 private:
  static Task<void> ServeTCP(std::weak_ptr<bridge::ListenerHandler> weak, net::ConnPtr c, packet::Socksaddr src,
                             packet::Socksaddr dst, std::string user);
  static Task<void> ServeUDP(std::weak_ptr<bridge::ListenerHandler> weak, net::PacketConnPtr pc,
                             packet::Socksaddr src, packet::Socksaddr dst, std::string user);
  static Task<void> ServeH3(std::shared_ptr<const trusttunnel::Service> svc, quic::ConnectionPtr conn,
                            std::shared_ptr<net::PendingSet> strangers);

  listener::config::TrustTunnelServer config_;
  bridge::ListenerHandlerPtr handler_;
  std::shared_ptr<trusttunnel::Service> service_;
  bridge::ServerListenerPtr server_;
  std::shared_ptr<bridge::QuicListeners> quic_ = std::make_shared<bridge::QuicListeners>();
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace nimbra::trusttunnelserver
