// The Hysteria 2 rendezvous server: servers behind address translation
// register a realm name with their public addresses, keep it with
// heartbeats and hold an event stream; a client asks to connect to a realm,
// the server gets the client's addresses as a "punch" event and answers
// with fresh addresses of its own, which the client receives. HTTP/1.1 with
// JSON bodies, over TLS when a certificate is set. It relays no traffic.
//
// The state (realms, sessions, per-address counts, event queues, waiting
// connect attempts) is shared by every listen address and guarded by one
// mutex that no wait holds. Session tokens are looked up by their digest
// and compared in constant time.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "adapter/inbound/metadata.h"
#include "constant/tunnel.h"
#include "listener/bridge/server.h"
#include "listener/config/config.h"

namespace nimbra::realmserver {

inline constexpr int kSessionTTL = 60;          // seconds
inline constexpr size_t kMaxBody = 4096;        // request body bytes
inline constexpr size_t kMaxAddresses = 8;
inline constexpr size_t kEventQueue = 16;
inline constexpr size_t kMaxPending = 16;
inline constexpr int kConnectWait = 10;         // seconds

// A request body as the routes read it.
enum class BodyKind { kRegister, kHeartbeat, kConnect, kConnectAnswer };
struct Body {
  bool has_addresses = false;          // a heartbeat may leave them out
  std::vector<std::string> addresses;  // 1 to 8, each "IP:port"
  std::string nonce, obfs;             // connect: 32 and 64 hexadecimal digits
};
// The body, or the message of the 400 answer refusing it ("invalid json",
// then the address and hexadecimal checks, in the routes' order).
std::variant<Body, std::string> ParseBody(BodyKind kind, const std::string& body);

class State;

class Listener final : public constant::MultiAddrListener {
 public:
  // The tunnel and additions are taken for the common inbound shape only.
  static Result<std::shared_ptr<Listener>> New(const listener::config::Hysteria2RealmServer& config,
                                               constant::Tunnel& tunnel, inbound::Additions additions = {});
  ~Listener() override;
  Result<> Close() override;
  std::string Config() const override { return config_.String(); }
  std::vector<net::Addr> AddrList() const override {
    return server_ ? server_->AddrList() : std::vector<net::Addr>{};
  }

 private:
  listener::config::Hysteria2RealmServer config_;
  std::shared_ptr<State> state_;
  bridge::ServerListenerPtr server_;
};

}  // namespace nimbra::realmserver
