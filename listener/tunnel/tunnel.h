// Fixed-target tunnels: everything that arrives on a local TCP port or UDP
// port goes to one configured destination through the routing tunnel,
// optionally forced through one named proxy.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "adapter/inbound/metadata.h"
#include "constant/tunnel.h"
#include "listener/inbound/datagram.h"
#include "listener/inbound/stream.h"

namespace nimbra::fixedtunnel {

inline const ErrorKind ErrInvalidTarget{"invalid target address"};

// The TCP side: one accept task, one task per connection.
class Listener final : public inbound::StreamInbound {
 public:
  // A non-empty proxy forces every connection through it (an addition of the
  // caller that sets the special proxy again wins).
  static Result<std::shared_ptr<Listener>> New(std::string_view addr, std::string_view target, std::string_view proxy,
                                               constant::Tunnel& tunnel, inbound::Additions additions = {});
};
using ListenerPtr = std::shared_ptr<Listener>;

// The UDP side: one read task; every reply goes back to the datagram's sender.
class PacketConn final : public inbound::DatagramInbound {
 public:
  static Result<std::shared_ptr<PacketConn>> NewUDP(std::string_view addr, std::string_view target,
                                                    std::string_view proxy, constant::Tunnel& tunnel,
                                                    inbound::Additions additions = {});
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

}  // namespace nimbra::fixedtunnel
