// The skeleton of the inbounds that take datagrams on one UDP socket (the
// SOCKS port's relay, the fixed-target tunnel): the socket on a worker's
// executor, its read task, the hand-off of each datagram to the routing
// tunnel and the close. The inbound says which datagrams it serves, where
// each goes and how answers are framed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/inbound/metadata.h"
#include "common/net/packet/packet.h"
#include "common/socks5/addr.h"
#include "constant/tunnel.h"

namespace nimbra::inbound {

// Where a served datagram goes, the association it belongs to (0: none) and
// the user that association authenticated (empty: none), whose rules the
// datagram is routed by as the association's streams are.
struct Opened {
  socks5::Addr target;
  uint64_t association = 0;
  std::string user{};
};

// What a datagram inbound hands to the tunnel, and how.
struct DatagramRoute {
  constant::Tunnel* tunnel = nullptr;
  constant::Type type{};
  Additions additions;
  // Every datagram arrives whole up to the 64 KiB a datagram can hold;
  // otherwise the socket lends its own packet buffers.
  bool whole = false;
  // The destination of every datagram, unless `open` gives one.
  socks5::Addr target;
  // The destination of a datagram `from` sent to the socket at `local`,
  // its header stripped from `datagram`; nothing drops the datagram.
  std::function<std::optional<Opened>(const net::AddrPort& from, const net::Addr& local, pool::Buffer& datagram)>
      open;
  // Sends an answer that came from `from` to `client` on `pc`; none: the
  // bytes go to the client as they are.
  using Reply = Task<Result<size_t>> (*)(packet::EnhancePacketConnPtr pc, net::AddrPort client, net::ConstBytes b,
                                         net::AddrPort from);
  Reply reply = nullptr;
};

// Hands one datagram that came to the socket `pc` at `local` to the route's
// tunnel, headed where `opened` says; answers go back through `pc`.
void HandOver(const DatagramRoute& route, const packet::EnhancePacketConnPtr& pc, const net::Addr& local,
              net::LentPacket datagram, Opened opened);

class DatagramInbound {
 public:
  struct State;

  std::string Address() const;
  const std::string& RawAddress() const { return addr_; }
  Result<> Close();
  bool Closed() const;
  // The bound address.
  const net::Addr& Local() const;

 protected:
  // Opens the UDP socket for `addr` on a worker and serves it by `route`;
  // `name` names the read task. A failed route is its error, after the
  // socket's address has been given up again.
  Result<> Listen(std::string_view addr, Result<DatagramRoute> route, std::string_view name);

 private:
  std::shared_ptr<State> state_;
  std::string addr_;
};

}  // namespace nimbra::inbound
