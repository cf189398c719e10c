#include "listener/socks/relay.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/buf/buf.h"
#include "common/net/packet/packet.h"
#include "common/net/quiet.h"
#include "common/net/tcp.h"
#include "common/task/spawn.h"
#include "listener/socks/socks.h"
#include "transport/socks5/socks5.h"

namespace nimbra::socks {

uint64_t NextClaim() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

using Socket = asio::ip::udp::socket;

// The relay's kernel socket. Its read lends each datagram whole, however
// long (a client may send up to 64 KiB), without holding a buffer while it
// waits: one receive fills a packet buffer and spills what does not fit
// into the thread's spare space, and only a datagram longer than a packet
// buffer is copied, into a buffer of its size.
class RelaySocket final : public net::PacketConn {
 public:
  explicit RelaySocket(Socket s) : sock_(std::move(s)) {
    boost::system::error_code ec;
    local_ = net::AddrPort::From(sock_.local_endpoint(ec));
  }

  Executor GetExecutor() const override { return const_cast<Socket&>(sock_).get_executor(); }

  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override {
    if (closed_) co_return Fail(ErrClosed);
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf.data(), buf.size()), from, MSG_TRUNC, use_nothrow);
    if (ec) co_return Fail(closed_ ? Error(ErrClosed) : Error::FromCode(ec));
    if (n > buf.size()) co_return net::ReadFromResult{buf.size(), net::AddrPort::From(from), true};
    co_return net::ReadFromResult{n, net::AddrPort::From(from)};
  }

  Task<Result<net::LentPacket>> WaitReadFrom() override {
    for (;;) {
      if (closed_ || !sock_.is_open()) co_return Fail(ErrClosed);
      pool::Buffer b = buf::NewPacket();
      auto free = b.Free();
      auto& spill = Spill();
      iovec iov[2] = {{free.data(), free.size()}, {spill.data(), spill.size()}};
      asio::ip::udp::endpoint from;
      msghdr msg{};
      msg.msg_name = from.data();
      msg.msg_namelen = static_cast<socklen_t>(from.capacity());
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      ssize_t n = ::recvmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
      if (n >= 0) {
        from.resize(msg.msg_namelen);
        if (msg.msg_flags & MSG_TRUNC) continue;  // longer than any datagram we take: dropped whole
        auto len = static_cast<size_t>(n);
        if (len <= free.size()) {
          b.Extend(len);
        } else {
          pool::Buffer whole(len);
          whole.Write(free);
          whole.Write(std::span<const std::byte>(spill.data(), len - free.size()));
          b = std::move(whole);
        }
        co_return net::LentPacket{std::move(b), net::AddrPort::From(from)};
      }
      const int e = errno;
      b.Release();
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) co_return Fail(closed_ ? Error(ErrClosed) : Error::FromErrno(e));
      // Nothing is queued: the wait that follows needs no re-arming.
      if (net::quiet::Usable(sock_)) net::quiet::MarkDrained(sock_, Socket::wait_read);
      auto [ec] = co_await net::quiet::Wait(sock_, Socket::wait_read, use_nothrow);
      if (ec) co_return Fail(closed_ ? Error(ErrClosed) : Error::FromCode(ec));
    }
  }

  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override {
    if (closed_) co_return Fail(ErrClosed);
    auto [ec, n] = co_await sock_.async_send_to(asio::buffer(buf.data(), buf.size()), to.Udp(), use_nothrow);
    if (ec) co_return Fail(closed_ ? Error(ErrClosed) : Error::FromCode(ec));
    co_return n;
  }

  Result<> Close() override {
    if (closed_.exchange(true)) return Ok();
    auto self = std::static_pointer_cast<RelaySocket>(shared_from_this());
    asio::dispatch(sock_.get_executor(), [self] {
      boost::system::error_code ec;
      self->sock_.close(ec);
    });
    return Ok();
  }
  net::Addr LocalAddr() const override { return net::Addr::Udp(local_); }
  // Nothing on the relay waits with a deadline: it lives as long as its
  // association.
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  // Filled and emptied within one step of the thread's loop, so one area
  // per thread serves every relay on it.
  static std::array<std::byte, pool::kMaxSize - buf::kPacketSize>& Spill() {
    thread_local std::array<std::byte, pool::kMaxSize - buf::kPacketSize> spill;
    return spill;
  }

  Socket sock_;
  net::AddrPort local_;
  std::atomic<bool> closed_{false};
};

Error SocketError(int e, const net::IP& on) {
  return Error::FromErrno(e, "socks udp relay on " + on.to_string());
}

}  // namespace

