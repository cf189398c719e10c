// The transparent-proxy inbound (TPROXY): sockets with IP_TRANSPARENT take
// traffic for any destination that the firewall steers to them. A TCP
// connection's own local address is the destination the client asked for;
// a datagram's comes with IP_RECVORIGDSTADDR, and replies are sent from that
// address. Needs CAP_NET_ADMIN.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "adapter/inbound/metadata.h"
#include "constant/tunnel.h"
#include "listener/inbound/stream.h"

namespace nimbra::tproxy {

class Listener final : public inbound::StreamInbound {
 public:
  // Without additions: in-name "DEFAULT-TPROXY" and an empty sub-rule set.
  static Result<std::shared_ptr<Listener>> New(std::string_view addr, constant::Tunnel& tunnel,
                                               inbound::Additions additions = {});
};
using ListenerPtr = std::shared_ptr<Listener>;

class UDPListener {
 public:
  static Result<std::shared_ptr<UDPListener>> New(std::string_view addr, constant::Tunnel& tunnel,
                                                  inbound::Additions additions = {});
  std::string Address() const;
  const std::string& RawAddress() const { return addr_; }
  Result<> Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::string addr_;
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

inline Result<UDPListenerPtr> NewUDP(std::string_view addr, constant::Tunnel& tunnel,
                                     inbound::Additions additions = {}) {
  return UDPListener::New(addr, tunnel, std::move(additions));
}

// Whether traffic for `dst` that reached a socket bound to `listen` would
// be sent back to that socket: the same port on its own address, or, for a
// wildcard socket, on a loopback or local interface address.
bool LoopsIntoSelf(const net::AddrPort& dst, const net::AddrPort& listen);

}  // namespace nimbra::tproxy
