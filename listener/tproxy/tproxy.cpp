/*
 * Recovers where intercepted TCP connections and UDP datagrams were originally headed and passes
 * them to the tunnel with that address as the target. On the TCP side a stream listener runs Serve
 * for each connection. On the UDP side a single ReadLoop drains the socket through RecvOne and
 * wraps each datagram in a Packet, which later sends answers through a short-lived socket of its
 * own. Both paths first drop traffic that would loop back into the listening port. The UDP socket
 * lives in a State shared by the listener object and its read loop, so either may finish first.
 */
#include "listener/tproxy/tproxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/pool/pool.h"
#include "common/socks5/addr.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/iface/iface.h"
#include "component/inbound/listen.h"

#ifndef IP_RECVORIGDSTADDR
// Linux uses the same number for this option and for the control message it produces, which
// RecvOne looks for.
#define IP_RECVORIGDSTADDR 20
#endif
#ifndef IPV6_RECVORIGDSTADDR
#define IPV6_RECVORIGDSTADDR 74
#endif

namespace nimbra::tproxy {
namespace {

// The caller's additions replace the defaults as a whole; nothing is merged, so a list with only
// an in-name gets no special-rules entry.
inbound::Additions Defaults(inbound::Additions additions) {
  if (!additions.empty()) return additions;
  return {inbound::WithInName("DEFAULT-TPROXY"), inbound::WithSpecialRules("")};
}

socklen_t ToSockaddr(const net::AddrPort& ap, bool v6, sockaddr_storage& ss) {
  ss = {};
  auto ip = net::Unmap(ap.addr);
  if (!v6 && ip.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(ap.port);
    auto b = ip.to_v4().to_bytes();
    std::memcpy(&s->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(ap.port);
  auto b = ip.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()).to_bytes() : ip.to_v6().to_bytes();
  std::memcpy(&s->sin6_addr, b.data(), 16);
  return sizeof(sockaddr_in6);
}

// Sends one reply to `to` from the address `from` (not one of ours): a
// transparent socket bound there for the one send.
Result<size_t> SendFrom(net::ConstBytes b, const net::AddrPort& from, const net::AddrPort& to) {
  // IPv4 is used only if both ends are IPv4 after unmapping; a single IPv6 end makes the socket
  // IPv6 and the other end is mapped.
  const bool v6 = !net::Unmap(from.addr).is_v4() || !net::Unmap(to.addr).is_v4();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  // Address reuse lets replies from the same source address overlap, each with its own socket. A
  // failure here is ignored, since a real conflict shows up in bind.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Has to come before bind: without the transparent option the kernel refuses to bind an address
  // that is not local.
  int rc = v6 ? ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one)
              : ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one);
  sockaddr_storage src, dst;
  socklen_t slen = ToSockaddr(from, v6, src), dlen = ToSockaddr(to, v6, dst);
  if (rc != 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&src), slen) != 0) {
    Error err = Error::FromErrno(errno, "tproxy reply bind");
    ::close(fd);
    return Fail(err);
  }
  auto n = ::sendto(fd, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&dst), dlen);
  // Taken before close, which may overwrite errno; it is used only if the send failed.
  Error err = Error::FromErrno(errno, "sendto");
  ::close(fd);
  if (n < 0) return Fail(err);
  return static_cast<size_t>(n);
}

// A received datagram and its way back. `from_` is the client and `orig_` the address it was
// sending to. Data is a view into the buffer, so it must not be used after Drop.
class Packet final : public constant::UDPPacketInAddr {
 public:
  Packet(net::AddrPort from, net::AddrPort orig, pool::Buffer buffer, net::Addr local)
      : from_(from), orig_(orig), buffer_(std::move(buffer)), local_(std::move(local)) {}
  net::ConstBytes Data() const override { return buffer_.Content(); }
  void Drop() override { buffer_.Release(); }
  // This is the client's address; the listening socket's own is InAddr.
  net::Addr LocalAddr() const override { return net::Addr::Udp(from_); }
  net::Addr InAddr() const override { return local_; }
  Task<Result<size_t>> WriteBack(net::ConstBytes b, net::AddrPort from) override {
    // An invalid `from` falls back to the original destination, so the client still sees the
    // answer come from the address it wrote to. The send completes without suspending the
    // coroutine.
    co_return SendFrom(b, from.IsValid() ? from : orig_, from_);
  }

