// DNS over QUIC (RFC 9250): every query on a stream of its own of one QUIC
// connection per server (ALPN "doq"), the message with id 0 behind a two-byte
// length, the stream closed after it. The connection is kept for later
// queries and dialled again once it has ended (idle timeout, server close).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "common/net/conn.h"
#include "dns/client.h"
#include "transport/quic/connection.h"

namespace nimbra::tls {
class SessionCache;
}

namespace nimbra::dns {

struct DoQOptions {
  // Accept any server certificate.
  bool SkipCertVerify = false;
  // TLS server name; empty: the host of the address.
  std::string ServerName;
  // Our idle timeout for the kept connection.
  std::chrono::milliseconds IdleTimeout{30'000};
};

// A datagram socket for the server at "host:port" and the address its
// packets go to. The tunnel's DNS dialer plugs in here; none: a direct
// socket, the host being an IP address.
using PacketDialFunc =
    std::function<Task<Result<std::pair<net::PacketConnPtr, net::AddrPort>>>(task::Context, std::string)>;

// One answer on a DoQ stream: the two-byte length, then that many bytes
// (an empty answer is refused); `server` names the peer in errors.
Task<Result<msg::Msg>> ReadDoQAnswer(net::Conn& st, std::string_view server);

// The client side of a DNS server's QUIC connection: its server name and
// ALPN, certificate checks unless skipped, tickets kept in `sessions` for
// the next connection; completed from the certificate store. The socket is
// closed when that fails.
Result<quic::ClientConfig> DNSQuicConfig(const net::PacketConnPtr& pc, std::string server_name, bool skip_verify,
                                         std::string alpn, std::shared_ptr<tls::SessionCache> sessions,
                                         std::chrono::milliseconds handshake_timeout);

// A direct socket; the host must be an IP address.
Task<Result<std::pair<net::PacketConnPtr, net::AddrPort>>> DirectPacketDial(task::Context ctx, std::string address);

// The kept QUIC connection ended under a query (the server closed it without
// a fault, it idled out or was reset): the query is worth sending again on
// a new connection.
bool IsQUICRetryError(const Error& e);

// The nameserver parameter "skip-cert-verify" (exactly "true").
DoQOptions DoQOptionsFromParams(const std::map<std::string, std::string>& params);

// address "host:port". Discarding the client closes its connection.
ClientPtr NewDoQClient(std::string address, PacketDialFunc dial, DoQOptions opts = {});

}  // namespace nimbra::dns
