#include "common/net/tcp.h"

#include "common/net/quiet.h"
#include "common/task/alone.h"
#include "common/task/spread.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <cerrno>
#include <mutex>
#include <algorithm>
#include <functional>
#include <vector>

namespace nimbra::net {

namespace {

struct Direction;

// The deadlines of one worker's sockets share one timer, looked at lazily.
// A socket deadline is mostly cleared long before it passes (a first-byte
// wait, an idle limit renewed on every read); with a timer per socket each
// of them costs a timerfd_settime when armed and a spurious wake-up when
// cancelled. Here an arm only queues an entry, and touches the timer only
// when it is due before everything queued; a cancel touches nothing. When
// the timer fires, each due entry looks at its direction as it is now.
// Only on a worker's context run by its own thread (entries are handled
// there without a lock); other contexts keep a timer per direction.
class DeadlineClock {
 public:
  // This thread's clock when `ex` is the worker context it runs, else null.
  static DeadlineClock* For(const Executor& ex) {
    if (!task::RunsAlone(ex) || !task::IsWorker(ex)) return nullptr;
    if (!t_clock) t_clock.reset(new DeadlineClock(ex));
    return t_clock.get();
  }
  // This thread's clock if it has one.
  static DeadlineClock* Mine() { return t_clock.get(); }

  // Queues a look at `d` at `when`; returns the entry's number.
  uint64_t Queue(TimePoint when, std::weak_ptr<void> owner, Direction* d) {
    const uint64_t seq = ++next_;
    heap_.push_back(Entry{when, seq, std::move(owner), d});
    std::push_heap(heap_.begin(), heap_.end(), std::greater<Entry>());
    if (!running_ || when < due_) Start(when);
    return seq;
  }

  // Drops the entries of connections already gone. An entry's weak owner
  // keeps the connection's whole block (it was made with make_shared) until
  // the entry is due, up to a flow's idle timeout after its last read: after
  // a burst those blocks, spread among what the burst freed, would keep its
  // heap pages resident.
  size_t Sweep() {
    const size_t gone = std::erase_if(heap_, [](const Entry& e) { return e.owner.expired(); });
    if (gone == 0) return 0;
    std::make_heap(heap_.begin(), heap_.end(), std::greater<Entry>());
    if (heap_.capacity() > 4 * heap_.size() + 64) heap_.shrink_to_fit();
    return gone;
  }

 private:
  struct Entry {
    TimePoint when;
    uint64_t seq;
    std::weak_ptr<void> owner;
    Direction* d;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  explicit DeadlineClock(const Executor& ex) : timer_(ex) {}

  void Start(TimePoint when) {
    running_ = true;
    due_ = when;
    timer_.expires_at(when);  // a wait already queued ends as aborted
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec != asio::error::operation_aborted) Fire();
    });
  }

  void Fire();

  asio::steady_timer timer_;
  static thread_local std::unique_ptr<DeadlineClock> t_clock;

  std::vector<Entry> heap_;  // a min-heap on `when`
  uint64_t next_ = 0;
  bool running_ = false;
  TimePoint due_{};
};

// One direction's deadline: when it passes while an operation of that
// direction is pending, just that operation is cancelled.
//
// The deadline itself is stored at once by the setter (any thread), so an
// operation started after the setter returned always sees it; the timer and
// the flags are touched on the executor only. On a worker the direction's
// expiry is an entry of the worker's DeadlineClock, which re-checks the
// direction when it fires. Elsewhere it is a timer of its own: every arm,
// disarm and end of an operation moves the generation on, so a timer whose
// expiry was already queued when it was re-armed or cancelled finds itself
// stale and does nothing. That timer is made on first use: most sockets
// never see a deadline, and an idle relayed connection should not carry four
// of them.
struct Direction {
  std::atomic<Clock::rep> deadline{kNoDeadline.time_since_epoch().count()};
  std::unique_ptr<asio::steady_timer> timer;
  asio::cancellation_signal signal;
  uint64_t gen = 0;
  uint64_t queued = 0;     // the live DeadlineClock entry, 0 for none
  TimePoint queued_when{};  // and when it is due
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
      if (timer) timer->cancel();
    }
  }

  // Arms the expiry for the current deadline (or stops it when there is none).
  template <typename Self>
  void Arm(const std::shared_ptr<Self>& self, const Executor& ex) {
    Disarm();
    auto t = Deadline();
    if (t == kNoDeadline) return;
    if (!timer) {
      if (auto* clock = DeadlineClock::For(ex)) {
        armed = true;
        // An entry due no later still looks at this direction in time.
        if (queued == 0 || queued_when > t) {
          queued = clock->Queue(t, std::weak_ptr<void>(self), this);
          queued_when = t;
        }
        return;
      }
      timer = std::make_unique<asio::steady_timer>(ex);
    }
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
      TimeOut();
    });
  }

  // The DeadlineClock's look at this direction, entry `seq`.
  void Look(uint64_t seq, DeadlineClock& clock, const std::shared_ptr<void>& self) {
    if (seq != queued) return;  // replaced by an earlier entry
    queued = 0;
    if (!armed || !pending) return;
    if (!Expired()) {  // moved later since: look again then
      auto t = Deadline();
      if (t == kNoDeadline) return;
      queued = clock.Queue(t, self, this);
      queued_when = t;
      return;
    }
    armed = false;
    TimeOut();
  }

  void TimeOut() {
    timed_out = true;
    signal.emit(asio::cancellation_type::terminal);
  }

  // Brings a pending operation in line with a deadline just set.
  template <typename Self>
  void Apply(const std::shared_ptr<Self>& self, const Executor& ex) {
    if (!pending) {
      Disarm();
    } else if (Expired()) {
      Disarm();
      TimeOut();
    } else {
      Arm(self, ex);
    }
  }
};