 private:
  net::AddrPort from_, orig_;
  pool::Buffer buffer_;
  net::Addr local_;
};

}  // namespace

bool LoopsIntoSelf(const net::AddrPort& dst, const net::AddrPort& listen) {
  // Invalid addresses count as no loop, so a caller that needs a valid destination has to check
  // for it separately.
  if (!dst.IsValid() || !listen.IsValid() || dst.port != listen.port) return false;
  const auto ip = net::Unmap(dst.addr), own = net::Unmap(listen.addr);
  if (!own.is_unspecified()) return ip == own;
  if (ip.is_loopback() || ip.is_unspecified()) return true;
  auto local = iface::IsLocalIp(ip);
  // If the interface lookup fails, the address counts as remote and the traffic is let through.
  return local && *local;
}

namespace {

// Shared unchanged by the connections of one listener. The tunnel is borrowed and must outlive
// them.
struct Route {
  constant::Tunnel* tunnel = nullptr;
  inbound::Additions additions;
  net::AddrPort listen;  // the listening socket's own address
};

Task<void> Serve(net::ConnPtr conn, std::shared_ptr<const Route> s) {
  // The local end of a transparent connection is where the client was going;
  // a client that came to the port itself would be routed back to it.
  const auto local = conn->LocalAddr();
  if (LoopsIntoSelf(local.ip, s->listen)) {
    (void)conn->Close();
    co_return;
  }
  auto target = socks5::ParseAddrToSocksAddr(local);
  auto [c, m] = inbound::NewSocket(target, std::move(conn), constant::Type::TPROXY, s->additions);
  co_await s->tunnel->HandleTCPConn(std::move(c), std::move(m));
}


}  // namespace

Result<ListenerPtr> Listener::New(std::string_view addr, constant::Tunnel& tunnel, inbound::Additions additions) {
  auto ex = task::Workers().Next();
  NIMBRA_TRY(auto l, inbound::ListenTcpPlain(ex, addr, true));
  // The bound address is read before `l` is moved away. It holds the port actually in use even
  // when `addr` asked for port 0, and the loop check depends on that.
  auto s = std::make_shared<const Route>(Route{&tunnel, Defaults(std::move(additions)), l->LocalAddr().ip});
  auto out = std::make_shared<Listener>();
  out->Start(ex, std::move(l), addr, [s](net::ConnPtr c) { return Serve(std::move(c), s); }, "tproxy");
  return out;
}

// `fd` is the same descriptor that `sock` owns, kept for the raw recvmsg call; it must not be
// closed separately.
struct UDPListener::State {
  explicit State(const Executor& ex) : sock(ex) {}
  asio::ip::udp::socket sock;
  int fd = -1;
  std::atomic<bool> closed{false};
  constant::Tunnel* tunnel = nullptr;
  inbound::Additions additions;
  net::Addr local;
};