struct Relay::State {
  std::shared_ptr<RelaySocket> socket;
  packet::EnhancePacketConnPtr pc;  // the socket with writes from any executor
  net::Addr local;
  net::IP client;
  std::string user;
  std::shared_ptr<const inbound::DatagramRoute> route;
  std::atomic<bool> used{false};
  // The claim of each client port seen, in the order first seen; touched
  // on the relay's executor only.
  std::vector<std::pair<uint16_t, uint64_t>> claims;

  uint64_t ClaimOf(uint16_t port) {
    // Almost always one port, the last one.
    if (!claims.empty() && claims.back().first == port) return claims.back().second;
    for (const auto& [p, id] : claims)
      if (p == port) return id;
    claims.emplace_back(port, NextClaim());
    return claims.back().second;
  }
};

namespace {

Task<void> ReadRelay(std::shared_ptr<Relay::State> s) {
  const inbound::DatagramRoute& route = *s->route;
  bool used = false;
  for (;;) {
    auto r = co_await s->socket->WaitReadFrom();
    if (!r) {
      if (r.error().Is(ErrClosed)) co_return;
      continue;
    }
    // RFC 1928 section 7: only the association's client is relayed.
    if (!r->from.IsValid() || net::Unmap(r->from.addr) != s->client) continue;
    auto target = socks5::DecodeUDPPacketInPlace(r->buffer);
    if (!target) continue;
    if (!used) {
      used = true;
      s->used.store(true, std::memory_order_relaxed);
    }
    inbound::Opened opened{std::move(*target), s->ClaimOf(r->from.port), s->user};
    inbound::HandOver(route, s->pc, s->local, std::move(*r), std::move(opened));
  }
}

}  // namespace

Result<std::unique_ptr<Relay>> Relay::Open(const Executor& ex, const net::IP& local, const net::IP& client,
                                           std::string user, std::shared_ptr<const inbound::DatagramRoute> route) {
  const net::IP on = net::Unmap(local);
  const int fd = ::socket(on.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SocketError(errno, on));
  Socket sock(ex);
  const asio::ip::udp::endpoint ep(on, 0);
  boost::system::error_code ec;
  sock.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(Error::FromCode(ec, "socks udp relay on " + on.to_string()));
  }
  net::AdoptNonBlocking(sock);
  sock.bind(ep, ec);
  if (ec) return Fail(Error::FromCode(ec, "socks udp relay on " + on.to_string()));
  auto s = std::make_shared<State>();
  s->socket = std::make_shared<RelaySocket>(std::move(sock));
  s->local = s->socket->LocalAddr();
  s->pc = packet::NewThreadSafePacketConn(s->socket);
  s->client = net::Unmap(client);
  s->user = std::move(user);
  s->route = std::move(route);
  task::Spawn(ex, ReadRelay(s), "socks udp relay");
  return std::unique_ptr<Relay>(new Relay(std::move(s)));
}

Relay::~Relay() {
  (void)s_->socket->Close();
  if (!s_->route->tunnel) return;
  // In the order the flows began; no datagram is read after the close.
  std::vector<uint64_t> ids;
  for (const auto& c : s_->claims) ids.push_back(c.second);
  std::sort(ids.begin(), ids.end());
  for (uint64_t id : ids) s_->route->tunnel->NatTable().Close(constant::AssociationFlowKey(id));
}

net::AddrPort Relay::Address() const { return s_->local.ip; }

bool Relay::Used() const { return s_->used.load(std::memory_order_relaxed); }

// --- the listeners' routes ----------------------------------------------------

namespace {

struct Routes {
  std::shared_mutex mu;
  std::multimap<uint16_t, std::weak_ptr<UDPListener>> by_port;
  static Routes& Get() {
    static Routes r;
    return r;
  }
};

}  // namespace

void RegisterUDP(const std::shared_ptr<UDPListener>& listener) {
  auto& r = Routes::Get();
  std::unique_lock lock(r.mu);
  // Listeners of ended profiles go when the next one comes.
  std::erase_if(r.by_port, [](const auto& e) { return e.second.expired(); });
  r.by_port.emplace(listener->Bound().port, listener);
}

std::shared_ptr<const inbound::DatagramRoute> FindUDP(const net::AddrPort& local) {
  const net::IP ip = net::Unmap(local.addr);
  auto& r = Routes::Get();
  std::shared_lock lock(r.mu);
  auto [from, to] = r.by_port.equal_range(local.port);
  for (auto it = from; it != to; ++it) {
    auto l = it->second.lock();
    if (!l || l->Closed()) continue;
    const net::IP bound = net::Unmap(l->Bound().addr);
    if (bound.is_unspecified() || bound == ip) return l->Route();
  }
  return nullptr;
}

}  // namespace nimbra::socks
