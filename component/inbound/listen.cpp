#include "component/inbound/listen.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <cerrno>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/net/quiet.h"
#include "common/net/tcp.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "common/task/spread.h"
#include "component/keepalive/keepalive.h"
#include "log/log.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace nimbra::inbound {

namespace {

// Keep-alive of accepted connections; the probe count stays the system's.
struct KeepAlive {
  bool enable = true;
  int idle_seconds = 15;
  int interval_seconds = 15;
};

struct ListenConfig {
  std::shared_mutex mu;
  std::optional<KeepAlive> keepAlive;  // none: the system's default
  std::optional<bool> mptcp;           // none: on
  bool tfo = false;
  bool transparent = false;            // IP_TRANSPARENT (the TProxy sockets)
};
ListenConfig& Config() {
  static ListenConfig c;
  return c;
}

// The follow-up of the keep-alive component's change notice.
const bool kKeepAliveFollowUp = [] {
  keepalive::OnDisableKeepAliveChange([](bool) { ApplyKeepAliveSettings(); });
  return true;
}();

bool Examined(std::string_view nw) {
  static constexpr std::string_view kNetworks[] = {"ip", "ip4", "ip6", "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"};
  for (auto n : kNetworks)
    if (n == nw) return true;
  return false;
}

Error ListenError(std::string_view network, std::string_view address, const Error& cause) {
  return cause.Wrapf("listen {} {}", network, address);
}

Error Sys(std::string_view call) { return Error::FromErrno(errno, call); }

struct Endpoint {
  int family = AF_INET;
  sockaddr_storage sa{};
  socklen_t len = 0;
  bool v6only = false;
};

// host:port of an IP network into a socket address; an empty host is every
// interface (dual-stack for the plain network name when IPv6 is there).
Result<Endpoint> ParseEndpoint(std::string_view network, std::string_view address) {
  NIMBRA_TRY(auto hp, net::SplitHostPort(address));
  const std::string& p = hp.second;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port > 65535)
    return Failf("address {}: invalid port", address);
  const char last = network.back();
  Endpoint e;
  net::IP ip;
  if (hp.first.empty()) {
    ip = last == '4' ? net::IP(boost::asio::ip::address_v4::any()) : net::IP(boost::asio::ip::address_v6::any());
    e.v6only = last == '6';
  } else {
    NIMBRA_TRY(ip, net::ParseIP(hp.first));
    if (last == '4' && !net::Unmap(ip).is_v4()) return Failf("address {}: non-IPv4 address", address);
    if (last == '6' && ip.is_v4()) return Failf("address {}: non-IPv6 address", address);
    if (last == '4') ip = net::Unmap(ip);
    e.v6only = ip.is_v6();
  }
  if (ip.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&e.sa);
    s->sin_family = AF_INET;
    s->sin_port = htons(static_cast<uint16_t>(port));
    auto b = ip.to_v4().to_bytes();
    std::memcpy(&s->sin_addr, b.data(), 4);
    e.family = AF_INET;
    e.len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&e.sa);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(static_cast<uint16_t>(port));
    auto v6 = ip.to_v6();
    auto b = v6.to_bytes();
    std::memcpy(&s->sin6_addr, b.data(), 16);
    s->sin6_scope_id = static_cast<uint32_t>(v6.scope_id());
    e.family = AF_INET6;
    e.len = sizeof(sockaddr_in6);
  }
  return e;
}

