// The server TLS entry of the local proxy ports: OpenSSL 3 over a memory BIO
// pair, like the client. The context is made once per listener; each
// accepted connection shakes hands on it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "common/task/context.h"
#include "component/tls/client.h"
#include "component/tls/config.h"
#include "component/tlsengine/server_handshake.h"

struct ssl_ctx_st;

namespace nimbra::tls {

// How a server asks for client certificates.
enum class ClientAuth {
  None,              // asks for none
  Request,           // asks, takes any or none, verifies nothing
  RequireAny,        // requires one, verifies nothing
  VerifyIfGiven,     // asks, verifies one if sent
  RequireAndVerify,  // requires and verifies one
};
// "request", "require-any", "verify-if-given", "require-and-verify"; any other
// text (also empty) is None.
ClientAuth ParseClientAuthType(std::string_view text);
inline bool Verifies(ClientAuth a) { return a == ClientAuth::VerifyIfGiven || a == ClientAuth::RequireAndVerify; }

struct ServerConfig {
  // Called for every handshake, so a reloaded pair serves new handshakes.
  std::function<KeyPairPtr()> GetCertificate;
  ClientAuth ClientAuthMode = ClientAuth::None;
  // Roots client certificates are verified against (the verifying modes).
  std::shared_ptr<x509_store_st> ClientCAs;
  // The clock client certificates are judged by; none: the system clock.
  std::function<std::chrono::system_clock::time_point()> Time;
  std::vector<std::string> NextProtos;  // ALPN, in preference order
  // Replaces the handshake altogether, for a server that decides per
  // connection whether to answer at all (REALITY); of the rest only
  // NextProtos is handed to it.
  std::function<Task<Result<ConnPtr>>(task::Context, net::ConnPtr, std::vector<std::string> next_protos)> Handshaker;
  // Our own engine instead of OpenSSL (TLS 1.3 only), for what must see or
  // change the ClientHello before the server answers.
  bool Engine = false;
  // Engine only: runs on the first ClientHello (see tlsengine::ServerOptions).
  std::function<Result<std::optional<tlsengine::Bytes>>(const tlsengine::ClientHello&, tlsengine::ByteView)>
      InspectHello;
  std::function<void(tlsengine::ServerHello&, const std::function<tlsengine::Bytes(tlsengine::ByteView)>&)>
      EditServerHello;
  // Encrypted ClientHello keys, asked for at every handshake (a watched
  // key file may have been reloaded); set, the server is our engine.
  std::function<tlsengine::EchServerKeysPtr()> EchKeys;
};

// The engine's server options for a configuration (certificate, ALPN,
// client authentication with the configuration's roots and clock).
tlsengine::ServerOptions EngineServerOptions(const ServerConfig& cfg);

class Server : public std::enable_shared_from_this<Server> {
 public:
  static Result<std::shared_ptr<Server>> New(ServerConfig cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The server side of the handshake on an accepted connection, bounded by
  // ctx; on failure the connection is closed.
  Task<Result<ConnPtr>> Handshake(task::Context ctx, net::ConnPtr conn) const;
  // The engine's server handshake with these options (a caller may have
  // changed them for one connection, as REALITY does).
  static Task<Result<ConnPtr>> EngineHandshake(task::Context ctx, net::ConnPtr conn, tlsengine::ServerOptions o);

  const ServerConfig& Config() const { return cfg_; }

 private:
  explicit Server(ServerConfig cfg) : cfg_(std::move(cfg)) {}
  ServerConfig cfg_;
  ssl_ctx_st* ctx_ = nullptr;
  std::string alpn_wire_;
};
using ServerPtr = std::shared_ptr<const Server>;

}  // namespace nimbra::tls
