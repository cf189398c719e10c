#include "common/net/tcp.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/write.hpp>

namespace nimbra::net {

namespace {

// One direction's deadline: a timer that, when the deadline passes while an
// operation of that direction is pending, cancels just that operation.
struct Direction {
  explicit Direction(const Executor& ex) : timer(ex) {}
  TimePoint deadline = kNoDeadline;
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  bool pending = false;
  bool timed_out = false;

  template <typename Self>
  void Arm(const std::shared_ptr<Self>& self) {
    if (deadline == kNoDeadline) {
      timer.cancel();
      return;
    }
    timer.expires_at(deadline);
    std::weak_ptr<Self> weak = self;
    timer.async_wait([weak, this](const boost::system::error_code& ec) {
      if (ec) return;
      auto s = weak.lock();
      if (!s || !pending) return;
      timed_out = true;
      signal.emit(asio::cancellation_type::terminal);
    });
  }
  bool Expired() const { return deadline != kNoDeadline && deadline <= Clock::now(); }
};

// Sets one direction's deadline on the socket's executor; a pending
// operation is cancelled at once when the new deadline has passed.
template <typename Self, typename Socket>
Result<> SetDirectionDeadline(const std::shared_ptr<Self>& self, Socket& sock, Direction* d, TimePoint t) {
  asio::dispatch(sock.get_executor(), [self, d, t] {
    d->deadline = t;
    if (!d->pending) return;
    if (d->Expired()) {
      d->timed_out = true;
      d->signal.emit(asio::cancellation_type::terminal);
    } else {
      d->Arm(self);
    }
  });
  return Ok();
}

// Closes the socket and stops both deadline timers on its executor; `self`
// keeps the connection alive until then.
template <typename Self, typename Socket>
void CloseOnExecutor(const std::shared_ptr<Self>& self, Socket& sock, Direction& rd, Direction& wr) {
  asio::dispatch(sock.get_executor(), [self, &sock, &rd, &wr] {
    boost::system::error_code ec;
    sock.close(ec);
    rd.timer.cancel();
    wr.timer.cancel();
  });
}

Error MapError(const boost::system::error_code& ec, bool closed, bool timed_out) {
  if (ec == asio::error::eof) return Error(ErrEOF);
  if (timed_out) return Error(ErrTimeout);
  if (closed || ec == asio::error::bad_descriptor) return Error(ErrClosed);
  if (ec == asio::error::operation_aborted) return Error(ErrCanceled);
  return Error::FromCode(ec);
}

template <typename Socket>
class StreamConn final : public Conn {
 public:
  explicit StreamConn(Socket s)
      : sock_(std::move(s)), rd_(sock_.get_executor()), wr_(sock_.get_executor()) {
    boost::system::error_code ec;
    local_ = MakeAddr(sock_.local_endpoint(ec));
    remote_ = MakeAddr(sock_.remote_endpoint(ec));
  }

  Executor GetExecutor() const override { return const_cast<Socket&>(sock_).get_executor(); }

  Task<Result<size_t>> Read(MutableBytes buf) override {
    if (closed_) co_return Fail(ErrClosed);
    // Asio's reactor is edge-triggered and treats a 0-byte receive as
    // exhausted, so a second receive after end of stream would wait for an
    // edge that never comes; end of stream is final anyway.
    if (eof_) co_return Fail(ErrEOF);
    if (rd_.Expired()) co_return Fail(ErrTimeout);
    rd_.pending = true;
    rd_.timed_out = false;
    rd_.Arm(Self());
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::bind_cancellation_slot(rd_.signal.slot(), use_nothrow));
    rd_.pending = false;
    if (ec == asio::error::eof) eof_ = true;
    if (ec) co_return Fail(MapError(ec, closed_, rd_.timed_out));
    co_return n;
  }

