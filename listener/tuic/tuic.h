// The TUIC server: one QUIC listener per UDP listen address, with the
// record's certificate, ALPN and congestion controller; each authenticated
// connection's streams go to the tunnel with their decoded destination and
// each UDP association as one flow. Version 4 tokens and version 5 users
// are served on the same socket; a user whose UUID does not parse is
// refused at load.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/inbound/metadata.h"
#include "constant/tunnel.h"
#include "listener/bridge/server.h"
#include "listener/config/config.h"
#include "transport/tuic/tuic.h"

namespace nimbra::tuicserver {

class Listener final : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  static Result<std::shared_ptr<Listener>> New(const listener::config::TuicServer& config, constant::Tunnel& tunnel,
                                               inbound::Additions additions = {});
  Result<> Close() override;
  std::string Config() const override { return config_.String(); }
  std::vector<net::Addr> AddrList() const override {
    return server_ ? server_->AddrList() : std::vector<net::Addr>{};
  }

 private:
  Task<void> ServeUdp(packet::EnhancePacketConnPtr pc);

  listener::config::TuicServer config_;
  inbound::Additions additions_;
  quic::ServerConfig quic_;
  tuic::ServerOption option_;
  bridge::ListenerHandlerPtr handler_;
  bridge::ServerListenerPtr server_;
  std::mutex mu_;
  std::vector<tuic::ServerPtr> servers_;
  bool closed_ = false;
};

}  // namespace nimbra::tuicserver
