// Port hopping for the Hysteria client: the port list, the socket provider
// the client is given, and the hopping connection built from them. The
// hopping itself is the one Hysteria 2 uses: a fresh local socket and a
// random port of the list every interval, the previous socket still read
// until the next hop, every datagram reported as from one server address.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/task/sync.h"
#include "component/tls/config.h"
#include "transport/hysteria/obfs.h"
#include "transport/hysteria2/hop.h"

namespace nimbra::hysteria {

inline const ErrorKind ErrInvalidPortRange{"invalid port range"};
inline const ErrorKind ErrInvalidPort{"invalid port"};
inline const ErrorKind ErrHopInterval{"hysteria: the hop interval must be positive"};

// "a,b-c,...": ranges in either order stand for every port between their
// bounds; order and repeats are kept; no blanks anywhere.
Result<std::vector<uint16_t>> ParsePorts(std::string_view text);

// Resolves the server and opens UDP sockets towards it, with the owner's
// dialer settings.
class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  virtual Task<Result<net::AddrPort>> RemoteAddr(std::string hostport) = 0;
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(net::AddrPort remote) = 0;
  // Completes the TLS settings of one connection (ECH, for one) after the
  // server was resolved.
  virtual Task<Result<>> PrepareTls(tls::Config&) { co_return Ok(); }
};
using PacketDialerPtr = std::shared_ptr<PacketDialer>;

// The hopping packet connection (Hysteria 2's, shared) over sockets from
// `dialer`, each under `obfs` when set, sending to the server's IP at a
// port of the list. QUIC dials its Remote().
Task<Result<std::shared_ptr<hysteria2::HopPacketConn>>> OpenHopping(net::AddrPort server, std::string_view ports,
                                                                     std::chrono::nanoseconds interval,
                                                                     ObfuscatorPtr obfs, PacketDialerPtr dialer);

}  // namespace nimbra::hysteria