void DeadlineClock::Fire() {
  // Entries queued by the looks below start nothing: the timer is set once,
  // for whatever is due first after them.
  running_ = true;
  due_ = TimePoint::min();
  const auto now = Clock::now();
  while (!heap_.empty() && heap_.front().when <= now) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<Entry>());
    Entry e = std::move(heap_.back());
    heap_.pop_back();
    if (auto owner = e.owner.lock()) e.d->Look(e.seq, *this, owner);
  }
  if (heap_.empty())
    running_ = false;
  else
    Start(heap_.front().when);
}

thread_local std::unique_ptr<DeadlineClock> DeadlineClock::t_clock;

}  // namespace

size_t SweepDeadlines() {
  auto* clock = DeadlineClock::Mine();
  return clock ? clock->Sweep() : 0;
}

namespace {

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

// Asio keeps a socket's blocking mode and its "may be a duplicate" mark in
// private state. A descriptor we opened non-blocking (SOCK_NONBLOCK at
// socket() or accept4()) and never duplicate needs neither Asio's FIONBIO
// ioctl before its first wait nor its EPOLL_CTL_DEL before close (the kernel
// drops a closed descriptor from epoll by itself): two system calls per
// socket on every connection's set-up and end. The state lives in the
// protected implementation of basic_socket, reached through a member
// pointer taken in a derived class.
struct SocketState : TcpSocket {
  static auto Member() { return &SocketState::impl_; }
};

// A run of operations that completed without waiting ends with one trip
// through the executor's queue after this many, so a connection that is
// always ready cannot keep its thread from every other connection.
constexpr int kReadyBudget = 32;

// Endpoints are read from the kernel only when first asked (most
// connections never are): an accepted connection knows its peer from
// accept, a dialled one its target, and a listener bound to one address its
// local end. The first reader on an unknown one takes a process-wide lock
// (std::call_once would cost a futex wake on every connection).
std::mutex& EndpointMutex() {
  static std::mutex mu;
  return mu;
}

template <typename Endpoint>
struct LazyEndpoint {
  std::atomic<bool> known{false};
  Endpoint value;

  void Set(const Endpoint& e) {
    value = e;
    known.store(true, std::memory_order_release);
  }
  template <typename Read>
  const Endpoint& Get(Read read) {
    if (known.load(std::memory_order_acquire)) return value;
    std::lock_guard lock(EndpointMutex());
    if (!known.load(std::memory_order_relaxed)) Set(read());
    return value;
  }
};

template <typename Socket>
class StreamConn final : public Conn {
 public:
  using Endpoint = typename Socket::endpoint_type;

  explicit StreamConn(Socket s) : sock_(std::move(s)) {}
  StreamConn(Socket s, const Endpoint* local, const Endpoint* remote) : sock_(std::move(s)) {
    if (local) local_.Set(*local);
    if (remote) remote_.Set(*remote);
  }

  Executor GetExecutor() const override { return const_cast<Socket&>(sock_).get_executor(); }

