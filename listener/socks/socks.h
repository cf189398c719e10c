// The local SOCKS port: SOCKS4/4a and SOCKS5 on one TCP listener, told apart
// by the first byte, and a UDP listener on the same address whose route the
// relay of each SOCKS5 UDP association takes (relay.h), and which serves the
// clients that send there instead.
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

class Relay;

// One UDP ASSOCIATE, for as long as its TCP connection is open (RFC 1928
// section 7). Its client gets a relay socket of its own (relay.h), named in
// the reply, on which every datagram is the association's.
//
// A client that sends to the listener's shared UDP port instead names its
// association only by the client port it sends from. The first datagram
// from a client port claims that port for one association: the one that
// named the port in its request; else, of the client's live associations,
// those that hold no port of their own yet (a client sends from one socket
// per association), or all when each holds one. With one candidate the
// port is that association's; with several it belongs to whichever of them
// is left, and its flows end when the last of them ends, so that the end of
// one association ends only flows that can be its own. A datagram whose
// candidates authenticated different users is dropped: it carries no user
// surely. A client that follows the reply is no candidate on the shared
// port. A port named in a request is that association's from the request
// on: a claim an older association holds on it ends then, with its flow,
// as the port now is a new client's.
class Association {
 public:
  // `client`: the TCP peer's IP; `shared_port`: the port the request came to
  // (the listener's, where its shared UDP port is too); `declared_port`: the
  // client port the request named (0: none, the usual case); `user`: the
  // user the association authenticated ("" none). The flows of its claims
  // end through `tunnel`'s NAT table.
  Association(net::IP client, uint16_t shared_port, uint16_t declared_port, std::string user,
              constant::Tunnel* tunnel);
  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // Gives the association its relay; it closes after the shared port's
  // claims have ended.
  void SetRelay(std::unique_ptr<Relay> relay);

  struct Claimed {
    uint64_t id = 0;  // 0: no live association serves the datagram
    std::string user;
  };
  // The claim that a datagram from `from` to the shared UDP port `shared_port`
  // belongs to, made if need be.
  static Claimed Claim(const net::AddrPort& from, uint16_t shared_port);

 private:
  friend struct AssociationTable;
  bool FollowsReply() const;

  net::IP client_;
  uint16_t shared_port_;
  uint16_t declared_;
  std::string user_;
  constant::Tunnel* tunnel_;
  std::unique_ptr<Relay> relay_;
  bool holds_port_ = false;  // the one candidate of a claim; under the table's lock
};

class UDPListener final : public inbound::DatagramInbound {
 public:
  // The address the socket is bound to, and its route.
  const net::AddrPort& Bound() const { return bound_; }
  const std::shared_ptr<const inbound::DatagramRoute>& Route() const { return route_; }

 private:
  friend Result<std::shared_ptr<UDPListener>> NewUDP(std::string_view, constant::Tunnel&, inbound::Additions);
  net::AddrPort bound_;
  std::shared_ptr<const inbound::DatagramRoute> route_;
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

Result<UDPListenerPtr> NewUDP(std::string_view addr, constant::Tunnel& tunnel, inbound::Additions additions = {});

}  // namespace nimbra::socks
