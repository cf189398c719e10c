// The TCP side shared by the local proxy ports (SOCKS, HTTP, mixed): one
// socket on a worker's executor, one accept task, the LAN access and
// skip-authentication checks, and one task per connection on the acceptor's
// executor running the port's handler.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "adapter/inbound/metadata.h"
#include "common/netedge/listener.h"
#include "component/auth/auth.h"
#include "constant/tunnel.h"
#include "listener/reality/reality.h"

namespace nimbra::socks {

using AuthStorePtr = std::shared_ptr<auth::AuthStore>;

// The process-wide store that the general-section ports use, and the store
// that never authenticates (its authenticator is never set).
AuthStorePtr DefaultAuthStore();
AuthStorePtr NoAuthStore();

// What a local proxy port is built from.
struct AuthServer {
  bool Enable = true;
  std::string Listen;
  AuthStorePtr AuthStore;  // none: the default store
  // TLS: both or neither of the first two; texts inline or file paths.
  std::string Certificate{};
  std::string PrivateKey{};
  std::string ClientAuthType{};
  std::string ClientAuthCert{};
  std::string EchKey{};
  reality::Config Reality{};  // REALITY instead of TLS when its private key is set
};

// Serves one accepted connection; it owns the connection.
using ConnHandler = Task<void> (*)(net::ConnPtr conn, constant::Tunnel& tunnel, AuthStorePtr store,
                                   inbound::Additions additions);

class Listener {
 public:
  // Opens the socket and starts accepting. Without additions the listener is
  // a default one named `default_name`.
  static Result<std::shared_ptr<Listener>> Start(const AuthServer& config, constant::Tunnel& tunnel,
                                                 inbound::Additions additions, std::string_view default_name,
                                                 ConnHandler handler);

  // The bound address.
  std::string Address() const;
  // The text the listener was created with.
  const std::string& RawAddress() const { return addr_; }
  Result<> Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::string addr_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Without additions: the defaults of a port called `name`.
inbound::Additions DefaultAdditions(inbound::Additions additions, std::string_view name, bool* is_default = nullptr);

}  // namespace nimbra::socks
