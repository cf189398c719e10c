// The Hysteria 2 server: one QUIC listener per UDP listen address (under
// Salamander when the record asks for it), all sharing the users, the
// bandwidth settings and the masquerade site that every request which is
// not a valid login gets. Authenticated proxy streams and UDP sessions go
// to the tunnel with the user as the connection's inbound user.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/metadata.h"
#include "constant/tunnel.h"
#include "listener/bridge/server.h"
#include "listener/config/config.h"
#include "transport/hysteria2/hysteria2.h"

namespace nimbra::hysteria2server {

using hysteria2::ErrMissingObfsPassword;

class Listener final : public constant::MultiAddrListener {
 public:
  static Result<std::shared_ptr<Listener>> New(const listener::config::Hysteria2Server& config,
                                               constant::Tunnel& tunnel, inbound::Additions additions = {});
  Result<> Close() override;
  std::string Config() const override { return config_.String(); }
  std::vector<net::Addr> AddrList() const override {
    return server_ ? server_->AddrList() : std::vector<net::Addr>{};
  }

 private:
  listener::config::Hysteria2Server config_;
  inbound::Additions additions_;
  quic::ServerConfig quic_;
  std::shared_ptr<hysteria2::ServerOptions> option_;
  bridge::ListenerHandlerPtr handler_;
  bridge::ServerListenerPtr server_;
};

}  // namespace nimbra::hysteria2server
