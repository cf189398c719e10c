// Kernel socket connections on Asio: TCP and Unix-domain streams, UDP
// packets. Deadlines are timers on the connection's executor that cancel the
// pending operation.
#pragma once

#include <atomic>

#include "common/net/conn.h"

namespace nimbra::net {

template <typename Protocol>
class SocketConn;

using TcpSocket = asio::ip::tcp::socket;
using UnixSocket = asio::local::stream_protocol::socket;

// Wraps an open, connected stream socket.
ConnPtr NewTcpConn(TcpSocket socket);
ConnPtr NewUnixConn(UnixSocket socket);
PacketConnPtr NewUdpConn(asio::ip::udp::socket socket);

// Connects to `to` on the current executor (no resolution, no options: the
// dialer of component/dialer adds those).
Task<Result<ConnPtr>> DialTcp(const AddrPort& to);
// A UDP socket bound to `local` (an unspecified address for any).
Task<Result<PacketConnPtr>> ListenUdp(const AddrPort& local);

}  // namespace nimbra::net
