// The VMess server: TLS or a plain port, the AEAD request header checked
// against the users with a bounded replay filter, then a TCP stream or a
// UDP flow to the tunnel. A request that fails authentication is drained:
// the server keeps reading until the client gives up, so a prober learns
// nothing from when the connection ends.
#pragma once

#include <memory>
#include <string>

#include "adapter/inbound/metadata.h"
#include "constant/tunnel.h"
#include "listener/config/config.h"
#include "listener/bridge/server.h"
#include "transport/vmess/conn.h"

namespace nimbra::vmessserver {

class Listener {
 public:
  static Result<std::shared_ptr<Listener>> New(const listener::config::VmessServer& config, constant::Tunnel& tunnel,
                                               inbound::Additions additions = {});
  Result<> Close();
  std::string Config() const { return config_.String(); }
  std::vector<net::Addr> AddrList() const { return server_ ? server_->AddrList() : std::vector<net::Addr>{}; }

  Task<void> HandleConn(net::ConnPtr conn, inbound::Additions extra = {});

 private:
  listener::config::VmessServer config_;
  std::shared_ptr<vmess::Authenticator> auth_;
  bridge::ListenerHandlerPtr handler_;
  bridge::ServerListenerPtr server_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace nimbra::vmessserver
