// The mieru server as the engine runs it: one socket per port binding (TCP
// or UDP, on the inbound's listen address), the protocol server behind them,
// and the accept loop that hands every opened session to Handle.
//
// Handle answers the request with the success reply, then gives a CONNECT
// to the tunnel as a stream of inbound type Mieru (the mieru user as the
// inbound user) and a UDP ASSOCIATE to the bridge as a flow of framed
// SOCKS5 datagrams.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/metadata.h"
#include "constant/tunnel.h"
#include "listener/bridge/bridge.h"
#include "transport/mieru/mieru.h"

namespace nimbra::mieruserver {

// Serves one accepted session until it ends.
Task<void> Handle(net::ConnPtr stream, std::string user, mieru::Request request, constant::Tunnel& tunnel,
                  inbound::Additions additions, bridge::ListenerHandlerPtr handler);

struct ServerSettings {
  std::vector<std::string> Listen;  // "host:port", one per port of every binding
  mieru::ServerConfig Server;
};

class Listener final : public constant::MultiAddrListener {
 public:
  static Result<std::shared_ptr<Listener>> Start(ServerSettings cfg, constant::Tunnel& tunnel, inbound::Additions additions);
  std::vector<net::Addr> AddrList() const override;
  Result<> Close() override;
  std::string Config() const override { return {}; }
  bool Running() const { return server_ && server_->IsRunning(); }

 private:
  std::shared_ptr<mieru::Server> server_;
  std::shared_ptr<constant::MultiAddrListener> sockets_;
};

}  // namespace nimbra::mieruserver