// A socket of the endpoint's family: an IPv6 wildcard of the plain network
// name falls back to IPv4 where the host has no IPv6.
Result<int> OpenSocket(Endpoint& e, int type, int proto, bool dualStackFallback) {
  int fd = ::socket(e.family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
  if (fd < 0 && e.family == AF_INET6 && dualStackFallback && errno == EAFNOSUPPORT) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&e.sa);
    uint16_t port = s6->sin6_port;
    e = Endpoint{};
    auto* s = reinterpret_cast<sockaddr_in*>(&e.sa);
    s->sin_family = AF_INET;
    s->sin_port = port;
    s->sin_addr.s_addr = htonl(INADDR_ANY);
    e.len = sizeof(sockaddr_in);
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
  }
  if (fd < 0) return Fail(Sys("socket"));
  if (e.family == AF_INET6) {
    int v = e.v6only ? 1 : 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof v) != 0) {
      Error err = Sys("setsockopt(IPV6_V6ONLY)");
      ::close(fd);
      return Fail(err);
    }
  }
  return fd;
}

// Lets the socket take traffic for any address routed to it.
Result<> SetTransparent(int fd, int family) {
  int one = 1;
  if (family == AF_INET6) {
    if (::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one) != 0)
      return Fail(Sys("setsockopt(IPV6_TRANSPARENT)"));
    (void)::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one);  // the IPv4 side of a dual-stack socket
    return Ok();
  }
  if (::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) != 0) return Fail(Sys("setsockopt(IP_TRANSPARENT)"));
  return Ok();
}

Result<> ApplyKeepAlive(int fd, const KeepAlive& k) {
  int on = k.enable ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return Fail(Sys("setsockopt(SO_KEEPALIVE)"));
  if (!k.enable) return Ok();
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle_seconds, sizeof k.idle_seconds) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval_seconds, sizeof k.interval_seconds) != 0)
    return Fail(Sys("setsockopt(TCP_KEEPIDLE)"));
  return Ok();
}

// What a listening socket is opened with, kept by a listener that opens
// more of them later.
struct SocketOptions {
  std::string network;
  Endpoint endpoint;
  bool mptcp = true;
  bool tfo = false;
  bool transparent = false;
  std::optional<KeepAlive> keepAlive;
};
Result<int> OpenListening(Endpoint& e, std::string_view network, const SocketOptions& cfg, bool reusePort);
Result<asio::ip::tcp::acceptor> Adopt(const Executor& ex, int fd, int family);

template <typename Protocol>
class AcceptorListener final : public net::Listener, public std::enable_shared_from_this<AcceptorListener<Protocol>> {
 public:
  using Acceptor = typename Protocol::acceptor;

  AcceptorListener(Acceptor acc, net::Addr local, std::string unlinkPath)
      : acc_(std::move(acc)), local_(std::move(local)), unlink_(std::move(unlinkPath)) {
    fd_ = acc_.is_open() ? acc_.native_handle() : -1;
    // Bound to one address, every accepted socket's local end is the
    // listener's; a wildcard's depends on the interface the client used.
    local_known_ = local_.ip.valid && !local_.ip.addr.is_unspecified();
  }
  // A transparent socket's connections keep their original destination as
  // their local end, whatever the listener is bound to.
  void LocalEndsVary() { local_known_ = false; }
  ~AcceptorListener() override { Shut(); }

  Executor GetExecutor() const override { return const_cast<Acceptor&>(acc_).get_executor(); }

  Task<Result<net::ConnPtr>> Accept() override { return AcceptOn(GetExecutor()); }

  // The socket is accepted straight onto `target`'s io_context, so the
  // connection is never touched by two executors. TCP sockets come from
  // accept4, non-blocking and close-on-exec from the start, with the peer's
  // address and the options they inherit from the listening socket.
  Task<Result<net::ConnPtr>> AcceptOn(Executor target) { return AcceptFrom(acc_, std::move(target)); }