  Task<Result<size_t>> Write(ConstBytes buf) override {
    if (closed_) co_return Fail(ErrClosed);
    if (wr_.Expired()) co_return Fail(ErrTimeout);
    wr_.pending = true;
    wr_.timed_out = false;
    wr_.Arm(Self());
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(buf.data(), buf.size()),
                                              asio::bind_cancellation_slot(wr_.signal.slot(), use_nothrow));
    wr_.pending = false;
    if (ec) co_return Fail(MapError(ec, closed_, wr_.timed_out));
    co_return n;
  }

  Task<Result<>> WaitReadable() override { return WaitReady(&rd_, Socket::wait_read); }
  Task<Result<>> WaitWritable() override { return WaitReady(&wr_, Socket::wait_write); }

  Result<> Close() override {
    if (!closed_.exchange(true)) CloseOnExecutor(Self(), sock_, rd_, wr_);
    return Ok();
  }

  Result<> CloseWrite() override {
    if (closed_) return Fail(ErrClosed);
    auto self = Self();
    asio::dispatch(sock_.get_executor(), [self] {
      boost::system::error_code ec;
      self->sock_.shutdown(asio::socket_base::shutdown_send, ec);
    });
    return Ok();
  }

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

  Result<> SetReadDeadline(TimePoint t) override { return SetDir(&rd_, t); }
  Result<> SetWriteDeadline(TimePoint t) override { return SetDir(&wr_, t); }

  int NativeHandle() const override {
    return closed_ ? -1 : const_cast<Socket&>(sock_).native_handle();
  }

 private:
  std::shared_ptr<StreamConn> Self() { return std::static_pointer_cast<StreamConn>(shared_from_this()); }

  Result<> SetDir(Direction* d, TimePoint t) { return SetDirectionDeadline(Self(), sock_, d, t); }

  Task<Result<>> WaitReady(Direction* d, typename Socket::wait_type what) {
    if (closed_) co_return Fail(ErrClosed);
    if (eof_ && d == &rd_) co_return Ok();  // the next read reports it at once
    if (d->Expired()) co_return Fail(ErrTimeout);
    d->pending = true;
    d->timed_out = false;
    d->Arm(Self());
    auto [ec] = co_await sock_.async_wait(what, asio::bind_cancellation_slot(d->signal.slot(), use_nothrow));
    d->pending = false;
    if (ec) co_return Fail(MapError(ec, closed_, d->timed_out));
    co_return Ok();
  }

  static Addr MakeAddr(const asio::ip::tcp::endpoint& e) { return Addr::Tcp(AddrPort::From(e)); }
  static Addr MakeAddr(const asio::local::stream_protocol::endpoint& e) {
    return Addr{"unix", {}, std::string(e.path())};
  }

  Socket sock_;
  Direction rd_, wr_;
  std::atomic<bool> closed_{false};
  bool eof_ = false;  // touched by the reading task only
  Addr local_, remote_;
};

class UdpConn final : public PacketConn {
 public:
  explicit UdpConn(asio::ip::udp::socket s)
      : sock_(std::move(s)), rd_(sock_.get_executor()), wr_(sock_.get_executor()) {
    boost::system::error_code ec;
    auto ep = sock_.local_endpoint(ec);
    local_ = Addr::Udp(AddrPort::From(ep));
    // Fixed for the socket's life; asked once rather than on every write.
    v6_ = !ec && ep.protocol() == asio::ip::udp::v6();
  }
  Executor GetExecutor() const override { return const_cast<asio::ip::udp::socket&>(sock_).get_executor(); }