namespace {

// One datagram with its sender and original destination; nullopt when the
// socket has nothing more to read now.
struct Received {
  pool::Buffer buffer;
  net::AddrPort from, orig;
};
// `failed` tells a real error from an empty queue or an interrupted call; it is not written when a
// datagram is returned.
std::optional<Received> RecvOne(int fd, bool& failed) {
  Received r{pool::Buffer(16384), {}, {}};
  sockaddr_storage from{};
  alignas(cmsghdr) char control[256];
  auto free = r.buffer.Free();
  iovec iov{free.data(), free.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // The drain loop in ReadLoop relies on this returning at once when the queue is empty.
  auto n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  // Zero is not an error: an empty datagram is valid UDP and is passed on.
  if (n < 0) {
    failed = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    return std::nullopt;
  }
  r.buffer.Extend(static_cast<size_t>(n));
  r.from = inbound::ToAddrPort(from);
  // Both families are checked because an IPv6 socket can also receive IPv4 datagrams. Without a
  // match `orig` stays unset and ReadLoop drops the datagram.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
        (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
      sockaddr_storage o{};
      // The payload length is the message length less its header, capped at the size of `o`. On
      // 64-bit Linux an IPv4 address gives 32 - 16 = 16 bytes.
      std::memcpy(&o, CMSG_DATA(c), std::min<size_t>(c->cmsg_len - CMSG_LEN(0), sizeof o));
      r.orig = inbound::ToAddrPort(o);
    }
  }
  return r;
}

// Waits until the socket is readable, then reads until nothing is left. Holding `s` by value keeps
// the state alive after the listener object is gone.
Task<void> ReadLoop(std::shared_ptr<UDPListener::State> s) {
  for (;;) {
    auto [ec] = co_await s->sock.async_wait(asio::socket_base::wait_read, use_nothrow);
    if (ec || s->closed.load()) co_return;
    for (;;) {
      bool failed = false;
      auto r = RecvOne(s->fd, failed);
      if (!r) {
        // A receive error ends the loop only after Close; otherwise it goes back to waiting, so
        // one failed read does not stop the port.
        if (failed && s->closed.load()) co_return;
        break;
      }
      // Without its original destination the datagram has nowhere to go; one
      // sent to the port itself would come back to it.
      if (!r->orig.IsValid() || !r->from.IsValid() || LoopsIntoSelf(r->orig, s->local.ip)) continue;
      auto target = socks5::AddrFromStdAddrPort(r->orig);
      auto p = std::make_shared<Packet>(r->from, r->orig, std::move(r->buffer), s->local);
      auto [pkt, m] = inbound::NewPacket(target, std::move(p), constant::Type::TPROXY, s->additions);
      s->tunnel->HandleUDPPacket(std::move(pkt), std::move(m));
    }
  }
}

}  // namespace

Result<UDPListenerPtr> UDPListener::New(std::string_view addr, constant::Tunnel& tunnel, inbound::Additions additions) {
  NIMBRA_TRY(int fd, inbound::OpenUdpPlain(addr, true));
  int one = 1;
  // The bound address supplies the family that selects the options below, and the real port for
  // the loop check.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  const bool v6 = ss.ss_family == AF_INET6;
  if (v6) (void)::setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof one);
  // On an IPv6 socket this option is an extra and may fail. On an IPv4 socket it is essential,
  // since ReadLoop would drop every datagram without it.
  if (::setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one) != 0 && !v6) {
    Error err = Error::FromErrno(errno, "setsockopt(IP_RECVORIGDSTADDR)");
    ::close(fd);
    return Fail(err);
  }
  auto ex = task::Workers().Next();
  auto s = std::make_shared<State>(ex);
  boost::system::error_code ec;
  // Once assign succeeds the asio socket owns the descriptor; until then each error path has to
  // close it.
  s->sock.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(Error::FromCode(ec, "assign"));
  }
  s->fd = fd;
  s->local = net::Addr::Udp(inbound::ToAddrPort(ss));
  s->tunnel = &tunnel;
  s->additions = Defaults(std::move(additions));
  auto out = std::make_shared<UDPListener>();
  out->state_ = s;
  out->addr_ = std::string(addr);
  // Started last, because the loop reads the fields set above.
  task::Spawn(ex, ReadLoop(s), "tproxy udp read");
  return out;
}

std::string UDPListener::Address() const { return state_->local.String(); }

Result<> UDPListener::Close() {
  // The exchange makes a repeated Close do nothing, and sets the flag before the socket goes, so
  // ReadLoop can tell shutdown from a failure.
  if (state_->closed.exchange(true)) return Ok();
  // Needs the descriptor still open, so it comes before the close below is dispatched.
  inbound::ReleaseAddress(state_->fd);
  auto s = state_;
  // An asio socket must not be used from two threads at once, so it is closed on the executor
  // where ReadLoop waits. The close may therefore happen after this method returns; the captured
  // `s` keeps the state alive until then.
  asio::dispatch(s->sock.get_executor(), [s] {
    boost::system::error_code ec;
    s->sock.close(ec);
  });
  return Ok();
}

}  // namespace nimbra::tproxy