  // Sockets of the same address on the other workers (SO_REUSEPORT: the
  // kernel spreads new connections over them); each keeps what it accepts
  // on its own worker, so no connection crosses threads to start. Made by
  // the accept loop, which serves them all; a caller of Accept alone keeps
  // one socket. Only once, and only for a listener opened on a worker.
  void MakeShards(const std::vector<Executor>& others) {
    std::lock_guard lock(shard_mu_);
    if (!shard_plan_ || closed_) return;
    SocketOptions plan = std::move(*shard_plan_);
    shard_plan_.reset();
    for (const auto& w : others) {
      auto fd = OpenListening(plan.endpoint, plan.network, plan, true);
      if (!fd) break;  // fewer shards still serve the port
      auto acc = Adopt(w, *fd, plan.endpoint.family);
      if (!acc) break;
      shard_fds_.push_back(acc->native_handle());
      shards_.push_back(std::make_unique<Acceptor>(std::move(*acc)));
    }
  }
  void PlanShards(SocketOptions plan) { shard_plan_ = std::move(plan); }
  size_t Shards() const { return shards_.size(); }
  // Shard 0 is the listener's own socket.
  Executor ShardExecutor(size_t i) const {
    return i == 0 ? GetExecutor() : const_cast<Acceptor&>(*shards_[i - 1]).get_executor();
  }
  Task<Result<net::ConnPtr>> AcceptShard(size_t i) {
    Acceptor& acc = i == 0 ? acc_ : *shards_[i - 1];
    return AcceptFrom(acc, acc.get_executor());
  }
  // Removed from the process's table of sharded addresses on Close.
  void Register(std::function<void()> unregister) { unregister_ = std::move(unregister); }

 private:
  Task<Result<net::ConnPtr>> AcceptFrom(Acceptor& acc, Executor target) {
    if (closed_) co_return Fail(ErrClosed);
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      for (;;) {
        if (closed_ || !acc.is_open()) co_return Fail(ErrClosed);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = ::accept4(acc.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
          asio::ip::tcp::socket sock(target);
          boost::system::error_code ec;
          sock.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
          if (ec) {
            ::close(fd);
            co_return Fail(Error::FromCode(ec, "accept"));
          }
          co_return net::NewAcceptedTcpConn(std::move(sock), local_known_ ? &local_.ip : nullptr, PeerOf(ss));
        }
        int e = errno;
        if (e == EINTR || e == ECONNABORTED) continue;  // a client that left before we took it
        if (e == EAGAIN || e == EWOULDBLOCK) {
          if (net::quiet::Usable(acc)) net::quiet::MarkDrained(acc, asio::socket_base::wait_read);
          auto [ec] = co_await net::quiet::Wait(acc, asio::socket_base::wait_read, use_nothrow);
          if (ec && (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor))
            co_return Fail(ErrClosed);
          if (ec) co_return Fail(Error::FromCode(ec, "accept"));
          continue;
        }
        if (closed_ || e == EBADF || e == EINVAL) co_return Fail(ErrClosed);
        co_return Fail(Error::FromErrno(e, "accept"));
      }
    } else {
      auto [ec, sock] = co_await acc.async_accept(target, use_nothrow);
      if (ec) {
        if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
          co_return Fail(ErrClosed);
        co_return Fail(Error::FromCode(ec, "accept"));
      }
      co_return net::NewUnixConn(std::move(sock));
    }
  }

 public:
  Result<> Close() override {
    if (closed_.exchange(true)) return Ok();
    // The acceptor itself closes on its own executor, maybe later; the
    // address is given up now so the caller can bind it again at once.
    std::lock_guard lock(shard_mu_);  // no shard is made from here on
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      ReleaseAddress(fd_);
      for (int fd : shard_fds_) ReleaseAddress(fd);
    }
    if (unregister_) unregister_();
    auto self = this->shared_from_this();
    asio::dispatch(acc_.get_executor(), [self] { self->Shut(); });
    for (auto& sh : shards_) {
      asio::dispatch(sh->get_executor(), [self, a = sh.get()] {
        boost::system::error_code ec;
        a->close(ec);
      });
    }
    return Ok();
  }

  net::Addr LocalAddr() const override { return local_; }
  int NativeHandle() { return acc_.is_open() ? acc_.native_handle() : -1; }

 private:
  void Shut() {
    if (!acc_.is_open()) return;
    if (unregister_ && !closed_) unregister_();
    boost::system::error_code ec;
    acc_.close(ec);
    if (!unlink_.empty()) ::unlink(unlink_.c_str());
  }

  // The peer as accept gave it (an IPv4 client of a dual-stack socket in
  // its mapped form, as the kernel reports it).
  static net::AddrPort PeerOf(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s->sin6_addr, 16);
      return net::AddrPort(asio::ip::address_v6(b, s->sin6_scope_id), ntohs(s->sin6_port));
    }
    return ToAddrPort(ss);
  }

  Acceptor acc_;
  std::mutex shard_mu_;  // shard_plan_, shards_ and shard_fds_ between making and Close
  std::optional<SocketOptions> shard_plan_;
  std::vector<std::unique_ptr<Acceptor>> shards_;
  std::vector<int> shard_fds_;
  std::function<void()> unregister_;
  net::Addr local_;
  bool local_known_ = false;
  std::string unlink_;
  int fd_ = -1;
  std::atomic<bool> closed_{false};
};

