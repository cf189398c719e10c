// The local SOCKS port: SOCKS4/4a and SOCKS5 on one TCP listener, told apart
// by the first byte, and a UDP listener on the same address that serves the
// datagrams of live SOCKS5 UDP associations.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "listener/inbound/datagram.h"
#include "listener/socks/listener.h"

namespace nimbra::socks {

// A default port (no additions) names its connections "DEFAULT-SOCKS".
Result<ListenerPtr> NewWithConfig(const AuthServer& config, constant::Tunnel& tunnel, inbound::Additions additions = {});
Result<ListenerPtr> New(std::string_view addr, constant::Tunnel& tunnel, inbound::Additions additions = {});

// Per-connection handlers (the mixed port reuses them); they own the connection.
Task<void> HandleSocks(net::ConnPtr conn, constant::Tunnel& tunnel, AuthStorePtr store, inbound::Additions additions);
Task<void> HandleSocks4(net::ConnPtr conn, constant::Tunnel& tunnel, AuthStorePtr store, inbound::Additions additions);
Task<void> HandleSocks5(net::ConnPtr conn, constant::Tunnel& tunnel, AuthStorePtr store, inbound::Additions additions);

// The clients allowed to use a UDP relay, and which association each of
// their datagrams belongs to. A UDP ASSOCIATE accepted on a port registers its
// client's IP for as long as its control connection is open; the relay on
// that port serves datagrams from registered IPs only.
//
// All associations share the relay's one port, so a datagram names its
// association only by the client port it comes from. The first datagram from
// a client port claims that port: for the association that named it in its
// request, else for every live association of the client that holds no port
// of its own yet (a client sends from one socket per association, and one
// that has not sent yet is the likely sender), else for all of them. The
// claim lasts until one of its holders ends; its flows then end with it, and
// the port, when used again, claims anew and is routed by its own rules
// (RFC 1928 section 7: an association ends with its TCP connection). Where
// the owner is unclear a flow so ends early rather than late; it can outlive
// its association only when a client that holds a port sends from a second
// one while another client's association has not sent yet.
class Association {
 public:
  // `relay_port`: the port the request came to, where the relay listens too;
  // `declared_port`: the client port the request named (0: none, the usual
  // case). The flows of the association's claims end through `tunnel`'s NAT
  // table.
  Association(net::IP client, uint16_t relay_port, uint16_t declared_port, constant::Tunnel* tunnel);
  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // The claim that a datagram from `from` to the relay on `relay_port`
  // belongs to, made if need be; 0 when no live association serves it.
  static uint64_t Claim(const net::AddrPort& from, uint16_t relay_port);

 private:
  friend struct AssociationTable;
  net::IP client_;
  uint16_t relay_port_;
  uint16_t declared_;
  constant::Tunnel* tunnel_;
};

class UDPListener final : public inbound::DatagramInbound {
  friend Result<std::shared_ptr<UDPListener>> NewUDP(std::string_view, constant::Tunnel&, inbound::Additions);
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

Result<UDPListenerPtr> NewUDP(std::string_view addr, constant::Tunnel& tunnel, inbound::Additions additions = {});

}  // namespace nimbra::socks
