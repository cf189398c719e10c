// The shared steps of the stream protocol servers (trojan, vless, vmess):
// the server TLS from the record's keys, one TCP listener per listen
// address, an accept task per listener and one task per connection running
// the protocol's handler over the (TLS) stream. The protocol packages only
// decode and authenticate.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/metadata.h"
#include "common/net/packet/packet.h"
#include "common/netedge/listener.h"
#include "component/tls/server.h"
#include "constant/tunnel.h"

namespace nimbra::protoserver {

struct TLSKeys {
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::string RealityPrivateKey;
};

// The server's TLS, none when no certificate is served (the errors of
// Part 18.101's construction steps, plus a refusal of what this build lacks).
Result<tls::ServerPtr> ServerTLS(const TLSKeys& keys);

// Runs on the connection's executor and owns the stream.
using Handler = std::function<Task<void>(net::ConnPtr)>;

class Frame {
 public:
  // Opens every address of `listen` (split at ","); on failure the ones
  // already open are closed again.
  static Result<std::shared_ptr<Frame>> Open(std::string_view listen, tls::ServerPtr tls, Handler handler,
                                             std::string name);
  ~Frame();

  // The local addresses in opening order.
  std::vector<std::string> AddrList() const;
  // Stops accepting; connections already served run on.
  Result<> Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};
using FramePtr = std::shared_ptr<Frame>;

// One datagram of a flow carried on a stream: answers go back through `pc`
// (made safe for writers on other tasks), `source` names the flow.
constant::UDPPacketPtr NewStreamPacket(packet::EnhancePacketConnPtr pc, net::Addr source, pool::Buffer payload);

// Without additions: the default name and empty special rules.
inbound::Additions DefaultAdditions(inbound::Additions additions, std::string_view name);
// A connection's additions: the server's, the carrier's, then the user.
inbound::Additions WithUser(const inbound::Additions& own, const inbound::Additions& extra, std::string user);

// The frame's handler for a server object: each connection keeps the
// server alive while it is served (L::HandleConn(conn)).
template <class L>
Task<void> Serve(std::weak_ptr<L> weak, net::ConnPtr c) {
  auto self = weak.lock();
  if (!self) {
    (void)c->Close();
    co_return;
  }
  co_await self->HandleConn(std::move(c));
}
template <class L>
Handler Bind(std::weak_ptr<L> weak) {
  return [weak](net::ConnPtr c) -> Task<void> { return Serve(weak, std::move(c)); };
}

}  // namespace nimbra::protoserver
