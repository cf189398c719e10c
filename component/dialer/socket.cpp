/*
 * Opens one TCP or UDP socket, prepares it and connects it to a given peer, yielding a connection
 * object. DialSocket picks the protocol; both paths create the descriptor, hand it to an Asio
 * socket, run Prepare, bind the local address if one is set, and only then connect, because
 * device, mark and source address must be in place before the route is chosen. NewTfoConn puts
 * this work off: the first Write runs DialTcp and publishes the result under a mutex, then wakes a
 * Read that is already waiting. One context with a timeout covers both that dial and that wait.
 */
#include "component/dialer/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <mutex>

#include "common/net/quiet.h"
#include "common/net/tcp.h"
#include "common/net/wrappers.h"
#include "common/task/sync.h"
#include "component/dialer/dialer.h"
#include "component/keepalive/keepalive.h"

#ifndef IPPROTO_MPTCP
// Older libc headers may lack this name and the next one although the running kernel knows them.
#define IPPROTO_MPTCP 262
#endif
#ifndef TCP_FASTOPEN_CONNECT
#define TCP_FASTOPEN_CONNECT 30
#endif

namespace nimbra::dialer::detail {

namespace {

// Returns -1 with errno from the last socket call. Any failure of the multipath attempt, not just
// a missing protocol, leads to the plain one.
int OpenStream(bool v4, bool mptcp) {
  int family = v4 ? AF_INET : AF_INET6;
  int type = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
  if (mptcp) {
    int fd = ::socket(family, type, IPPROTO_MPTCP);
    if (fd >= 0) return fd;
    // A kernel without multipath TCP gets a plain TCP socket.
  }
  return ::socket(family, type, IPPROTO_TCP);
}

// The "dial tcp 1.2.3.4:80" context of a dial's errors, made only when one
// is reported.
struct DialWhat {
  const char* verb;
  // Held by reference, so a DialWhat must not outlive the address; both dials point it at their
  // own coroutine parameter.
  const net::AddrPort& to;
  std::string Text() const { return std::string(verb) + " " + to.String(); }
};

// Call this only once ctx is done, because Err() is dereferenced.
Error CtxError(const task::Context& ctx, const DialWhat& what) { return ctx.Err()->Wrap(what.Text()); }

// The TCP connect on the socket's own non-blocking descriptor: one connect,
// a wait for writability and SO_ERROR. Asio's async_connect would add an
// FIONBIO ioctl and a poll on every dial. The context ends the wait by
// cancelling it on the socket's executor.
Task<Result<>> ConnectTcp(const task::Context& ctx, const std::shared_ptr<net::TcpSocket>& s, const net::AddrPort& to,
                          const DialWhat& what) {
  if (ctx.IsDone()) co_return Fail(CtxError(ctx, what));
  auto ep = to.Tcp();
  const int fd = s->native_handle();
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return Ok();
  int e = errno;
  // After EINTR the kernel carries on with the connect, so it is awaited just like EINPROGRESS; a
  // second connect call would get EALREADY.
  if (e != EINPROGRESS && e != EINTR) co_return Fail(Error::FromErrno(e, what.Text()));
  auto ex = s->get_executor();
  // Weak, so that a cancel still queued when the dial is over does not keep the socket alive.
  std::weak_ptr<net::TcpSocket> weak = s;
  auto reg = ctx.AfterFunc([weak, ex] {
    asio::post(ex, [weak] {
      boost::system::error_code ec;
      if (auto sp = weak.lock()) sp->cancel(ec);
    });
  });
  // Not connected yet, so neither readable nor writable: both directions
  // start drained and their first waits need no re-registration (the
  // connect's adds EPOLLOUT once).
  if (net::quiet::Usable(*s)) {
    net::quiet::MarkDrained(*s, net::TcpSocket::wait_read);
    net::quiet::MarkDrained(*s, net::TcpSocket::wait_write);
  }
  auto [ec] = co_await net::quiet::Wait(*s, net::TcpSocket::wait_write, use_nothrow);
  reg.Stop();
  // Checked before ec: a cancelled wait comes back as a plain abort code, and the caller should
  // see the context's own error.
  if (ctx.IsDone()) co_return Fail(CtxError(ctx, what));
  if (ec) co_return Fail(Error::FromCode(ec, what.Text()));
  int err = 0;
  socklen_t len = sizeof err;
  // Writability only says that the connect has ended, which a refusal does too. SO_ERROR holds the
  // outcome, 0 for success.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) co_return Fail(Error::FromErrno(err, what.Text()));
  co_return Ok();
}

Result<> Prepare(int fd, std::string_view network, const net::AddrPort& to, const SocketPlan& plan) {
  if (plan.settings.control) NIMBRA_TRY_VOID(plan.settings.control(network, to.String(), fd));
  return bindMark(fd, plan.mark);
}

Task<Result<net::ConnPtr>> DialTcp(task::Context ctx, std::string network, net::AddrPort to, SocketPlan plan) {
  auto ex = co_await asio::this_coro::executor;
  const DialWhat what{"dial tcp", to};
  bool v4 = to.addr.is_v4();
  int fd = OpenStream(v4, plan.settings.mptcp);
  if (fd < 0) {
    // Saved first, because building the text allocates and may change errno.
    const int e = errno;
    co_return Fail(Error::FromErrno(e, what.Text()));
  }
  auto s = std::make_shared<net::TcpSocket>(ex);
  boost::system::error_code ec;
  s->assign(v4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd, ec);
  // Until assign succeeds the descriptor belongs to this function and is closed by hand;
  // afterwards s owns it and closes it on every early return.
  if (ec) {
    ::close(fd);
    co_return Fail(Error::FromCode(ec, what.Text()));
  }
  net::AdoptNonBlocking(*s);
  NIMBRA_CO_TRY_VOID(keepalive::SetNetDialer(fd));
  int one = 1;
  if (plan.tfo) {
    // A refused fast-open option ends the dial, whereas the result of TCP_NODELAY below is
    // ignored.
    if (::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one) != 0) {
      const int e = errno;
      co_return Fail(Error::FromErrno(e, what.Text()));
    }
  }
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto prep = Prepare(fd, network, to, plan);
  if (!prep) co_return Fail(prep.error().Wrap(what.Text()));
  if (plan.settings.localAddr) {
    s->bind(plan.settings.localAddr->Tcp(), ec);
    if (ec) co_return Fail(Error::FromCode(ec, what.Text()));
  }
  auto r = co_await ConnectTcp(ctx, s, to, what);
  if (!r) co_return Fail(r.error());
  // Moving the socket out leaves *s without a descriptor, so a cancel that ConnectTcp's callback
  // posted late cannot hit the returned connection.
  co_return net::NewDialedTcpConn(std::move(*s), to);
}

// The UDP "connect" only fixes the peer and never waits: done on the
// descriptor itself, opened non-blocking, it costs neither Asio's FIONBIO
// ioctl nor a trip through the executor's queue.
Task<Result<net::ConnPtr>> DialUdp(task::Context ctx, std::string network, net::AddrPort to, SocketPlan plan) {
  auto ex = co_await asio::this_coro::executor;
  const DialWhat what{"dial udp", to};
  // The only look at the context, as nothing below suspends.
  if (ctx.IsDone()) co_return Fail(CtxError(ctx, what));
  const bool v4 = to.addr.is_v4();
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    const int e = errno;
    co_return Fail(Error::FromErrno(e, what.Text()));
  }
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.assign(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return Fail(Error::FromCode(ec, what.Text()));
  }
  net::AdoptNonBlocking(s);
  auto prep = Prepare(fd, network, to, plan);
  if (!prep) co_return Fail(prep.error().Wrap(what.Text()));
  if (plan.settings.localAddr) {
    s.bind(plan.settings.localAddr->Udp(), ec);
    if (ec) co_return Fail(Error::FromCode(ec, what.Text()));
  }
  auto ep = to.Udp();
  for (;;) {
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) break;
    const int e = errno;
    // Repeating the call is fine here: a UDP connect starts no handshake, so an interrupted one
    // leaves nothing in progress.
    if (e != EINTR) co_return Fail(Error::FromErrno(e, what.Text()));
  }
  auto pc = net::NewDialedUdpConn(std::move(s), !v4);
  co_return net::ConnPtr(net::NewBindPacketConn(std::move(pc), to));
}