  Task<Result<ReadFromResult>> ReadFrom(MutableBytes buf) override {
    if (closed_) co_return Fail(ErrClosed);
    if (rd_.Expired()) co_return Fail(ErrTimeout);
    rd_.pending = true;
    rd_.timed_out = false;
    rd_.Arm(Self());
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                     asio::bind_cancellation_slot(rd_.signal.slot(), use_nothrow));
    rd_.pending = false;
    if (ec) co_return Fail(MapError(ec, closed_, rd_.timed_out));
    co_return ReadFromResult{n, AddrPort::From(from)};
  }

  Task<Result<size_t>> WriteTo(ConstBytes buf, const AddrPort& to) override {
    if (closed_) co_return Fail(ErrClosed);
    if (wr_.Expired()) co_return Fail(ErrTimeout);
    auto dst = to.Udp();
    // A v4 target on a v6 socket needs the mapped form.
    if (v6_ && to.addr.is_v4())
      dst = {asio::ip::make_address_v6(asio::ip::v4_mapped, to.addr.to_v4()), to.port};
    wr_.pending = true;
    wr_.timed_out = false;
    wr_.Arm(Self());
    auto [ec, n] = co_await sock_.async_send_to(asio::buffer(buf.data(), buf.size()), dst,
                                                asio::bind_cancellation_slot(wr_.signal.slot(), use_nothrow));
    wr_.pending = false;
    if (ec) co_return Fail(MapError(ec, closed_, wr_.timed_out));
    co_return n;
  }

  Result<> Close() override {
    if (!closed_.exchange(true)) CloseOnExecutor(Self(), sock_, rd_, wr_);
    return Ok();
  }
  Addr LocalAddr() const override { return local_; }
  Result<> SetReadDeadline(TimePoint t) override { return SetDir(&rd_, t); }
  Result<> SetWriteDeadline(TimePoint t) override { return SetDir(&wr_, t); }
  int NativeHandle() const override {
    return closed_ ? -1 : const_cast<asio::ip::udp::socket&>(sock_).native_handle();
  }

 private:
  std::shared_ptr<UdpConn> Self() { return std::static_pointer_cast<UdpConn>(shared_from_this()); }
  Result<> SetDir(Direction* d, TimePoint t) { return SetDirectionDeadline(Self(), sock_, d, t); }

  asio::ip::udp::socket sock_;
  bool v6_ = false;
  Direction rd_, wr_;
  std::atomic<bool> closed_{false};
  Addr local_;
};

}  // namespace

ConnPtr NewTcpConn(TcpSocket socket) {
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  return std::make_shared<StreamConn<TcpSocket>>(std::move(socket));
}
ConnPtr NewUnixConn(UnixSocket socket) { return std::make_shared<StreamConn<UnixSocket>>(std::move(socket)); }
PacketConnPtr NewUdpConn(asio::ip::udp::socket socket) { return std::make_shared<UdpConn>(std::move(socket)); }

Task<Result<ConnPtr>> DialTcp(const AddrPort& to) {
  auto ex = co_await asio::this_coro::executor;
  TcpSocket s(ex);
  auto [ec] = co_await s.async_connect(to.Tcp(), use_nothrow);
  if (ec) co_return Fail(Error::FromCode(ec, "dial tcp " + to.String()));
  co_return NewTcpConn(std::move(s));
}

Task<Result<PacketConnPtr>> ListenUdp(const AddrPort& local) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  auto ep = local.Udp();
  s.open(ep.protocol(), ec);
  if (!ec) s.bind(ep, ec);
  if (ec) co_return Fail(Error::FromCode(ec, "listen udp " + local.String()));
  co_return NewUdpConn(std::move(s));
}

Task<Result<>> Conn::WaitReadable() { co_return Fail(ErrNotSupported); }
Task<Result<>> Conn::WaitWritable() { co_return Fail(ErrNotSupported); }

Task<Result<LentPacket>> PacketConn::WaitReadFrom() {
  pool::Buffer b(16384);
  b.Reset();
  auto r = co_await ReadFrom(b.Free());
  if (!r) co_return Fail(r.error());
  b.Extend(r->n);
  co_return LentPacket{std::move(b), r->from};
}

Task<Result<>> ReadFull(Conn& c, MutableBytes buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await c.Read(buf.subspan(got));
    if (!r) {
      if (r.error().Is(ErrEOF) && got > 0) co_return Fail(ErrUnexpectedEOF);
      co_return Fail(r.error());
    }
    got += *r;
  }
  co_return Ok();
}

}  // namespace nimbra::net