template <typename Protocol>
net::ListenerPtr MakeListener(typename Protocol::acceptor acc, net::Addr local, std::string unlinkPath) {
  return std::make_shared<AcceptorListener<Protocol>>(std::move(acc), std::move(local), std::move(unlinkPath));
}

// One listening socket of the endpoint with the configured options (the
// endpoint may fall back to IPv4, see OpenSocket).
Result<int> OpenListening(Endpoint& e, std::string_view network, const SocketOptions& cfg, bool reusePort) {
  const bool mptcp = cfg.mptcp;
  int fd = -1;
  if (mptcp) {
    auto r = OpenSocket(e, SOCK_STREAM, IPPROTO_MPTCP, network == "tcp");
    if (r) fd = *r;  // a kernel without multipath TCP: plain TCP below
  }
  if (fd < 0) {
    NIMBRA_TRY(fd, OpenSocket(e, SOCK_STREAM, IPPROTO_TCP, network == "tcp"));
  }
  auto fail = [&](Error err) {
    ::close(fd);
    return Fail(std::move(err));
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(Sys("setsockopt(SO_REUSEADDR)"));
  if (reusePort && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return fail(Sys("setsockopt(SO_REUSEPORT)"));
  if (cfg.tfo && ::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &one, sizeof one) != 0)
    return fail(Sys("setsockopt(TCP_FASTOPEN)"));
  if (cfg.transparent) {
    if (auto r = SetTransparent(fd, e.family); !r) return fail(r.error());
  }
  // Accepted sockets inherit these from the listening socket (multipath
  // ones too), so they are set once here rather than on every connection.
  // A failed option leaves the listener usable.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (cfg.keepAlive) (void)ApplyKeepAlive(fd, *cfg.keepAlive);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&e.sa), e.len) != 0) return fail(Sys("bind"));
  if (::listen(fd, SOMAXCONN) != 0) return fail(Sys("listen"));
  return fd;
}

// The addresses of this process's sharded listeners. SO_REUSEPORT would let
// a second listener of ours on the same port share the first one's
// connections instead of failing as a plain bind does; this table keeps the
// failure.
struct ShardedAddresses {
  std::mutex mu;
  std::vector<net::AddrPort> bound;
  static bool Overlap(const net::AddrPort& a, const net::AddrPort& b) {
    if (a.port != b.port) return false;
    auto x = net::Unmap(a.addr), y = net::Unmap(b.addr);
    return x == y || x.is_unspecified() || y.is_unspecified();
  }
};
ShardedAddresses& Sharded() {
  static ShardedAddresses s;
  return s;
}

// SO_REUSEPORT shares a port with a socket of any process of the same
// user that sets it too: a second core started on a port this one serves
// would take a share of its connections rather than fail. A plain bind
// (address reuse alone, which never shares a listening port) tried first
// fails there as it would for any other holder. Only that refusal counts:
// anything else the real bind meets and reports itself.
Result<> PortUnheld(Endpoint e, std::string_view network) {
  NIMBRA_TRY(int fd, OpenSocket(e, SOCK_STREAM, IPPROTO_TCP, network == "tcp"));
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool held = ::bind(fd, reinterpret_cast<const sockaddr*>(&e.sa), e.len) != 0 && errno == EADDRINUSE;
  ::close(fd);
  if (held) return Fail(Error::FromErrno(EADDRINUSE, "bind"));
  return Ok();
}

// The workers other than `ex`'s own, when `ex` is one of them.
std::vector<Executor> OtherWorkers(const Executor& ex) {
  std::vector<Executor> out;
  if (!task::IsWorker(ex)) return out;
  auto& pool = task::Workers();
  const auto* own = &asio::query(ex, asio::execution::context);
  for (size_t i = 0; i < pool.Size(); ++i) {
    auto w = pool.At(i);
    if (&asio::query(w, asio::execution::context) != own) out.push_back(std::move(w));
  }
  return out;
}

Result<asio::ip::tcp::acceptor> Adopt(const Executor& ex, int fd, int family) {
  asio::ip::tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.assign(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(Error::FromCode(ec, "assign"));
  }
  return acc;
}

Result<net::ListenerPtr> ListenTcp(const Executor& ex, std::string_view network, std::string_view address,
                                   const ListenConfig& cfg) {
  NIMBRA_TRY(Endpoint e, ParseEndpoint(network, address));
  // A listener on a worker gets one socket per worker; elsewhere (a tool's
  // or a test's own io_context) one socket.
  const std::vector<Executor> others = OtherWorkers(ex);
  auto& table = Sharded();
  std::unique_lock lock(table.mu, std::defer_lock);
  if (!others.empty()) {
    lock.lock();
    auto want = ToAddrPort(e.sa);
    if (want.port != 0) {
      for (const auto& b : table.bound)
        if (ShardedAddresses::Overlap(b, want)) return Fail(Error::FromErrno(EADDRINUSE, "bind"));
    }
  }
  if (!others.empty() && ToAddrPort(e.sa).port != 0) NIMBRA_TRY_VOID(PortUnheld(e, network));
  SocketOptions opts{std::string(network), {}, cfg.mptcp.value_or(true), cfg.tfo, cfg.transparent, cfg.keepAlive};
  NIMBRA_TRY(int fd, OpenListening(e, network, opts, !others.empty()));
  NIMBRA_TRY(auto acc, Adopt(ex, fd, e.family));
  boost::system::error_code ec;
  auto local = acc.local_endpoint(ec);
  auto l = std::make_shared<AcceptorListener<asio::ip::tcp>>(std::move(acc), net::Addr::Tcp(net::AddrPort::From(local)),
                                                              std::string());
  if (cfg.transparent) l->LocalEndsVary();
  if (others.empty()) return net::ListenerPtr(l);
  // The other sockets bind the port the first one got.
  if (e.family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&e.sa)->sin6_port = htons(local.port());
  else
    reinterpret_cast<sockaddr_in*>(&e.sa)->sin_port = htons(local.port());
  opts.endpoint = e;
  l->PlanShards(std::move(opts));
  auto bound = ToAddrPort(e.sa);
  table.bound.push_back(bound);
  l->Register([bound] {
    auto& t = Sharded();
    std::lock_guard g(t.mu);
    for (auto it = t.bound.begin(); it != t.bound.end(); ++it) {
      if (*it == bound) {
        t.bound.erase(it);
        break;
      }
    }
  });
  return net::ListenerPtr(l);
}

Result<net::ListenerPtr> ListenUnix(const Executor& ex, std::string_view path, std::optional<mode_t> mode) {
  using Local = asio::local::stream_protocol;
  Local::acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(Local(), ec);
  if (!ec) acc.bind(Local::endpoint(std::string(path)), ec);
  if (ec) return Fail(Error::FromCode(ec, "bind"));
  // The mode is in place before listen, so no client can connect earlier.
  if (mode && ::chmod(std::string(path).c_str(), *mode) != 0) {
    Error err = Sys("chmod");
    ::unlink(std::string(path).c_str());
    return Fail(err);
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(std::string(path).c_str());
    return Fail(Error::FromCode(ec, "listen"));
  }
  return MakeListener<Local>(std::move(acc), net::Addr{"unix", {}, std::string(path)}, std::string(path));
}

}  // namespace