// Has two states: before the first successful Write conn_ and raw_ are null, after it both point
// to the real connection and calls are passed on. A failed dial or first write leaves it in the
// first state.
class TfoConn final : public net::Conn {
 public:
  TfoConn(Executor ex, std::string network, net::AddrPort to, SocketPlan plan)
      : ex_(std::move(ex)), network_(std::move(network)), to_(std::move(to)), plan_(std::move(plan)) {
    auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(5));
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // May follow a Close that has already called cancel_, so cancel_ has to bear a second call.
  ~TfoConn() override { cancel_(); }

  Executor GetExecutor() const override { return ex_; }

  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    if (closed_) co_return Fail(ErrClosedPipe);
    auto c = Get();
    if (!c) {
      using namespace asio::experimental::awaitable_operators;
      auto either = dialed_.Wait() || ctx_.Wait();
      co_await std::move(either);
      // Asked again whichever wait ended first. Still null means that the context ended, by
      // timeout or Close, before a dial was published.
      c = Get();
      if (!c) co_return Fail(ErrUnexpectedEOF);
    }
    co_return co_await c->Read(buf);
  }

  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (closed_) co_return Fail(ErrClosedPipe);
    if (auto c = Get()) co_return co_await c->Write(buf);
    auto plan = plan_;
    plan.tfo = true;
    auto r = co_await DialTcp(ctx_, network_, to_, plan);
    if (!r) co_return Fail(r.error());
    net::ConnPtr c = *r;
    // With TCP_FASTOPEN_CONNECT the connect returned at once: this write
    // puts the bytes into the SYN.
    auto w = co_await c->Write(buf);
    // A connection whose first write failed is closed here and not published, so a waiting Read
    // stays asleep until a later Write succeeds or ctx_ ends.
    if (!w) {
      (void)c->Close();
      co_return Fail(w.error());
    }
    {
      std::lock_guard lock(mu_);
      // Close sets closed_ and takes conn_ under the same mutex. Either it ran first and this
      // branch closes the new connection, or it runs later and finds conn_ to close. Without this
      // second check a Close during the dial would leave the connection open.
      if (closed_) {
        (void)c->Close();
        co_return Fail(ErrClosedPipe);
      }
      conn_ = c;
      raw_.store(c.get());
    }
    // Set after conn_ is stored, so that a woken Read finds it.
    dialed_.Set();
    co_return buf.size();
  }

  Result<> Close() override {
    net::ConnPtr c;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      c = conn_;
    }
    // Ends a dial in progress as well as a Read waiting for one.
    cancel_();
    if (c) return c->Close();
    return Ok();
  }
  Result<> CloseWrite() override {
    if (auto c = Get()) return c->CloseWrite();
    return Fail(ErrNotSupported);
  }

  net::Addr LocalAddr() const override {
    if (auto c = Get()) return c->LocalAddr();
    return net::Addr{"tcp", {}, {}};
  }
  net::Addr RemoteAddr() const override {
    if (auto c = Get()) return c->RemoteAddr();
    return net::Addr{"tcp", {}, {}};
  }
  // A deadline given before the dial is not kept; until then ctx_ alone bounds the wait in Read.
  Result<> SetReadDeadline(net::TimePoint t) override {
    if (auto c = Get()) return c->SetReadDeadline(t);
    return Ok();
  }
  Result<> SetWriteDeadline(net::TimePoint t) override {
    if (auto c = Get()) return c->SetWriteDeadline(t);
    return Ok();
  }

  // Non-owning: conn_ keeps the object alive, and Close clears neither of them. This and the next
  // three answers change over together when Write stores raw_; going past this object earlier
  // would skip the dial.
  net::Conn* Upstream() const override { return raw_.load(); }
  bool NeedHandshake() const override { return raw_.load() == nullptr; }
  bool ReaderReplaceable() const override { return raw_.load() != nullptr; }
  bool WriterReplaceable() const override { return raw_.load() != nullptr; }

 private:
  // Hands out a copy, so the caller keeps the connection alive across a co_await without holding
  // mu_.
  net::ConnPtr Get() const {
    std::lock_guard lock(mu_);
    return conn_;
  }

  Executor ex_;
  std::string network_;
  net::AddrPort to_;
  SocketPlan plan_;
  task::Context ctx_;
  task::CancelFunc cancel_;
  task::Event dialed_;
  mutable std::mutex mu_;
  net::ConnPtr conn_;
  std::atomic<net::Conn*> raw_{nullptr};
  // Read without the lock at the start of Read and Write, but set under mu_ so that Write's second
  // check cannot miss it.
  std::atomic<bool> closed_{false};
};

}  // namespace

Task<Result<net::ConnPtr>> DialSocket(task::Context ctx, std::string network, net::AddrPort to, SocketPlan plan) {
  if (network.starts_with("udp")) co_return co_await DialUdp(std::move(ctx), std::move(network), std::move(to), std::move(plan));
  co_return co_await DialTcp(std::move(ctx), std::move(network), std::move(to), std::move(plan));
}

net::ConnPtr NewTfoConn(const Executor& ex, std::string network, net::AddrPort to, SocketPlan plan) {
  return std::make_shared<TfoConn>(ex, std::move(network), std::move(to), std::move(plan));
}

}  // namespace nimbra::dialer::detail
