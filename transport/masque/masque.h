// CONNECT-IP tunnels (RFC 9484) to a MASQUE server: one extended CONNECT
// request whose stream carries capsules and whose packets travel as HTTP
// datagrams (RFC 9297). Two carriers:
//   - HTTP/3 on a QUIC connection the caller dialled: packets are HTTP
//     datagrams with context ID 0; after the response we advertise every
//     IPv4 and IPv6 route; a task reads the server's capsules.
//   - HTTP/2 on a TLS connection the dial function returns: a CONNECT with
//     the service's own header fields, packets as DATAGRAM capsules (no
//     context ID) on the request and response bodies.
// On both, ADDRESS_ASSIGN and ROUTE_ADVERTISEMENT from the server are
// applied: a packet from the tunnel must be addressed to one of our
// addresses and come from the server's routes, one into the tunnel must
// come from our addresses and go to those routes (masque::Policy); others
// are dropped with a debug line. Packets that arrive malformed or cannot be
// sent are dropped without ending the tunnel.
//
// Memory a peer can make us hold: one capsule of at most kMaxCapsuleValue
// bytes while it arrives; datagrams wait in the HTTP/3 session's bounded
// per-request queue.
//
// Threading: one task reads (ReadPacket) and one writes (WritePacket) at a
// time; Close may come from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/pool/pool.h"
#include "common/task/context.h"
#include "transport/masque/capsule_reader.h"
#include "transport/masque/packet.h"

namespace nimbra::http3 {
class Session;
}
namespace nimbra::http2 {
class Session;
}
namespace nimbra::quic {
class Connection;
}

namespace nimbra::masque {

inline constexpr std::string_view kProtocol = "cf-connect-ip";
// The service's own SETTINGS entry, sent beside H3_DATAGRAM.
inline constexpr uint64_t kSettingConnectIp = 0x276;

inline const ErrorKind ErrLoginFailed{
    "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service"};
inline const ErrorKind ErrFlowForwarding{"connect-ip: IP flow forwarding not supported"};

class IpConn {
 public:
  virtual ~IpConn() = default;
  // The next packet from the peer that passes the checks; ErrClosed once
  // the tunnel is closed (a failed read closes it).
  virtual Task<Result<pool::Buffer>> ReadPacket() = 0;
  // Sends one packet, its hop limit decremented in place. A non-empty
  // result is an ICMP packet for the local side (the packet did not fit).
  virtual Task<Result<Bytes>> WritePacket(std::span<uint8_t> packet) = 0;
  virtual Result<> Close() = 0;
  // What the server assigned so far.
  virtual std::vector<AssignedAddress> Assigned() const = 0;
  // The largest IP packet the carrier takes now; 0: no limit of its own.
  virtual size_t PacketRoom() const = 0;
};
using IpConnPtr = std::shared_ptr<IpConn>;

struct TunnelOptions {
  std::vector<Address> local;  // the tunnel's configured addresses
  std::string log_name;        // in debug lines
};

// The URL a template without variables names.
struct Target {
  std::string scheme, host_part, path;  // host_part: as written, port included
};
Result<Target> ParseTemplate(std::string_view uri);
// The host part with ":443" added when it has no port.
std::string AuthorityFromURL(std::string_view host_part);
// "200 OK", "403 Forbidden", ... (the code alone for codes without a name).
std::string StatusText(int status);

struct H3Tunnel {
  std::shared_ptr<http3::Session> session;  // the caller closes it after the tunnel
  IpConnPtr conn;
};
Task<Result<H3Tunnel>> ConnectTunnel(task::Context ctx, std::shared_ptr<quic::Connection> conn, std::string uri,
                                     TunnelOptions opt);

// Dials TCP to the server and runs the TLS handshake (ALPN "h2").
using StreamDial = std::function<Task<Result<net::ConnPtr>>(task::Context)>;
struct H2Tunnel {
  std::shared_ptr<http2::Session> session;  // the caller closes it after the tunnel
  IpConnPtr conn;
};
Task<Result<H2Tunnel>> ConnectTunnelH2(task::Context ctx, StreamDial dial, std::string uri, TunnelOptions opt);

}  // namespace nimbra::masque
