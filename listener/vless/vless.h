// The VLESS server: TLS (or a plain port when allowed), the VLESS
// encryption handshake when "decryption" is set, the request read
// with exact-length reads, the user found by id and the requested flow
// checked against that user's own flow, then a TCP stream or a UDP flow to
// the tunnel. Every refusal ends the stream with nothing written back.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "adapter/inbound/metadata.h"
#include "constant/tunnel.h"
#include "listener/config/config.h"
#include "listener/bridge/quic_listeners.h"
#include "listener/bridge/server.h"
#include "listener/protoserver/carrier.h"
#include "transport/vless/encryption/encryption.h"
#include "transport/vless/vision/vision.h"
#include "transport/vless/vless.h"
#include "transport/xhttp/server.h"

namespace nimbra::vlessserver {

inline const ErrorKind ErrInsecure{"disallow using Vless without any certificates/reality/decryption/allow-insecure config"};
inline const ErrorKind ErrUnknownUUID{"unknown UUID"};
inline const ErrorKind ErrFlowMismatch{"flow mismatch"};

struct User {
  std::string name;
  std::string flow;
};

// The request decoder: user id to its name and flow. Flows are kept per id,
// so users that share a name (or have none) keep their own flow.
class Service {
 public:
  void UpdateUsers(const std::vector<listener::config::VlessUser>& users);
  // The user a request speaks for, after the flow check.
  Result<User> Authorize(const vless::Request& req) const;

 private:
  std::map<utils::UUID, User, bool (*)(const utils::UUID&, const utils::UUID&)> users_{
      [](const utils::UUID& a, const utils::UUID& b) { return a.bytes < b.bytes; }};
};

class Listener {
 public:
  static Result<std::shared_ptr<Listener>> New(const listener::config::VlessServer& config, constant::Tunnel& tunnel,
                                               inbound::Additions additions = {});
  Result<> Close();
  std::string Config() const { return config_.String(); }
  std::vector<net::Addr> AddrList() const { return server_ ? server_->AddrList() : std::vector<net::Addr>{}; }

  // Serves one stream; it is closed when refused.
  Task<void> HandleConn(net::ConnPtr conn, inbound::Additions extra = {});

 private:
  static Result<std::shared_ptr<Listener>> OpenXHTTP(std::shared_ptr<Listener> l,
                                                     const listener::config::VlessServer& config,
                                                     constant::Tunnel& tunnel, protoserver::CarrierRoutes routes);

  listener::config::VlessServer config_;
  Service service_;
  std::shared_ptr<vless::encryption::ServerInstance> decryption_;  // none without "decryption"
  xhttp::ServerPtr xhttp_;
  std::shared_ptr<bridge::QuicListeners> quic_ = std::make_shared<bridge::QuicListeners>();
  bridge::ListenerHandlerPtr handler_;
  bridge::ServerListenerPtr server_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace nimbra::vlessserver
