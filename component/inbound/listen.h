// The sockets that inbounds listen on, opened through one process-wide
// listen configuration: fast open, multipath TCP and the keep-alive of
// accepted connections. Listen addresses are checked first: "localhost"
// becomes the loopback address of the family and any other host name is
// refused, so a listener never binds to whatever a name resolves to.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/netedge/listener.h"
#include "common/task/context.h"

namespace nimbra::inbound {

// Fast open for inbound TCP listeners (off until set).
void SetTfo(bool on);
bool Tfo();
// Multipath TCP for inbound TCP listeners; on until first set (a kernel
// without it gets plain TCP).
void SetMPTCP(bool on);
bool MPTCP();

// Copies the keep-alive component's settings into the listen configuration;
// runs on every change the component announces (registered at start-up).
// Until the first change accepted connections keep the system's default.
void ApplyKeepAliveSettings();

// The address a listen call uses for `network`: "localhost" becomes
// 127.0.0.1 (or [::1] for the *6 networks); another host name fails with
// "invalid network address: <address>"; an address that does not split or
// has an empty host, and any network other than ip*/tcp*/udp*, pass as they are.
Result<std::string> ResolveListenAddress(std::string_view network, std::string_view address);

// A stream listener on the executor `ex`: "tcp", "tcp4", "tcp6" (an empty
// host is every interface; "tcp" is then dual-stack) or "unix" (a path,
// removed again on Close).
Result<net::ListenerPtr> ListenContext(const task::Context& ctx, const Executor& ex, std::string_view network,
                                       std::string_view address);
// A UDP socket ("udp", "udp4", "udp6") on `ex`.
Result<net::PacketConnPtr> ListenPacketContext(const task::Context& ctx, const Executor& ex, std::string_view network,
                                               std::string_view address);

// The control endpoint that the product serves as a named pipe: here a
// Unix-domain socket at `path`, reachable only by its owner (mode 0600 before
// it starts listening). LISTEN_NAMEDPIPE_SDDL (a Windows security descriptor)
// does not apply and is ignored.
Result<net::ListenerPtr> ListenNamedPipe(const Executor& ex, std::string_view path);

// Sockets with the system's defaults (no fast open, no multipath TCP, the
// system's keep-alive). `transparent` sets IP_TRANSPARENT / IPV6_TRANSPARENT
// (needs CAP_NET_ADMIN) so the socket takes traffic for any address that is
// routed to it. The UDP form returns a bound, non-blocking descriptor that the
// caller owns.
Result<net::ListenerPtr> ListenTcpPlain(const Executor& ex, std::string_view address, bool transparent = false);
Result<int> OpenUdpPlain(std::string_view address, bool transparent = false);

// The next connection of `l`, living on `target`: a listener opened here
// accepts it straight onto target's io_context; any other listener's
// connection stays on the executor that listener gives it.
Task<Result<net::ConnPtr>> AcceptOn(net::Listener& l, Executor target);

// The accept task of an inbound: every accepted connection goes to
// `on_conn`, already on its own executor: the workers in turn when the
// listener runs on a worker (so the parallel connections of one port use
// every thread), else the listener's executor. `on_conn` runs on the
// listener's executor and must hand the connection's work to the
// connection's executor. A failed accept ends the task once `closed` is set,
// and is otherwise retried after a short pause; out of descriptors, the
// pause doubles up to a second and the listener logs it once until an
// accept succeeds again.
Task<void> AcceptLoop(net::ListenerPtr listener, std::shared_ptr<const std::atomic<bool>> closed,
                      std::function<void(net::ConnPtr)> on_conn);

// Starts AcceptLoop on `ex` with each connection served by `serve` on the
// connection's own executor; `name` names the tasks ("<name> accept",
// "<name> conn").
void ServeConnections(const asio::any_io_executor& ex, net::ListenerPtr listener,
                      std::shared_ptr<const std::atomic<bool>> closed,
                      std::function<Task<void>(net::ConnPtr)> serve, std::string_view name);

// A kernel socket address as an address and port (IPv4-mapped forms
// unmapped); invalid for another family.
net::AddrPort ToAddrPort(const sockaddr_storage& ss);

// Gives up the address of the socket behind `fd` at once, from any thread:
// the descriptor is made to refer to a fresh unbound socket that its owner
// closes as usual later. Only for a descriptor the caller's object still
// owns and is about to close.
void ReleaseAddress(int fd);

// The kernel descriptor of a listener opened here (for socket options), else -1.
int ListenerNativeHandle(net::Listener& l);

}  // namespace nimbra::inbound
