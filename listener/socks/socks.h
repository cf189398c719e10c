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

// The clients allowed to use a UDP relay: a UDP ASSOCIATE accepted on a
// port registers its client's IP for as long as its control connection is
// open; the relay on that port serves datagrams from registered IPs only.
class Association {
 public:
  Association(net::IP client, uint16_t port);
  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  static bool Live(const net::IP& client, uint16_t port);

 private:
  net::IP client_;
  uint16_t port_;
};

class UDPListener final : public inbound::DatagramInbound {
  friend Result<std::shared_ptr<UDPListener>> NewUDP(std::string_view, constant::Tunnel&, inbound::Additions);
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

Result<UDPListenerPtr> NewUDP(std::string_view addr, constant::Tunnel& tunnel, inbound::Additions additions = {});

}  // namespace nimbra::socks