Task<Result<net::ConnPtr>> AcceptOn(net::Listener& l, Executor target) {
  if (auto* t = dynamic_cast<AcceptorListener<asio::ip::tcp>*>(&l)) return t->AcceptOn(std::move(target));
  if (auto* u = dynamic_cast<AcceptorListener<asio::local::stream_protocol>*>(&l)) return u->AcceptOn(std::move(target));
  return l.Accept();
}

namespace {

// The pause after a failed accept. The connection that could not be taken
// stays queued, so an accept loop out of descriptors would spin on it; it
// backs off instead, doubling up to a second, and says so once (again only
// after a minute without the failure). The shards of one listener share
// what was said.
class AcceptPause {
 public:
  struct Said {
    std::atomic<bool> said{false};
    std::atomic<int64_t> last{0};  // steady clock, nanoseconds
  };
  using SaidPtr = std::shared_ptr<Said>;
  AcceptPause(std::string where, SaidPtr said) : where_(std::move(where)), said_(std::move(said)) {}
  std::chrono::milliseconds After(const Error& err) {
    const int e = err.Errno();
    if (e != EMFILE && e != ENFILE && e != ENOBUFS && e != ENOMEM) return std::chrono::milliseconds(20);
    said_->last.store(std::chrono::steady_clock::now().time_since_epoch().count());
    if (!said_->said.exchange(true))
      log::Errorln("[Inbound] %s: %s; new connections wait until descriptors are free", where_, err.Message());
    delay_ = std::min(delay_ * 2, std::chrono::milliseconds(1000));
    return delay_;
  }
  void Accepted() {
    if (delay_ == kFirst) return;
    delay_ = kFirst;
    auto since = std::chrono::steady_clock::now().time_since_epoch() -
                 std::chrono::steady_clock::duration(said_->last.load());
    if (since > std::chrono::minutes(1)) said_->said.store(false);
  }