  // Both directions try the system call first and wait for readiness only
  // when it would block: an Asio operation that completes at once still
  // costs a trip through the executor's queue and a poll of the reactor.
  Task<Result<size_t>> Read(MutableBytes buf) override {
    if (closed_) co_return Fail(ErrClosed);
    // End of stream is final; after it the reactor would have no edge left
    // to wake a wait.
    if (eof_) co_return Fail(ErrEOF);
    if (rd_.Expired()) co_return Fail(ErrTimeout);
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      if (!sock_.is_open()) co_return Fail(ErrClosed);
      ssize_t n = ::recv(sock_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        if (++ready_ >= kReadyBudget) {
          ready_ = 0;
          auto ex = sock_.get_executor();
          co_await asio::post(ex, asio::use_awaitable);
        }
        co_return static_cast<size_t>(n);
      }
      if (n == 0) {
        eof_ = true;
        co_return Fail(ErrEOF);
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) co_return Fail(MapErrno(e, rd_));
      Drained(Socket::wait_read);
      auto w = co_await WaitReady(&rd_, Socket::wait_read);
      if (!w) co_return Fail(w.error());
    }
  }

  Task<Result<size_t>> Write(ConstBytes buf) override {
    if (closed_) co_return Fail(ErrClosed);
    if (wr_.Expired()) co_return Fail(ErrTimeout);
    size_t done = 0;
    while (done < buf.size()) {
      if (!sock_.is_open()) co_return Fail(ErrClosed);
      ssize_t n = ::send(sock_.native_handle(), buf.data() + done, buf.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      // EINPROGRESS: the first write of a fast-open socket sent a SYN
      // without the data (no cookie yet); it goes once connected.
      if (e != EAGAIN && e != EWOULDBLOCK && e != EINPROGRESS) co_return Fail(MapErrno(e, wr_));
      Drained(Socket::wait_write);
      auto w = co_await WaitReady(&wr_, Socket::wait_write);
      if (!w) co_return Fail(w.error());
    }
    if (++ready_ >= kReadyBudget) {
      ready_ = 0;
      auto ex = sock_.get_executor();
      co_await asio::post(ex, asio::use_awaitable);
    }
    co_return done;
  }

  Task<Result<>> WaitReadable() override {
    if (eof_) co_return Ok();  // the next read reports it at once
    if (closed_) co_return Fail(ErrClosed);
    if (rd_.Expired()) co_return Fail(ErrTimeout);
    // Unless a call just found the direction drained, one look costs less
    // than Asio's wait, which re-arms the descriptor and takes a reactor
    // turn even when bytes are there; a look that finds none makes the wait
    // quiet.
    if (sock_.is_open() && !(quiet::Usable(sock_) && quiet::Drained(sock_, Socket::wait_read))) {
      char c;
      ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n >= 0) co_return Ok();  // bytes, or the end of stream the next read reports
      const int e = errno;
      if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) co_return Ok();  // the next read reports it
      if (e != EINTR) Drained(Socket::wait_read);
    }
    co_return co_await WaitReady(&rd_, Socket::wait_read);
  }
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

  Addr LocalAddr() const override {
    return MakeAddr(local_.Get([this] {
      boost::system::error_code ec;
      return sock_.local_endpoint(ec);
    }));
  }
  Addr RemoteAddr() const override {
    return MakeAddr(remote_.Get([this] {
      boost::system::error_code ec;
      return sock_.remote_endpoint(ec);
    }));
  }

  Result<> SetReadDeadline(TimePoint t) override { return SetDir(&rd_, t); }
  Result<> SetWriteDeadline(TimePoint t) override { return SetDir(&wr_, t); }

  int NativeHandle() const override {
    return closed_ ? -1 : const_cast<Socket&>(sock_).native_handle();
  }

 private:
  std::shared_ptr<StreamConn> Self() { return std::static_pointer_cast<StreamConn>(shared_from_this()); }

  Result<> SetDir(Direction* d, TimePoint t) { return SetDirectionDeadline(Self(), sock_, d, t); }

  Error MapErrno(int e, const Direction& d) const {
    return MapError(boost::system::error_code(e, asio::error::get_system_category()), closed_, d.timed_out);
  }

  Task<Result<>> WaitReady(Direction* d, typename Socket::wait_type what) {
    if (closed_) co_return Fail(ErrClosed);
    if (d->Expired()) co_return Fail(ErrTimeout);
    ready_ = 0;
    d->Begin(Self(), sock_.get_executor());
    auto [ec] = co_await quiet::Wait(sock_, what, asio::bind_cancellation_slot(d->signal.slot(), use_nothrow));
    d->End();
    if (ec) co_return Fail(MapError(ec, closed_, d->timed_out));
    co_return Ok();
  }

  // Notes that a call of this direction would block now, so the wait that
  // follows needs no re-registration (quiet.h).
  void Drained(typename Socket::wait_type what) {
    if (quiet::Usable(sock_)) quiet::MarkDrained(sock_, what);
  }

  static Addr MakeAddr(const asio::ip::tcp::endpoint& e) { return Addr::Tcp(AddrPort::From(e)); }
  static Addr MakeAddr(const asio::local::stream_protocol::endpoint& e) {
    return Addr{"unix", {}, std::string(e.path())};
  }

  Socket sock_;
  Direction rd_, wr_;
  std::atomic<bool> closed_{false};
  bool eof_ = false;  // touched by the reading task only
  int ready_ = 0;     // operations in a row that did not wait; on the executor only
  // Endpoints rather than Addr values: a third of the size, and the text
  // forms are only needed when somebody asks.
  mutable LazyEndpoint<Endpoint> local_, remote_;
};

