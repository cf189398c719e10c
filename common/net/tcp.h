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
// Wraps a TCP socket whose descriptor was opened non-blocking (accept4 or
// socket() with SOCK_NONBLOCK) and is never duplicated, with the endpoints
// its maker already knows: an accepted one its peer (and its local end when
// the listener is bound to one address; null: read when first asked), a
// dialled one its target. No option is set: accepted sockets inherit the
// listener's, the dialer sets its own before connecting.
ConnPtr NewAcceptedTcpConn(TcpSocket socket, const AddrPort* local, const AddrPort& peer);
// The dialled form expects AdoptNonBlocking to have been called on the
// socket before its first wait (the connect).
ConnPtr NewDialedTcpConn(TcpSocket socket, const AddrPort& peer);

// Tells Asio that the socket's descriptor is already non-blocking and never
// duplicated, so it skips its FIONBIO ioctl before the first wait and its
// EPOLL_CTL_DEL before close. Only for descriptors opened with SOCK_NONBLOCK
// that nobody dup()s.
void AdoptNonBlocking(TcpSocket& s);
void AdoptNonBlocking(asio::ip::udp::socket& s);
ConnPtr NewUnixConn(UnixSocket socket);
PacketConnPtr NewUdpConn(asio::ip::udp::socket socket);
// A dialled UDP socket of the given family: its local end is read from the
// kernel only when first asked.
PacketConnPtr NewDialedUdpConn(asio::ip::udp::socket socket, bool v6);

// Run on a worker by its own thread: forgets the deadlines of its
// connections that are gone, so their memory goes at once rather than when
// each deadline would have come; the number forgotten.
size_t SweepDeadlines();

// Connects to `to` on the current executor (no resolution, no options: the
// dialer of component/dialer adds those).
Task<Result<ConnPtr>> DialTcp(const AddrPort& to);
// A UDP socket bound to `local` (an unspecified address for any).
Task<Result<PacketConnPtr>> ListenUdp(const AddrPort& local);

}  // namespace nimbra::net
