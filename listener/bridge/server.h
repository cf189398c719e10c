// The frame every protocol server is built on: its additions (the defaults
// "DEFAULT-<TYPE>" without any), its TLS server from the shared record
// keys, and the listener object that opens one set of sockets per listen
// address, serves them and closes them all. A protocol server supplies only
// what it does with one accepted stream and one UDP socket.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/inbound/metadata.h"
#include "common/net/packet/packet.h"
#include "common/netedge/listener.h"
#include "component/tls/server.h"
#include "constant/tunnel.h"
#include "listener/bridge/bridge.h"
#include "listener/reality/reality.h"

namespace nimbra::bridge {

// Without additions a server uses exactly two: its default name and empty
// special rules.
inbound::Additions ServerAdditions(inbound::Additions given, std::string_view default_name);

// The TLS keys of a server record.
struct ServerTLSOptions {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  reality::Config Reality;  // REALITY is on when its private key is set
  std::vector<std::string> NextProtos;  // ALPN offered
};
// The server's TLS, or none for a plain server. REALITY beside a
// certificate or client authentication fails with the record's messages.
// REALITY's fallback connections go to `tunnel`.
Result<tls::ServerPtr> NewServerTLS(const ServerTLSOptions& o, constant::Tunnel* tunnel);

class ServerListener final : public constant::MultiAddrListener {
 public:
  struct Options {
    std::string Listen;     // comma-separated "host:port" entries
    std::string Name;       // names the tasks
    std::string ConfigText; // the record's JSON form, as passed in
    bool Tcp = true;
    bool Udp = false;
    tls::ServerPtr Tls;     // none: plain streams
    // One accepted stream (after TLS), on the stream's own executor.
    std::function<Task<void>(net::ConnPtr)> ServeConn;
    // The read loop of one UDP socket; it ends when a read fails after Close.
    std::function<Task<void>(packet::EnhancePacketConnPtr, std::shared_ptr<const std::atomic<bool>>)> ServeUdp;
    // Closes the protocol's own services first.
    std::function<Result<>()> CloseServices;
  };

  // Opens, for each address in order, its UDP socket then its TCP listener,
  // starting each one's task; a failure closes what was opened and is returned.
  static Result<std::shared_ptr<ServerListener>> Open(Options o);

  std::vector<net::Addr> AddrList() const override;
  // Marks the listener closed, then closes the services, the TCP listeners
  // and the UDP sockets; the last failure is returned.
  Result<> Close() override;
  std::string Config() const override { return o_.ConfigText; }

 private:
  explicit ServerListener(Options o) : o_(std::move(o)), closed_(std::make_shared<std::atomic<bool>>(false)) {}
  Result<> CloseSockets();

  Options o_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::vector<net::ListenerPtr> tcp_;
  std::vector<net::PacketConnPtr> udp_;
};
using ServerListenerPtr = std::shared_ptr<ServerListener>;

}  // namespace nimbra::bridge
