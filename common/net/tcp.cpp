#include "common/net/tcp.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/write.hpp>

namespace nimbra::net {

namespace {

// One direction's deadline: a timer that, when the deadline passes while an
// operation of that direction is pending, cancels just that operation.
//
// The deadline itself is stored at once by the setter (any thread), so an
// operation started after the setter returned always sees it; the timer and
// the flags are touched on the executor only. Every arm, disarm and end of an
// operation moves the generation on, so a timer whose expiry was already
// queued when it was re-armed or cancelled finds itself stale and does nothing.
//
// The timer is made on first use: most sockets never see a deadline, and an
// idle relayed connection should not carry four of them.
struct Direction {
  std::atomic<Clock::rep> deadline{kNoDeadline.time_since_epoch().count()};
  std::unique_ptr<asio::steady_timer> timer;
  asio::cancellation_signal signal;
  uint64_t gen = 0;
  bool armed = false;
  bool pending = false;
  bool timed_out = false;

  TimePoint Deadline() const { return TimePoint(Clock::duration(deadline.load(std::memory_order_acquire))); }
  void Store(TimePoint t) { deadline.store(t.time_since_epoch().count(), std::memory_order_release); }
  bool Expired() const {
    auto t = Deadline();
    return t != kNoDeadline && t <= Clock::now();
  }

  // Starts an operation of this direction.
  template <typename Self>
  void Begin(const std::shared_ptr<Self>& self, const Executor& ex) {
    pending = true;
    timed_out = false;
    Arm(self, ex);
  }
  // Ends it: a timer left armed would otherwise fire into the next operation.
  void End() {
    pending = false;
    Disarm();
  }
  void Disarm() {
    ++gen;
    if (armed) {
      armed = false;
      timer->cancel();
    }
  }

  // Arms the timer for the current deadline (or stops it when there is none).
  template <typename Self>
  void Arm(const std::shared_ptr<Self>& self, const Executor& ex) {
    Disarm();
    auto t = Deadline();
    if (t == kNoDeadline) return;
    if (!timer) timer = std::make_unique<asio::steady_timer>(ex);
    timer->expires_at(t);
    armed = true;
    std::weak_ptr<Self> weak = self;
    timer->async_wait([weak, this, g = gen](const boost::system::error_code& ec) {
      if (ec) return;
      auto s = weak.lock();
      if (!s || g != gen) return;
      armed = false;
      if (!pending) return;
      if (!Expired()) {  // woken early by the clock: wait out the rest
        Arm(s, timer->get_executor());
        return;
      }
      timed_out = true;
      signal.emit(asio::cancellation_type::terminal);
    });
  }

  // Brings a pending operation in line with a deadline just set.
  template <typename Self>
  void Apply(const std::shared_ptr<Self>& self, const Executor& ex) {
    if (!pending) {
      Disarm();
    } else if (Expired()) {
      Disarm();
      timed_out = true;
      signal.emit(asio::cancellation_type::terminal);
    } else {
      Arm(self, ex);
    }
  }
};

// Sets one direction's deadline. The value takes effect for operations
// started from now on at once; a pending operation is re-timed on the
// socket's executor (cancelled at once when the deadline has passed).
template <typename Self, typename Socket>
Result<> SetDirectionDeadline(const std::shared_ptr<Self>& self, Socket& sock, Direction* d, TimePoint t) {
  d->Store(t);
  asio::dispatch(sock.get_executor(), [self, d, &sock] { d->Apply(self, sock.get_executor()); });
  return Ok();
}

// Closes the socket and stops both deadline timers on its executor; `self`
// keeps the connection alive until then.
template <typename Self, typename Socket>
void CloseOnExecutor(const std::shared_ptr<Self>& self, Socket& sock, Direction& rd, Direction& wr) {
  asio::dispatch(sock.get_executor(), [self, &sock, &rd, &wr] {
    boost::system::error_code ec;
    sock.close(ec);
    rd.Disarm();
    wr.Disarm();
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
      : sock_(std::move(s)) {
    boost::system::error_code ec;
    local_ = sock_.local_endpoint(ec);
    remote_ = sock_.remote_endpoint(ec);
  }

  Executor GetExecutor() const override { return const_cast<Socket&>(sock_).get_executor(); }

  Task<Result<size_t>> Read(MutableBytes buf) override {
    if (closed_) co_return Fail(ErrClosed);
    // Asio's reactor is edge-triggered and treats a 0-byte receive as
    // exhausted, so a second receive after end of stream would wait for an
    // edge that never comes; end of stream is final anyway.
    if (eof_) co_return Fail(ErrEOF);
    if (rd_.Expired()) co_return Fail(ErrTimeout);
    rd_.Begin(Self(), sock_.get_executor());
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::bind_cancellation_slot(rd_.signal.slot(), use_nothrow));
    rd_.End();
    if (ec == asio::error::eof) eof_ = true;
    if (ec) co_return Fail(MapError(ec, closed_, rd_.timed_out));
    co_return n;
  }

  Task<Result<size_t>> Write(ConstBytes buf) override {
    if (closed_) co_return Fail(ErrClosed);
    if (wr_.Expired()) co_return Fail(ErrTimeout);
    wr_.Begin(Self(), sock_.get_executor());
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(buf.data(), buf.size()),
                                              asio::bind_cancellation_slot(wr_.signal.slot(), use_nothrow));
    wr_.End();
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

  Addr LocalAddr() const override { return MakeAddr(local_); }
  Addr RemoteAddr() const override { return MakeAddr(remote_); }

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
    d->Begin(Self(), sock_.get_executor());
    auto [ec] = co_await sock_.async_wait(what, asio::bind_cancellation_slot(d->signal.slot(), use_nothrow));
    d->End();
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
  // Endpoints rather than Addr values: a third of the size, and the text
  // forms are only needed when somebody asks.
  typename Socket::endpoint_type local_, remote_;
};

class UdpConn final : public PacketConn {
 public:
  explicit UdpConn(asio::ip::udp::socket s)
      : sock_(std::move(s)) {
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
    rd_.Begin(Self(), sock_.get_executor());
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                     asio::bind_cancellation_slot(rd_.signal.slot(), use_nothrow));
    rd_.End();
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
    wr_.Begin(Self(), sock_.get_executor());
    auto [ec, n] = co_await sock_.async_send_to(asio::buffer(buf.data(), buf.size()), dst,
                                                asio::bind_cancellation_slot(wr_.signal.slot(), use_nothrow));
    wr_.End();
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