class UdpConn final : public PacketConn {
 public:
  explicit UdpConn(asio::ip::udp::socket s) : sock_(std::move(s)) {
    boost::system::error_code ec;
    auto ep = sock_.local_endpoint(ec);
    local_.Set(ep);
    // Fixed for the socket's life; asked once rather than on every write.
    v6_ = !ec && ep.protocol() == asio::ip::udp::v6();
  }
  // A socket of a known family whose local end is read only when asked
  // (a dialled one: most are never asked).
  UdpConn(asio::ip::udp::socket s, bool v6) : sock_(std::move(s)), v6_(v6) {}
  Executor GetExecutor() const override { return const_cast<asio::ip::udp::socket&>(sock_).get_executor(); }

  Task<Result<ReadFromResult>> ReadFrom(MutableBytes buf) override {
    if (closed_) co_return Fail(ErrClosed);
    if (rd_.Expired()) co_return Fail(ErrTimeout);
    rd_.Begin(Self(), sock_.get_executor());
    asio::ip::udp::endpoint from;
    // MSG_TRUNC reports a datagram's whole length, so a cut one is known.
    auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf.data(), buf.size()), from, MSG_TRUNC,
                                                     asio::bind_cancellation_slot(rd_.signal.slot(), use_nothrow));
    rd_.End();
    if (ec) co_return Fail(MapError(ec, closed_, rd_.timed_out));
    if (n > buf.size()) co_return ReadFromResult{buf.size(), AddrPort::From(from), true};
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
  Addr LocalAddr() const override {
    return Addr::Udp(AddrPort::From(local_.Get([this] {
      boost::system::error_code ec;
      return sock_.local_endpoint(ec);
    })));
  }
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
  mutable LazyEndpoint<asio::ip::udp::endpoint> local_;
};

}  // namespace

namespace {
template <typename Impl>
void MarkNonBlocking(Impl& impl) {
  namespace ops = asio::detail::socket_ops;
  impl.state_ = static_cast<ops::state_type>((impl.state_ | ops::internal_non_blocking) & ~ops::possible_dup);
}
struct UdpSocketState : asio::ip::udp::socket {
  static auto Member() { return &UdpSocketState::impl_; }
};
}  // namespace

void AdoptNonBlocking(TcpSocket& s) { MarkNonBlocking((s.*SocketState::Member()).get_implementation()); }
void AdoptNonBlocking(asio::ip::udp::socket& s) {
  MarkNonBlocking((s.*UdpSocketState::Member()).get_implementation());
}

ConnPtr NewTcpConn(TcpSocket socket) {
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  return std::make_shared<StreamConn<TcpSocket>>(std::move(socket));
}
ConnPtr NewAcceptedTcpConn(TcpSocket socket, const AddrPort* local, const AddrPort& peer) {
  AdoptNonBlocking(socket);
  auto p = peer.Tcp();
  if (!local) return std::make_shared<StreamConn<TcpSocket>>(std::move(socket), nullptr, &p);
  auto l = local->Tcp();
  return std::make_shared<StreamConn<TcpSocket>>(std::move(socket), &l, &p);
}
ConnPtr NewDialedTcpConn(TcpSocket socket, const AddrPort& peer) {
  auto p = peer.Tcp();
  return std::make_shared<StreamConn<TcpSocket>>(std::move(socket), nullptr, &p);
}
ConnPtr NewUnixConn(UnixSocket socket) { return std::make_shared<StreamConn<UnixSocket>>(std::move(socket)); }
PacketConnPtr NewUdpConn(asio::ip::udp::socket socket) { return std::make_shared<UdpConn>(std::move(socket)); }
PacketConnPtr NewDialedUdpConn(asio::ip::udp::socket socket, bool v6) {
  return std::make_shared<UdpConn>(std::move(socket), v6);
}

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
  for (;;) {
    b.Reset();
    auto r = co_await ReadFrom(b.Free());
    if (!r) co_return Fail(r.error());
    if (r->cut) continue;  // a datagram is handed on whole or not at all
    b.Extend(r->n);
    co_return LentPacket{std::move(b), r->from};
  }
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