 private:
  static constexpr std::chrono::milliseconds kFirst{10};
  std::string where_;
  SaidPtr said_;
  std::chrono::milliseconds delay_ = kFirst;
};

// The accept task of one shard of a sharded listener; its connections stay
// on its worker.
Task<void> ShardLoop(net::ListenerPtr listener, size_t shard, std::shared_ptr<const std::atomic<bool>> closed,
                     std::function<void(net::ConnPtr)> on_conn, AcceptPause::SaidPtr said) {
  auto* t = static_cast<AcceptorListener<asio::ip::tcp>*>(listener.get());
  AcceptPause pause("accept on " + listener->LocalAddr().String(), std::move(said));
  for (;;) {
    auto r = co_await t->AcceptShard(shard);
    if (!r) {
      if (closed->load()) co_return;
      asio::steady_timer timer(t->ShardExecutor(shard), pause.After(r.error()));
      co_await timer.async_wait(use_nothrow);
      continue;
    }
    pause.Accepted();
    on_conn(std::move(*r));
  }
}

}  // namespace

Task<void> AcceptLoop(net::ListenerPtr listener, std::shared_ptr<const std::atomic<bool>> closed,
                      std::function<void(net::ConnPtr)> on_conn) {
  auto* tcp = dynamic_cast<AcceptorListener<asio::ip::tcp>*>(listener.get());
  if (tcp) tcp->MakeShards(OtherWorkers(tcp->GetExecutor()));
  auto said = std::make_shared<AcceptPause::Said>();
  if (auto* t = tcp; t && t->Shards() > 0) {
    for (size_t i = 1; i <= t->Shards(); ++i)
      task::Spawn(t->ShardExecutor(i), ShardLoop(listener, i, closed, on_conn, said), "accept shard");
    co_await ShardLoop(std::move(listener), 0, std::move(closed), std::move(on_conn), std::move(said));
    co_return;
  }
  task::Spreader spread(listener->GetExecutor());
  AcceptPause pause("accept on " + listener->LocalAddr().String(), std::move(said));
  for (;;) {
    auto target = spread.Next();
    auto r = co_await AcceptOn(*listener, std::move(target));
    if (!r) {
      if (closed->load()) co_return;
      asio::steady_timer t(listener->GetExecutor(), pause.After(r.error()));
      co_await t.async_wait(use_nothrow);
      continue;
    }
    pause.Accepted();
    on_conn(std::move(*r));
  }
}

