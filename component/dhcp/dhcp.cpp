/*
 * Asks a DHCP server for DNS servers by broadcasting one DISCOVER and waiting for a matching
 * OFFER. The socket is set up with plain system calls and then handed to Asio. A spawned coroutine
 * reads replies and reports through a shared slot, while the caller waits for that slot or for its
 * context to end. Leaving the caller closes the connection, which in turn ends the reader.
 */
#include "component/dhcp/dhcp.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/tcp.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "component/dhcp/dhcpv4.h"
#include "component/iface/iface.h"

namespace nimbra::dhcp {

namespace {

constexpr uint16_t kClientPort = 68;
constexpr uint16_t kServerPort = 67;
constexpr size_t kMaxDatagram = 576;  // the size every DHCP peer must accept

Error SocketError(int err, const std::string& what, const std::string& ifaceName) {
  if (err == EPERM || err == EACCES) {
    return Error::FromErrno(err, fmt::format("dhcp: {} on {} needs root or CAP_NET_BIND_SERVICE and CAP_NET_RAW", what,
                                             ifaceName));
  }
  return Error::FromErrno(err, fmt::format("dhcp: {} on {}", what, ifaceName));
}

// The id is what ties an OFFER to this request, since other clients' replies can reach the same
// port.
uint32_t RandomXid() {
  std::random_device rd;
  return (uint32_t{rd()} << 16) ^ uint32_t{rd()};
}

// Shared by the waiting caller and the reader: servers is filled before done is set, and read only
// after done is seen set.
struct OfferSlot {
  task::Event done;
  std::vector<net::IP> servers;
};

// Takes conn and slot by value, so the coroutine's frame keeps both alive if the caller returns
// first, for example when its context ends.
Task<void> ReceiveOffer(net::PacketConnPtr conn, uint32_t xid, std::shared_ptr<OfferSlot> slot) {
  std::vector<std::byte> buf(kMaxDatagram);
  for (;;) {
    auto r = co_await conn->ReadFrom(buf);
    if (!r) break;  // the socket was closed
    auto p = Parse({reinterpret_cast<const uint8_t*>(buf.data()), r->n});
    // Malformed packets, other message types and foreign ids are skipped, not treated as failure,
    // so stray traffic cannot end the wait.
    if (!p || p->MessageType() != kMsgOffer || p->Xid != xid) continue;
    slot->servers = p->DNSServers();
    break;
  }
  // Reached after a failed read too, so the waiter wakes either way.
  slot->done.Set();
}

}  // namespace

Task<Result<net::PacketConnPtr>> ListenDHCPClient(task::Context, std::string ifaceName) {
  // IFNAMSIZ counts the terminating null, so a name of that length cannot be an interface.
  if (ifaceName.empty() || ifaceName.size() >= IFNAMSIZ) co_return std::unexpected(Error(iface::ErrIfaceNotFound));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) co_return std::unexpected(SocketError(errno, "socket", ifaceName));
  auto fail = [&](const std::string& what) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(SocketError(err, what, ifaceName));
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) co_return fail("address reuse");
  // Without this option the kernel refuses a send to 255.255.255.255.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) co_return fail("broadcast");
  // Ties the socket to one interface, so the broadcast leaves there and replies from other
  // networks are not picked up.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifaceName.c_str(), static_cast<socklen_t>(ifaceName.size())) !=
      0) {
    if (errno == ENODEV) {
      ::close(fd);
      co_return std::unexpected(Error(iface::ErrIfaceNotFound));
    }
    co_return fail("binding to the interface");
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kClientPort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) co_return fail("listening on port 68");

  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  // From a successful assign on, sock owns fd and closes it; after a failed one it is still ours
  // to close.
  sock.assign(asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return std::unexpected(Error::FromCode(ec, "dhcp: socket"));
  }
  co_return net::NewUdpConn(std::move(sock));
}

Task<Result<std::vector<net::IP>>> ResolveDNSFromDHCP(task::Context ctx, std::string ifaceName) {
  using namespace asio::experimental::awaitable_operators;
  auto listened = co_await ListenDHCPClient(ctx, ifaceName);
  if (!listened) co_return std::unexpected(listened.error());
  net::PacketConnPtr conn = std::move(*listened);
  // Closes the connection on each way out below, errors included, and so releases the reader from
  // its pending ReadFrom.
  struct Closer {
    net::PacketConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{conn};

  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) co_return std::unexpected(ifc.error());
  const uint32_t xid = RandomXid();
  auto discover = NewDiscover((*ifc)->HardwareAddr, xid);
  if (!discover) co_return std::unexpected(discover.error());

  auto slot = std::make_shared<OfferSlot>();
  auto ex = co_await asio::this_coro::executor;
  task::Spawn(ex, ReceiveOffer(conn, xid, slot), "dhcp offer");

  const net::AddrPort to(asio::ip::address_v4::broadcast(), kServerPort);
  auto sent = co_await conn->WriteTo({reinterpret_cast<const std::byte*>(discover->data()), discover->size()}, to);
  if (!sent) co_return std::unexpected(sent.error());

  auto got = slot->done.Wait();
  auto ctx_done = ctx.Wait();
  // Resumes when either side finishes, and the other wait is cancelled.
  co_await (std::move(got) || std::move(ctx_done));
  // Asks the event itself instead of which wait won, so an OFFER that arrives just as the context
  // ends still counts.
  if (!slot->done.IsSet()) co_return std::unexpected(Error(ErrNotResponding));
  if (slot->servers.empty()) co_return std::unexpected(Error(ErrDNSOptionNotFound));
  co_return std::move(slot->servers);
}

}  // namespace nimbra::dhcp
