// The AnyTLS server: TLS from the listener's certificate (or, when
// allow-insecure says so, plain TCP), the preface (SHA-256 of a user's
// password, a padding length and padding) taken whole from the first read,
// then one AnyTLS session per connection whose streams each start with a
// target address and go to the tunnel. A connection whose digest matches no
// user, or whose preface is short, is closed with nothing written back and
// nothing logged.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "adapter/inbound/metadata.h"
#include "constant/tunnel.h"
#include "listener/bridge/server.h"
#include "listener/config/config.h"
#include "transport/anytls/anytls.h"

namespace nimbra::anytlsserver {

inline const ErrorKind ErrInsecure{"disallow using AnyTLS without certificates/allow-insecure config"};
inline const ErrorKind ErrPaddingScheme{"incorrect padding scheme format"};

class Listener final : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  static Result<std::shared_ptr<Listener>> New(const listener::config::AnyTLSServer& config, constant::Tunnel& tunnel,
                                               inbound::Additions additions = {});
  Result<> Close() override;
  std::string Config() const override { return config_.String(); }
  std::vector<net::Addr> AddrList() const override {
    return server_ ? server_->AddrList() : std::vector<net::Addr>{};
  }

  // Serves one connection until its session ends; it is closed then.
  Task<void> HandleConn(net::ConnPtr conn);

 private:
  static Task<void> ServeStream(std::shared_ptr<Listener> self, anytls::session::StreamPtr st,
                                inbound::Additions additions);

  listener::config::AnyTLSServer config_;
  std::map<anytls::Digest, std::string> users_;  // password digest -> user name
  anytls::padding::HolderPtr padding_ = std::make_shared<anytls::padding::Holder>();
  bridge::ListenerHandlerPtr handler_;
  bridge::ServerListenerPtr server_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace nimbra::anytlsserver