void ServeConnections(const asio::any_io_executor& ex, net::ListenerPtr listener,
                      std::shared_ptr<const std::atomic<bool>> closed,
                      std::function<Task<void>(net::ConnPtr)> serve, std::string_view name) {
  auto conn_name = std::make_shared<const std::string>(std::string(name) + " conn");
  auto on_conn = [serve = std::move(serve), conn_name](net::ConnPtr c) {
    auto cex = c->GetExecutor();
    task::Spawn(cex, serve(std::move(c)), *conn_name);
  };
  task::Spawn(ex, AcceptLoop(std::move(listener), std::move(closed), std::move(on_conn)),
              std::string(name) + " accept");
}

net::AddrPort ToAddrPort(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &s->sin_addr, 4);
    return net::AddrPort(asio::ip::address_v4(b), ntohs(s->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &s->sin6_addr, 16);
    return net::AddrPort(net::Unmap(asio::ip::address_v6(b)), ntohs(s->sin6_port));
  }
  return {};
}

void ReleaseAddress(int fd) {
  if (fd < 0) return;
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return;
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return;
  // A listening socket stops listening at once, even while a system call of
  // its owner's thread still holds the old socket for a moment; a socket that
  // is bound but not listening does not keep a reusable address from others.
  if (type == SOCK_STREAM) (void)::shutdown(fd, SHUT_RDWR);
  int fresh = ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fresh < 0) return;
  // dup2 swaps the descriptor atomically: the old socket's last reference
  // goes (its address with it) while the number stays valid for its owner.
  (void)::dup2(fresh, fd);
  ::close(fresh);
}

void SetTfo(bool on) {
  std::unique_lock lock(Config().mu);
  Config().tfo = on;
}
bool Tfo() {
  std::shared_lock lock(Config().mu);
  return Config().tfo;
}
void SetMPTCP(bool on) {
  std::unique_lock lock(Config().mu);
  Config().mptcp = on;
}
bool MPTCP() {
  std::shared_lock lock(Config().mu);
  return Config().mptcp.value_or(true);
}

void ApplyKeepAliveSettings() {
  (void)kKeepAliveFollowUp;
  auto c = keepalive::CurrentConfig();
  std::unique_lock lock(Config().mu);
  Config().keepAlive = KeepAlive{c.enable, c.idle_seconds, c.interval_seconds};
}

Result<std::string> ResolveListenAddress(std::string_view network, std::string_view address) {
  if (!Examined(network)) return std::string(address);
  auto hp = net::SplitHostPort(address);
  if (!hp || hp->first.empty()) return std::string(address);
  const auto& [host, port] = *hp;
  if (host == "localhost") {
    bool six = network.ends_with('6');
    return net::JoinHostPort(six ? "::1" : "127.0.0.1", port);
  }
  if (!net::ParseIP(host)) return Failf("invalid network address: {}", address);
  return std::string(address);
}

