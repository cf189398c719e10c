// The UDP relay of one SOCKS5 association: a socket of its own on the
// listener's address (an ephemeral port), named in the reply to the UDP
// ASSOCIATE (RFC 1928 section 6, BND.ADDR and BND.PORT), so that every
// datagram on it belongs to that association alone. It serves only the
// association's client IP (section 7), carries the association's user, and
// ends, with all its flows, when the association does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "listener/inbound/datagram.h"

namespace nimbra::socks {

// The next flow claim of an association's datagrams, unique in the process
// for the life of the process (claims of the shared port and of relays alike).
uint64_t NextClaim();

class Relay {
 public:
  struct State;

  // Opens the socket on `local`'s IP, port 0, on `ex` (the association's
  // TCP connection's executor), and starts reading. `route` routes the
  // datagrams as the listener's shared port does.
  static Result<std::unique_ptr<Relay>> Open(const Executor& ex, const net::IP& local, const net::IP& client,
                                             std::string user, std::shared_ptr<const inbound::DatagramRoute> route);
  // Closes the socket and ends the flows of every client port it served,
  // oldest first. On the executor `Open` was given.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The socket's address, for the reply.
  net::AddrPort Address() const;
  // Whether a datagram came on it: the client follows the reply.
  bool Used() const;

 private:
  explicit Relay(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The routes of the SOCKS UDP listeners, by the address each is bound to,
// so an association accepted on the TCP port of the same address routes its
// relay alike. A listener is found while it lives and is open.
class UDPListener;
void RegisterUDP(const std::shared_ptr<UDPListener>& listener);
// The route of the listener whose address covers `local` (the TCP
// connection's local address); none when the port serves no UDP.
std::shared_ptr<const inbound::DatagramRoute> FindUDP(const net::AddrPort& local);

}  // namespace nimbra::socks