Result<net::ListenerPtr> ListenContext(const task::Context& ctx, const Executor& ex, std::string_view network,
                                       std::string_view address) {
  if (auto err = ctx.Err()) return Fail(*err);
  NIMBRA_TRY(std::string addr, ResolveListenAddress(network, address));
  std::shared_lock lock(Config().mu);
  Result<net::ListenerPtr> r = Fail(Error(ErrNotSupported, fmt::format("unknown network {}", network)));
  if (network == "tcp" || network == "tcp4" || network == "tcp6")
    r = ListenTcp(ex, network, addr, Config());
  else if (network == "unix")
    r = ListenUnix(ex, addr, std::nullopt);
  if (!r) return Fail(ListenError(network, addr, r.error()));
  return r;
}

Result<net::PacketConnPtr> ListenPacketContext(const task::Context& ctx, const Executor& ex, std::string_view network,
                                               std::string_view address) {
  if (auto err = ctx.Err()) return Fail(*err);
  NIMBRA_TRY(std::string addr, ResolveListenAddress(network, address));
  std::shared_lock lock(Config().mu);
  if (network != "udp" && network != "udp4" && network != "udp6")
    return Fail(ListenError(network, addr, Error(ErrNotSupported, fmt::format("unknown network {}", network))));
  auto e = ParseEndpoint(network, addr);
  if (!e) return Fail(ListenError(network, addr, e.error()));
  auto fd = OpenSocket(*e, SOCK_DGRAM, IPPROTO_UDP, network == "udp");
  if (!fd) return Fail(ListenError(network, addr, fd.error()));
  if (::bind(*fd, reinterpret_cast<const sockaddr*>(&e->sa), e->len) != 0) {
    Error err = Sys("bind");
    ::close(*fd);
    return Fail(ListenError(network, addr, err));
  }
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(e->family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return Fail(ListenError(network, addr, Error::FromCode(ec, "assign")));
  }
  return net::NewUdpConn(std::move(sock));
}

Result<net::ListenerPtr> ListenTcpPlain(const Executor& ex, std::string_view address, bool transparent) {
  ListenConfig cfg;
  cfg.mptcp = false;
  cfg.transparent = transparent;
  auto r = ListenTcp(ex, "tcp", address, cfg);
  if (!r) return Fail(ListenError("tcp", address, r.error()));
  return r;
}

Result<int> OpenUdpPlain(std::string_view address, bool transparent) {
  auto e = ParseEndpoint("udp", address);
  if (!e) return Fail(ListenError("udp", address, e.error()));
  auto fd = OpenSocket(*e, SOCK_DGRAM, IPPROTO_UDP, true);
  if (!fd) return Fail(ListenError("udp", address, fd.error()));
  if (transparent) {
    if (auto r = SetTransparent(*fd, e->family); !r) {
      ::close(*fd);
      return Fail(ListenError("udp", address, r.error()));
    }
  }
  if (::bind(*fd, reinterpret_cast<const sockaddr*>(&e->sa), e->len) != 0) {
    Error err = Sys("bind");
    ::close(*fd);
    return Fail(ListenError("udp", address, err));
  }
  return *fd;
}

int ListenerNativeHandle(net::Listener& l) {
  if (auto* t = dynamic_cast<AcceptorListener<asio::ip::tcp>*>(&l)) return t->NativeHandle();
  if (auto* u = dynamic_cast<AcceptorListener<asio::local::stream_protocol>*>(&l)) return u->NativeHandle();
  return -1;
}

Result<net::ListenerPtr> ListenNamedPipe(const Executor& ex, std::string_view path) {
  auto r = ListenUnix(ex, path, S_IRUSR | S_IWUSR);
  if (!r) return Fail(ListenError("unix", path, r.error()));
  return r;
}

}  // namespace nimbra::inbound
