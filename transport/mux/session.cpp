/*
 * Carries many streams over one connection in smux v1, smux v2, yamux or Mux.Cool framing, as the
 * config says. New starts a read loop that parses frames and fills the streams' buffers, and a
 * write loop that sends one shared queue of finished frames; stream calls work on those buffers
 * and that queue. mu_ guards the stream table, the queue, the budgets and most stream state: code
 * changes state under it, lets it go before waiting on an event, and checks everything again after
 * waking. A stream holds its session strongly while the table holds streams weakly, so dropping a
 * stream's last handle closes it. Shutdown stores the first error, which ends the loops and fails
 * waiting calls.
 */
#include "transport/mux/session.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/task/spawn.h"
#include "common/utils/bytes.h"

namespace nimbra::mux {

namespace {


// Deadlines are kept as bare tick counts, set without taking mu_; this turns one back into a time.
net::TimePoint FromRep(net::TimePoint::rep r) { return net::TimePoint(net::TimePoint::duration(r)); }

// What a queued datagram costs the session's budget: its bytes plus the
// buffer and sender kept beside them, so that empty ones count too and a
// peer cannot queue them without end.
size_t DatagramCharge(size_t n, const packet::Socksaddr& from) {
  // The charge is computed twice, by Deliver when the datagram is queued and by ReadDatagram when
  // it is taken. Both must see the same length and sender, or the budget drifts.
  return n + sizeof(pool::Buffer) + sizeof(packet::Socksaddr) + from.fqdn.size();
}

// Bytes a smux v2 stream may hold beyond the window it granted: one frame
// already on its way when the window closed.
constexpr size_t kSmuxSlack = 65535;

}  // namespace

// --- headers -------------------------------------------------------------------

namespace smux {
Result<Header> ParseHeader(std::span<const std::byte, kHeaderSize> b, int version) {
  Header h;
  h.version = uint8_t(b[0]);
  h.cmd = uint8_t(b[1]);
  h.length = Le16(&b[2]);
  h.sid = Le32(&b[4]);
  // The version must match the session's exactly; a v1 peer cannot talk to a v2 session.
  if (h.version != version) return Fail(ErrInvalidVersion);
  // The window update is the highest command, exists only from version 2 and has a body of exactly
  // 8 bytes. HandleSmux relies on this when it reads 8 bytes without looking at the length.
  if (h.cmd > kUpd || (h.cmd == kUpd && (version < 2 || h.length != 8))) return Fail(ErrInvalidFrame);
  return h;
}
void PutHeader(std::span<std::byte, kHeaderSize> dst, const Header& h) {
  dst[0] = std::byte(h.version);
  dst[1] = std::byte(h.cmd);
  PutLe16(&dst[2], h.length);
  PutLe32(&dst[4], h.sid);
}
}  // namespace smux

namespace yamux {
// Fields are big-endian here, unlike the little-endian ones of smux.
Result<Header> ParseHeader(std::span<const std::byte, kHeaderSize> b, uint32_t max_data) {
  if (b[0] != std::byte{0}) return Fail(ErrInvalidVersion);
  Header h;
  h.type = uint8_t(b[1]);
  h.flags = Be16(&b[2]);
  h.sid = Be32(&b[4]);
  h.length = Be32(&b[8]);
  if (h.type > kGoAway) return Fail(ErrInvalidFrame);
  // Only in a data frame does the length announce bytes to follow. In a window update it is the
  // credit and in a ping an opaque value, so those are not bounded.
  if (h.type == kData && h.length > max_data) return Fail(ErrFrameTooLarge);
  return h;
}
void PutHeader(std::span<std::byte, kHeaderSize> dst, const Header& h) {
  dst[0] = std::byte{0};
  dst[1] = std::byte(h.type);
  PutBe16(&dst[2], h.flags);
  PutBe32(&dst[4], h.sid);
  PutBe32(&dst[8], h.length);
}
}  // namespace yamux

namespace muxcool {
// Returns the address and the bytes it took, with 0 bytes meaning malformed or cut short. The
// layout is port (2), type (1), then the address.
std::pair<packet::Socksaddr, size_t> ParseAddrPort(std::span<const std::byte> b) {
  if (b.size() < 3) return {{}, 0};
  const uint16_t port = Be16(b.data());
  const uint8_t type = uint8_t(b[2]);
  auto rest = b.subspan(3);
  switch (type) {
    case 1: {
      if (rest.size() < 4) return {{}, 0};
      asio::ip::address_v4::bytes_type a;
      std::memcpy(a.data(), rest.data(), 4);
      // 7 is port 2, type 1 and address 4.
      return {packet::Socksaddr::From(net::AddrPort(asio::ip::address_v4(a), port)), 7};
    }
    case 2: {
      // A name has a one-byte length before it and may not be empty. "example.com" has 11
      // characters, so 4 + 11 = 15 bytes are taken.
      if (rest.empty() || rest.size() < 1 + size_t(rest[0]) || rest[0] == std::byte{0}) return {{}, 0};
      const size_t n = size_t(rest[0]);
      return {packet::Socksaddr::Domain(std::string(reinterpret_cast<const char*>(rest.data()) + 1, n), port), 4 + n};
    }
    case 3: {
      if (rest.size() < 16) return {{}, 0};
      asio::ip::address_v6::bytes_type a;
      std::memcpy(a.data(), rest.data(), 16);
      // An IPv4-mapped address becomes plain IPv4, yet the 19 bytes taken are those of the IPv6
      // form on the wire.
      return {packet::Socksaddr::From(net::AddrPort(net::Unmap(asio::ip::address_v6(a)), port)), 19};
    }
    default:
      return {{}, 0};
  }
}

// The caller provides the room: at most 4 + 255 = 259 bytes are written, and nothing here checks
// the space.
size_t PutAddrPort(std::byte* dst, const packet::Socksaddr& a) {
  PutBe16(dst, a.port);
  if (a.IsFqdn()) {
    const size_t n = std::min<size_t>(a.fqdn.size(), 255);
    dst[2] = std::byte{2};
    dst[3] = std::byte(n);
    std::memcpy(dst + 4, a.fqdn.data(), n);
    return 4 + n;
  }
  const net::IP ip = a.addr ? net::Unmap(*a.addr) : net::IP(asio::ip::address_v4::any());
  if (ip.is_v4()) {
    dst[2] = std::byte{1};
    auto b = ip.to_v4().to_bytes();
    std::memcpy(dst + 3, b.data(), 4);
    return 7;
  }
  dst[2] = std::byte{3};
  auto b = ip.to_v6().to_bytes();
  std::memcpy(dst + 3, b.data(), 16);
  return 19;
}

// Reads id (2), status (1) and option (1), then network (1) and address where the status calls for
// them. Strings and addresses are copied out, so the result does not depend on the input bytes
// afterwards.
Result<Meta> ParseMeta(std::span<const std::byte> m) {
  if (m.size() < 4 || m.size() > kMaxMeta) return Fail(ErrInvalidFrame);
  Meta out;
  out.id = Be16(m.data());
  out.status = uint8_t(m[2]);
  out.option = uint8_t(m[3]);
  if (out.status < kNew || out.status > kKeepAlive) return Fail(ErrInvalidFrame);
  // New must name a target. Keep may be the bare 4 bytes, or go on with the address of its
  // datagram; extra bytes after other statuses are ignored.
  if (out.status == kNew || (out.status == kKeep && m.size() > 4)) {
    if (m.size() < 5) return Fail(ErrInvalidFrame);
    const uint8_t network = uint8_t(m[4]);
    if (network != kNetworkTCP && network != kNetworkUDP) return Fail(ErrInvalidFrame);
    out.udp = network == kNetworkUDP;
    auto [a, n] = ParseAddrPort(m.subspan(5));
    if (n == 0) return Fail(ErrInvalidFrame);
    out.has_target = true;
    out.target = std::move(a);
    // A UDP New with at least 8 more bytes after the address marks XUDP; their content is not
    // read. With an IPv4 target that means metadata of 5 + 7 + 8 = 20 bytes or more.
    out.xudp = out.status == kNew && out.udp && m.size() >= 5 + n + 8;
  }
  return out;
}
}  // namespace muxcool

// --- stream ----------------------------------------------------------------------

Stream::Stream(std::shared_ptr<Session> s, uint32_t id)
    : s_(std::move(s)), id_(id), recv_window_(yamux::kInitialWindow), send_window_(yamux::kInitialWindow) {}

// After an explicit Close this does nothing, since StreamClose returns early on a closed stream.
// It takes mu_ otherwise.
Stream::~Stream() {
  if (s_) (void)s_->StreamClose(*this);
}

Executor Stream::GetExecutor() const { return s_->GetExecutor(); }
Task<Result<size_t>> Stream::Read(net::MutableBytes buf) { return s_->StreamRead(*this, buf); }
Task<Result<size_t>> Stream::Write(net::ConstBytes buf) { return s_->StreamWrite(*this, buf); }
Result<> Stream::Close() { return s_->StreamClose(*this); }
Result<> Stream::CloseWrite() { return s_->StreamCloseWrite(*this); }
net::Addr Stream::LocalAddr() const { return s_->Conn()->LocalAddr(); }
net::Addr Stream::RemoteAddr() const { return s_->Conn()->RemoteAddr(); }
// A read already waiting does so with the old deadline. Waking it makes it loop and load the new
// one, so the store has to come before the notify.
Result<> Stream::SetReadDeadline(net::TimePoint t) {
  read_deadline_.store(t.time_since_epoch().count());
  read_wake_->Notify();
  return Ok();
}
Result<> Stream::SetWriteDeadline(net::TimePoint t) {
  write_deadline_.store(t.time_since_epoch().count());
  write_wake_->Notify();
  return Ok();
}

// --- session ---------------------------------------------------------------------

Session::Session(net::ConnPtr conn, SessionConfig cfg) : conn_(std::move(conn)), cfg_(cfg) {
  // The client opens odd ids and the server even ones, and Open steps by 2, so both sides can open
  // streams at once without a clash.
  next_id_ = cfg_.client ? 1 : 2;
  // The upper bound comes from the 16-bit payload length of smux and Mux.Cool frames.
  cfg_.max_frame = std::clamp<size_t>(cfg_.max_frame, 1024, 65535);
  // yamux has no way here to announce another starting window: QueueWindow only gives back what
  // was read. A larger configured value would also loosen the frame bound that ReadLoop passes to
  // ParseHeader.
  if (cfg_.framing == Framing::kYamux) cfg_.stream_window = yamux::kInitialWindow;
}

Session::~Session() = default;

// The session must be owned by a shared_ptr before the loops run, as each calls shared_from_this
// and then holds the session. Dropping the outside references therefore does not end a running
// session; Shutdown does.
std::shared_ptr<Session> Session::New(net::ConnPtr conn, SessionConfig cfg) {
  auto s = std::shared_ptr<Session>(new Session(std::move(conn), cfg));
  auto ex = s->GetExecutor();
  task::Spawn(ex, s->ReadLoop(), "mux read");
  task::Spawn(ex, s->WriteLoop(), "mux write");
  // KeepAlive sends a smux command and watches data_ready_, which ReadLoop sets only for smux
  // headers. With other framings it would find no sign of life and end a healthy session.
  if (cfg.keepalive_interval.count() > 0 && cfg.framing != Framing::kYamux && cfg.framing != Framing::kMuxCool)
    task::Spawn(ex, KeepAlive(s, ex), "mux keepalive");
  return s;
}

// Holds the session weakly between ticks so that the timer does not prolong its life. The close
// event is copied out for the same reason: it can be waited on without a strong reference.
Task<void> Session::KeepAlive(std::weak_ptr<Session> w, Executor ex) {
  asio::steady_timer t(ex);
  auto now = net::Clock::now();
  using namespace asio::experimental::awaitable_operators;
  std::chrono::milliseconds interval, timeout;
  task::Event closed;
  {
    auto s = w.lock();
    if (!s) co_return;
    interval = s->cfg_.keepalive_interval;
    // A timeout shorter than the interval is raised to it: an interval of 30 s with a timeout of
    // 10 s gives 30 s for both.
    timeout = std::max(s->cfg_.keepalive_timeout, interval);
    closed = s->closed_event_;
  }
  auto next_ping = now + interval, next_check = now + timeout;
  for (;;) {
    t.expires_at(std::min(next_ping, next_check));
    // The wait ends at the next due time or when the session closes, whichever is first, so a
    // closed session does not keep this task until the next tick.
    auto tick = t.async_wait(asio::as_tuple(asio::use_awaitable));
    auto end = closed.Wait();
    (void)co_await (std::move(tick) || std::move(end));
    auto s = w.lock();
    if (!s || s->IsClosed()) co_return;
    now = net::Clock::now();
    if (now >= next_ping) {
      {
        std::lock_guard l(s->mu_);
        if (!s->error_) s->QueueSignal(0, smux::kNop, 0);
      }
      next_ping = now + interval;
    }
    // The exchange below also clears the flag, so each check asks only about the time since the
    // previous one. With an interval of 10 s and a timeout of 30 s, pings go out about every 10 s
    // and the flag is judged about every 30 s.
    if (now >= next_check) {
      // Not a frame in a whole timeout: the peer or the path is gone.
      if (!s->data_ready_.exchange(false)) {
        s->Shutdown(Error(ErrTimeout, "mux: keep-alive timeout"));
        co_return;
      }
      next_check = now + timeout;
    }
  }
}

size_t Session::NumStreams() const {
  std::lock_guard l(mu_);
  return streams_.size();
}

// Tests the same conditions as Open, but the answer may be stale by the time Open runs, so Open
// tests them again.
bool Session::CanTakeNewRequest() const {
  std::lock_guard l(mu_);
  return !error_ && !go_away_ && next_id_ < 0xFFFFFFF0u;
}

Task<void> Session::WaitClosed() { co_await closed_event_.Wait(); }

void Session::Close() { Shutdown(Error(ErrSessionClosed)); }

// The first error wins and later calls return at once, so both loops, KeepAlive and Close may all
// call it. It takes mu_ itself and must be called without it.
void Session::Shutdown(const Error& why) {
  // These outlive the lock's scope on purpose. A reference collected here may be the last one, and
  // its destructor goes through StreamClose, which takes mu_.
  std::vector<StreamPtr> streams;
  std::vector<std::weak_ptr<Stream>> waiters;
  {
    std::lock_guard l(mu_);
    if (error_) return;
    error_ = why;
    closed_.store(true);
    for (auto& [id, w] : streams_)
      if (auto st = w.lock()) streams.push_back(std::move(st));
    streams_.clear();
    for (auto& st : backlog_) streams.push_back(std::move(st));
    backlog_.clear();
    sendq_.clear();
    queued_ = 0;
    replies_queued_ = 0;
    waiters.swap(write_waiters_);
  }
  (void)conn_->Close();
  // Waiters are woken only after error_ is set and the lock released; each one checks its state
  // again and finds the error.
  for (auto& st : streams) {
    st->read_wake_->Notify();
    st->write_wake_->Notify();
  }
  accept_wake_->Notify();
  budget_wake_->Notify();
  send_wake_->Notify();
  closed_event_.Set();
}

// --- queueing (locked) ---------------------------------------------------------------

void Session::QueueFrame(pool::Buffer frame) {
  // The count falls only after WriteLoop has written the bytes, not when it takes the frame, so
  // bytes being written still weigh against the send_queue limit.
  queued_ += frame.Len();
  sendq_.push_back(std::move(frame));
  send_wake_->Notify();
}

// A reply is a frame the peer provoked, such as a ping answer or the refusal of a stream. These
// are counted so that ReadLoop can end a session whose peer causes them faster than they can be
// sent.
void Session::QueueControl(std::span<const std::byte> bytes, bool reply) {
  if (reply) ++replies_queued_;
  pool::Buffer b(bytes.size());
  b.Reset();
  b.Write(bytes);
  QueueFrame(std::move(b));
}

// A frame without payload: smux's command, or yamux's window update with
// the flags (smux has no reset: a reset is its FIN).
void Session::QueueSignal(uint32_t id, uint8_t smux_cmd, uint16_t yamux_flags, bool reply) {
  if (cfg_.framing == Framing::kMuxCool) {
    // Only the end of a sub-session has a frame of its own here.
    if (smux_cmd != smux::kFin) return;
    // The first two bytes are the metadata length, 4: id (2), status (1) and option (1).
    std::array<std::byte, 6> h = {std::byte{0}, std::byte{4}};
    PutBe16(&h[2], uint16_t(id));
    h[4] = std::byte{muxcool::kEnd};
    h[5] = std::byte((yamux_flags & yamux::kRst) ? muxcool::kOptionError : 0);
    QueueControl(h, reply);
    return;
  }
  if (cfg_.framing == Framing::kYamux) {
    std::array<std::byte, yamux::kHeaderSize> h;
    yamux::PutHeader(h, {yamux::kWindowUpdate, yamux_flags, id, 0});
    QueueControl(h, reply);
    return;
  }
  std::array<std::byte, smux::kHeaderSize> h;
  smux::PutHeader(h, {uint8_t(cfg_.framing == Framing::kSmuxV2 ? 2 : 1), smux_cmd, 0, id});
  QueueControl(h, reply);
}

// The framings report credit differently: yamux sends the bytes read since the last update, smux
// v2 the running total read plus the window size. After updates at 1000 and 1500 bytes read, yamux
// has sent 1000 and 500, smux v2 1000 and 1500.
void Session::QueueWindow(Stream& st) {
  if (cfg_.framing == Framing::kYamux) {
    std::array<std::byte, yamux::kHeaderSize> h;
    yamux::PutHeader(h, {yamux::kWindowUpdate, 0, st.id_, st.unacked_read_});
    // Raised by exactly what the update grants, because HandleYamux holds the peer to this number.
    st.recv_window_ += st.unacked_read_;
    st.unacked_read_ = 0;
    QueueControl(h);
    return;
  }
  std::array<std::byte, smux::kHeaderSize + 8> h;
  smux::PutHeader(std::span<std::byte, smux::kHeaderSize>(h.data(), smux::kHeaderSize),
                  {2, smux::kUpd, 8, st.id_});
  PutLe32(&h[8], st.num_read_);
  PutLe32(&h[12], cfg_.stream_window);
  st.unacked_read_ = 0;
  QueueControl(h);
}

void Session::Forget(uint32_t id) { streams_.erase(id); }

// Only the table entry goes. The Stream object stays with its owner, who can still read what is
// buffered, while later frames for this id find no stream and are dropped.
void Session::MaybeForget(Stream& st) {
  if ((st.fin_sent_ && st.fin_received_) || st.reset_) Forget(st.id_);
}

// --- opening and accepting ---------------------------------------------------------------

Result<StreamPtr> Session::Open() {
  std::lock_guard l(mu_);
  if (error_) return Fail(error_->Wrap("open stream"));
  // Stopping short of the top keeps next_id_ from wrapping round to ids already used.
  if (go_away_ || next_id_ >= 0xFFFFFFF0u) return Fail(ErrGoAway);
  const uint32_t id = next_id_;
  next_id_ += 2;
  auto st = std::make_shared<Stream>(shared_from_this(), id);
  streams_[id] = st;
  // Queued under the same lock that gave out the id, so opening frames leave in id order and ahead
  // of any data of their stream.
  QueueSignal(id, smux::kSyn, yamux::kSyn);
  return st;
}

// Called with mu_ held. Null means that no stream was made: the id is already in use, which leaves
// the existing stream untouched, or a limit was reached and the refusal is queued.
StreamPtr Session::NewPeerStream(uint32_t id) {
  if (streams_.contains(id)) return nullptr;
  // Refused as a full backlog is: each open stream holds buffers and a task.
  if (backlog_.size() >= cfg_.accept_backlog || streams_.size() >= cfg_.max_streams) {
    QueueSignal(id, smux::kFin, yamux::kRst, true);
    return nullptr;
  }
  auto st = std::make_shared<Stream>(shared_from_this(), id);
  streams_[id] = st;
  // Until Accept takes it, the backlog holds the lasting strong reference; the table's weak one
  // would not keep the stream alive.
  backlog_.push_back(st);
  accept_wake_->Notify();
  return st;
}

Task<Result<StreamPtr>> Session::Accept() {
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (!backlog_.empty()) {
        auto st = std::move(backlog_.front());
        backlog_.pop_front();
        co_return st;
      }
      // Shutdown empties the backlog, so after a failure this is reached at once.
      if (error_) co_return Fail(*error_);
    }
    co_await accept_wake_->Wait();
  }
}

// --- the write loop -----------------------------------------------------------------

Task<void> Session::WriteLoop() {
  // Keeps the session alive for as long as the loop runs.
  auto self = shared_from_this();
  constexpr size_t kCoalesce = 16 * 1024;
  for (;;) {
    std::deque<pool::Buffer> q;
    size_t replies = 0;
    {
      std::lock_guard l(mu_);
      if (error_) co_return;
      // Takes the whole queue at once so that the writes run without the lock. This loop is the
      // only writer, which keeps frames whole and in the order they were queued.
      q.swap(sendq_);
      replies = replies_queued_;  // all of them are in q now
    }
    if (q.empty()) {
      co_await send_wake_->Wait();
      continue;
    }
    size_t total = 0;
    while (!q.empty()) {
      Result<size_t> w = size_t(0);
      // A large or lone frame is written straight from its buffer, without a copy. Otherwise
      // frames are gathered as long as they fit, large ones included: 12, 300 and 20000 bytes
      // leave as one write if the batch has room for 20312.
      if (q.front().Len() >= kCoalesce || q.size() == 1) {
        total += q.front().Len();
        w = co_await conn_->Write(q.front().Content());
        q.pop_front();
      } else {
        // Small frames (control frames, short writes) leave in one write.
        pool::Buffer batch(pool::kMaxSize);
        batch.Reset();
        while (!q.empty() && q.front().Len() <= batch.Free().size()) {
          total += q.front().Len();
          batch.Write(q.front().Content());
          q.pop_front();
        }
        w = co_await conn_->Write(batch.Content());
      }
      // A failed write may have sent part of a frame, after which the peer could not find the next
      // header, so the whole session ends.
      if (!w) {
        Shutdown(w.error());
        co_return;
      }
    }
    std::vector<std::weak_ptr<Stream>> waiters;
    {
      std::lock_guard l(mu_);
      // Shutdown may have zeroed the counts during the writes; taking the minimum keeps these
      // unsigned values from wrapping.
      queued_ -= std::min(queued_, total);
      // Only the replies taken with this queue are subtracted. If 3 were taken and 2 more queued
      // during the writes, 2 remain counted.
      replies_queued_ -= std::min(replies_queued_, replies);
      if (queued_ < cfg_.send_queue) waiters.swap(write_waiters_);
    }
    for (auto& w : waiters)
      if (auto st = w.lock()) st->write_wake_->Notify();
  }
}

// --- the read loop ------------------------------------------------------------------

Task<Result<>> Session::Fill(size_t n) { return mux::FillAtLeast(*conn_, rbuf_, n); }

// Uses up what rbuf_ already holds, then reads the rest from the connection straight into the
// payload buffer. With 1000 bytes wanted and 300 buffered, 300 are copied and 700 read. Payloads
// above pool::kMaxSize are split over several buffers.
Task<Result<std::deque<pool::Buffer>>> Session::ReadPayload(size_t len) {
  std::deque<pool::Buffer> out;
  while (len > 0) {
    const size_t piece = std::min(len, pool::kMaxSize);
    pool::Buffer b(piece);
    b.Reset();
    const size_t have = std::min(piece, rbuf_.Len());
    if (have) {
      b.Write(rbuf_.Content().first(have));
      rbuf_.Advance(have);
    }
    if (have < piece) {
      auto r = co_await net::ReadFull(*conn_, b.Free().first(piece - have));
      // A connection that ends inside a payload has cut a frame short, so a plain EOF is reported
      // as an unexpected one.
      if (!r) co_return Fail(r.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : r.error());
      b.Extend(piece - have);
    }
    len -= piece;
    out.push_back(std::move(b));
  }
  if (rbuf_.Empty()) rbuf_.Reset();
  co_return out;
}

// Called with mu_ held. Data for a closed stream is dropped, since nobody will read it. An empty
// payload means nothing to a byte stream but is a real datagram on a UDP one.
void Session::Deliver(const StreamPtr& st, std::deque<pool::Buffer> data, const packet::Socksaddr* from) {
  size_t n = 0;
  for (auto& b : data) n += b.Len();
  if (st->closed_ || (n == 0 && !st->udp_)) return;
  if (st->udp_) n = DatagramCharge(n, from ? *from : st->target_);
  st->buffered_ += n;
  // smux v1 and Mux.Cool have no window per stream, so their unread data counts against one budget
  // for the session. The other two framings limit the peer through windows.
  if (cfg_.framing == Framing::kSmuxV1 || cfg_.framing == Framing::kMuxCool) session_buffered_ += n;
  if (st->udp_) {
    // One frame is one datagram (at most 65,535 bytes: one buffer).
    st->recv_from_.push_back(from ? *from : st->target_);
    // recv_ and recv_from_ grow by one entry each, even for an empty datagram, so that their
    // fronts belong together when ReadDatagram pops both.
    if (data.empty()) data.emplace_back();
    data.resize(1);
  }
  for (auto& b : data) st->recv_.push_back(std::move(b));
  st->read_wake_->Notify();
}

// Each pass handles one frame, then holds back while too much lies unread. It is the only reader
// of the connection and the only user of rbuf_.
Task<void> Session::ReadLoop() {
  auto self = shared_from_this();
  rbuf_ = pool::Buffer(pool::kMaxSize);
  rbuf_.Reset();
  const bool ya = cfg_.framing == Framing::kYamux;
  const size_t hs = ya ? yamux::kHeaderSize : smux::kHeaderSize;
  for (;;) {
    Result<> r = Ok();
    // Mux.Cool has a header of variable size, which ReadMuxCool fetches itself.
    if (cfg_.framing != Framing::kMuxCool) {
      auto f = co_await Fill(hs);
      if (!f) r = Fail(f.error());
    }
    if (!r) {
      // the connection ended
    } else if (cfg_.framing == Framing::kMuxCool) {
      r = co_await ReadMuxCool();
    } else if (ya) {
      auto h = yamux::ParseHeader(std::span<const std::byte, yamux::kHeaderSize>(rbuf_.Content().data(), hs),
                                  cfg_.stream_window);
      rbuf_.Advance(hs);
      if (!h) r = Fail(h.error());
      else r = co_await HandleYamux(*h);
    } else {
      auto h = smux::ParseHeader(std::span<const std::byte, smux::kHeaderSize>(rbuf_.Content().data(), hs),
                                 cfg_.framing == Framing::kSmuxV2 ? 2 : 1);
      rbuf_.Advance(hs);
      // Each smux header counts as a sign of life for KeepAlive, NOPs included.
      data_ready_.store(true, std::memory_order_relaxed);
      if (!h) r = Fail(h.error());
      else r = co_await HandleSmux(*h);
    }
    // Handlers return success for frames of unknown streams, so a failure here is a broken
    // connection or a breach of the protocol, and it ends every stream.
    if (!r) {
      Shutdown(r.error());
      co_return;
    }
    // smux v1 has no window of its own: the session stops reading while
    // its streams hold their share unread.
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (error_) co_return;
        if (replies_queued_ > kMaxQueuedReplies) break;
        if (session_buffered_ < cfg_.session_buffer) break;
      }
      // Woken when a read or a close brings the total back under the budget, and by Shutdown. A
      // single unread stream can hold up all the others here.
      co_await budget_wake_->Wait();
    }
    bool flooded;
    {
      // The count is read under mu_ but acted on after its release, because Shutdown takes the
      // same lock.
      std::lock_guard l(mu_);
      flooded = replies_queued_ > kMaxQueuedReplies;
    }
    if (flooded) {
      Shutdown(Error(ErrFlooded));
      co_return;
    }
  }
}

Task<Result<>> Session::HandleSmux(const smux::Header& h) {
  StreamPtr st;
  switch (h.cmd) {
    case smux::kSyn: {
      std::lock_guard l(mu_);
      (void)NewPeerStream(h.sid);
      break;
    }
    case smux::kFin: {
      std::lock_guard l(mu_);
      auto it = streams_.find(h.sid);
      if (it != streams_.end() && (st = it->second.lock())) {
        st->fin_received_ = true;
        MaybeForget(*st);
      }
      break;
    }
    case smux::kPsh:
    case smux::kNop: {
      // Read before the lock is taken, since it may wait on the connection. The payload must be
      // consumed even for a NOP or an unknown stream, or the next header would be read from its
      // middle.
      auto data = co_await ReadPayload(h.length);
      if (!data) co_return Fail(data.error());
      if (h.cmd == smux::kNop) break;
      std::lock_guard l(mu_);
      auto it = streams_.find(h.sid);
      if (it == streams_.end() || !(st = it->second.lock())) break;
      // The bound does not fall below 262144 + 65535 = 327679 bytes, however small the configured
      // window. A peer that goes beyond it loses the whole session, not just the stream.
      if (cfg_.framing == Framing::kSmuxV2 &&
          st->buffered_ + h.length > std::max<size_t>(cfg_.stream_window, 262144) + kSmuxSlack)
        co_return Fail(ErrWindowExceeded);
      Deliver(st, std::move(*data));
      st.reset();
      break;
    }
    case smux::kUpd: {
      auto f = co_await Fill(8);
      if (!f) co_return Fail(f.error());
      const uint32_t consumed = Le32(rbuf_.Content().data());
      const uint32_t window = Le32(rbuf_.Content().data() + 4);
      rbuf_.Advance(8);
      std::lock_guard l(mu_);
      auto it = streams_.find(h.sid);
      if (it != streams_.end() && (st = it->second.lock())) {
        // Both values are absolute, so they replace the old ones instead of being added.
        st->peer_consumed_ = consumed;
        st->peer_window_ = window;
      }
      break;
    }
  }
  if (st) {
    st->read_wake_->Notify();
    st->write_wake_->Notify();
  }
  co_return Ok();
}

Task<Result<>> Session::HandleYamux(const yamux::Header& h) {
  if (h.type == yamux::kPing) {
    // Only a ping request is answered, with its value echoed in the length field. An incoming
    // answer needs no action.
    if (h.flags & yamux::kSyn) {
      std::array<std::byte, yamux::kHeaderSize> b;
      yamux::PutHeader(b, {yamux::kPing, yamux::kAck, 0, h.length});
      std::lock_guard l(mu_);
      QueueControl(b, true);
    }
    co_return Ok();
  }
  if (h.type == yamux::kGoAway) {
    std::lock_guard l(mu_);
    // Stops Open and CanTakeNewRequest only; streams already open carry on.
    go_away_ = true;
    co_return Ok();
  }
  std::optional<std::deque<pool::Buffer>> data;
  if (h.type == yamux::kData && h.length > 0) {
    auto d = co_await ReadPayload(h.length);
    if (!d) co_return Fail(d.error());
    data = std::move(*d);
  }
  // Declared outside the lock's scope: if the owner has let go meanwhile, this is the last
  // reference, and the destructor takes mu_ again.
  StreamPtr st;
  {
    std::lock_guard l(mu_);
    // The frame that opens a stream may also carry data or credit, so handling goes on below with
    // the new stream. If the stream was refused, the lookup fails and the payload, already
    // consumed, is dropped.
    if (h.flags & yamux::kSyn) {
      if (auto n = NewPeerStream(h.sid)) {
        std::array<std::byte, yamux::kHeaderSize> b;
        yamux::PutHeader(b, {yamux::kWindowUpdate, yamux::kAck, h.sid, 0});
        QueueControl(b);
      }
    }
    auto it = streams_.find(h.sid);
    if (it == streams_.end() || !(st = it->second.lock())) co_return Ok();
    if (data) {
      // recv_window_ is what the peer may still send; it shrinks here and grows again in
      // QueueWindow.
      if (h.length > st->recv_window_) co_return Fail(ErrWindowExceeded);
      st->recv_window_ -= h.length;
      Deliver(st, std::move(*data));
    }
    if (h.type == yamux::kWindowUpdate) st->send_window_ += h.length;
    if (h.flags & yamux::kFin) st->fin_received_ = true;
    if (h.flags & yamux::kRst) st->reset_ = true;
    MaybeForget(*st);
  }
  st->read_wake_->Notify();
  st->write_wake_->Notify();
  co_return Ok();
}

// --- stream operations ------------------------------------------------------------

Task<Result<size_t>> Session::StreamRead(Stream& st, net::MutableBytes buf) {
  if (buf.empty()) co_return size_t(0);
  for (;;) {
    bool budget = false;
    {
      std::lock_guard l(mu_);
      // Buffered data comes before any error, so what arrived ahead of a reset, a FIN or a session
      // failure can still be read.
      if (!st.recv_.empty()) {
        const size_t n = mux::DrainInto(st.recv_, buf);
        st.buffered_ -= n;
        switch (cfg_.framing) {
          case Framing::kMuxCool:
          case Framing::kSmuxV1:
            // ReadLoop is woken only by the read that crosses the limit. With a budget of 100 and
            // 120 held, reading 30 leaves 90 and wakes it; a further read of 10 does not.
            budget = session_buffered_ >= cfg_.session_buffer;
            session_buffered_ -= std::min(session_buffered_, n);
            budget = budget && session_buffered_ < cfg_.session_buffer;
            break;
          case Framing::kSmuxV2:
            st.num_read_ += uint32_t(n);
            st.unacked_read_ += uint32_t(n);
            // The first read announces our window: the peer starts from a
            // smaller default one, and half of ours may lie beyond it.
            if (!error_ && !st.closed_ && (st.unacked_read_ >= cfg_.stream_window / 2 || st.num_read_ == n))
              QueueWindow(st);
            break;
          case Framing::kYamux:
            st.unacked_read_ += uint32_t(n);
            // Waiting for half a window saves update frames. After the peer's FIN no more data is
            // due, so credit would be pointless.
            if (!error_ && !st.closed_ && !st.fin_received_ && st.unacked_read_ >= cfg_.stream_window / 2)
              QueueWindow(st);
            break;
        }
        if (budget) budget_wake_->Notify();
        co_return n;
      }
      if (st.reset_) co_return Fail(ErrStreamReset);
      if (st.closed_) co_return Fail(ErrClosed);
      if (st.fin_received_) co_return Fail(ErrEOF);
      if (error_) co_return Fail(Error(ErrSessionClosed).Wrap(error_->Message()));
    }
    // Checked after data and state, so even an expired deadline lets buffered bytes through.
    const auto deadline = FromRep(st.read_deadline_.load());
    if (deadline != net::kNoDeadline && deadline <= net::Clock::now()) co_return Fail(ErrTimeout);
    auto wake = st.read_wake_;
    co_await wake->Wait(deadline);
  }
}

// Cuts the data into frames as far as the windows and the queue allow, and returns once all of it
// is queued, not sent. An error part way gives no count, though earlier frames may already be on
// their way.
Task<Result<size_t>> Session::StreamWrite(Stream& st, net::ConstBytes buf) {
  const bool ya = cfg_.framing == Framing::kYamux;
  const size_t hs = ya ? yamux::kHeaderSize : smux::kHeaderSize;
  size_t off = 0;
  while (off < buf.size()) {
    size_t allowed = 0;
    {
      std::lock_guard l(mu_);
      if (st.reset_) co_return Fail(ErrStreamReset);
      if (st.closed_ || st.fin_sent_) co_return Fail(ErrClosed);
      if (error_) co_return Fail(Error(ErrSessionClosed).Wrap(error_->Message()));
      allowed = std::min(buf.size() - off, cfg_.max_frame);
      if (ya) {
        allowed = std::min<size_t>(allowed, st.send_window_);
      } else if (cfg_.framing == Framing::kSmuxV2) {
        // Unsigned subtraction stays right when the 32-bit counters wrap. With 5000 written, 2000
        // consumed and a window of 4096, 3000 are in flight and 1096 may go.
        const uint32_t inflight = st.num_written_ - st.peer_consumed_;
        allowed = std::min<size_t>(allowed, st.peer_window_ > inflight ? st.peer_window_ - inflight : 0);
      }
      // The limit is tested before a frame is added, so the queue can pass it by the frames then
      // being built. Registering under the lock that WriteLoop holds when it collects waiters
      // means no wake-up is missed.
      if (queued_ >= cfg_.send_queue) {
        allowed = 0;
        write_waiters_.push_back(std::static_pointer_cast<Stream>(st.shared_from_this()));
      }
      if (allowed) {
        // Credit is taken before the lock is released, so that two writers on one stream cannot
        // spend the same bytes.
        if (ya) st.send_window_ -= uint32_t(allowed);
        st.num_written_ += uint32_t(allowed);
      }
    }
    if (allowed && cfg_.framing == Framing::kMuxCool) {
      auto f = MuxCoolFrame(st, buf.subspan(off, allowed), nullptr);
      std::lock_guard l(mu_);
      if (error_) co_return Fail(Error(ErrSessionClosed).Wrap(error_->Message()));
      QueueFrame(std::move(f));
      off += allowed;
      continue;
    }
    if (allowed) {
      pool::Buffer f(hs + allowed);
      f.Reset();
      std::array<std::byte, yamux::kHeaderSize> h;
      if (ya) {
        yamux::PutHeader(h, {yamux::kData, 0, st.id_, uint32_t(allowed)});
      } else {
        smux::PutHeader(std::span<std::byte, smux::kHeaderSize>(h.data(), smux::kHeaderSize),
                        {uint8_t(cfg_.framing == Framing::kSmuxV2 ? 2 : 1), smux::kPsh, uint16_t(allowed), st.id_});
      }
      f.Write(std::span<const std::byte>(h.data(), hs));
      f.Write(buf.subspan(off, allowed));
      std::lock_guard l(mu_);
      // The frame was built without the lock, so the session may have failed since; a frame queued
      // now would never leave.
      if (error_) co_return Fail(Error(ErrSessionClosed).Wrap(error_->Message()));
      QueueFrame(std::move(f));
      off += allowed;
      continue;
    }
    // Reached only when nothing may be sent: no credit, or a full queue.
    const auto deadline = FromRep(st.write_deadline_.load());
    if (deadline != net::kNoDeadline && deadline <= net::Clock::now()) co_return Fail(ErrTimeout);
    auto wake = st.write_wake_;
    co_await wake->Wait(deadline);
  }
  co_return buf.size();
}

// Ends the sending side only, and reads continue. The FIN goes into the same queue as the data,
// behind all that was queued before it.
Result<> Session::StreamCloseWrite(Stream& st) {
  std::lock_guard l(mu_);
  if (st.closed_ || st.fin_sent_ || st.reset_) return Ok();
  st.fin_sent_ = true;
  if (!error_) QueueSignal(st.id_, smux::kFin, yamux::kFin);
  MaybeForget(st);
  return Ok();
}

Result<> Session::StreamClose(Stream& st) {
  {
    std::lock_guard l(mu_);
    if (st.closed_) return Ok();
    st.closed_ = true;
    if (!st.fin_sent_ && !st.reset_ && !error_) QueueSignal(st.id_, smux::kFin, yamux::kFin);
    // Set even when no FIN was queued, so that later writes and half-closes see the sending side
    // as finished.
    st.fin_sent_ = true;
    st.recv_from_.clear();
    if (cfg_.framing == Framing::kSmuxV1 || cfg_.framing == Framing::kMuxCool) {
      const bool over = session_buffered_ >= cfg_.session_buffer;
      // Unread bytes go back to the session's budget. Otherwise a stream dropped with data in it
      // would hold its share for good and could leave ReadLoop paused.
      session_buffered_ -= std::min(session_buffered_, st.buffered_);
      if (over && session_buffered_ < cfg_.session_buffer) budget_wake_->Notify();
    }
    st.recv_.clear();
    st.buffered_ = 0;
    // The entry goes without waiting for the peer's FIN; whatever the peer still sends for this id
    // is read and dropped.
    Forget(st.id_);
  }
  st.read_wake_->Notify();
  st.write_wake_->Notify();
  return Ok();
}

// --- Mux.Cool ------------------------------------------------------------------------

Task<Result<>> Session::ReadMuxCool() {
  auto f = co_await Fill(2);
  if (!f) co_return Fail(f.error());
  const size_t len = Be16(rbuf_.Content().data());
  rbuf_.Advance(2);
  // Checked before Fill, so a bad length never asks for more than kMaxMeta bytes.
  if (len < 4 || len > muxcool::kMaxMeta) co_return Fail(ErrInvalidFrame);
  f = co_await Fill(len);
  if (!f) co_return Fail(f.error());
  auto meta = muxcool::ParseMeta(rbuf_.Content().first(len));
  rbuf_.Advance(len);
  if (!meta) co_return Fail(meta.error());
  std::optional<std::deque<pool::Buffer>> data;
  if (meta->option & muxcool::kOptionData) {
    f = co_await Fill(2);
    if (!f) co_return Fail(f.error());
    const size_t n = Be16(rbuf_.Content().data());
    rbuf_.Advance(2);
    // Read whatever the status, even for a keep-alive or an unknown id, to stay in step with the
    // next frame.
    auto d = co_await ReadPayload(n);
    if (!d) co_return Fail(d.error());
    data = std::move(*d);
  }
  StreamPtr st;
  {
    std::lock_guard l(mu_);
    // Only a server takes new sub-sessions; on a client this creates nothing.
    if (meta->status == muxcool::kNew && !cfg_.client) {
      if (auto n = NewPeerStream(meta->id)) {
        // The stream is already in the backlog, but Accept needs mu_ to take it, so these fields
        // are set before anyone else sees them.
        n->udp_ = meta->udp;
        n->xudp_ = meta->xudp;
        n->target_ = meta->target;
      }
    }
    if (meta->status == muxcool::kKeepAlive) co_return Ok();
    auto it = streams_.find(meta->id);
    if (it == streams_.end() || !(st = it->second.lock())) co_return Ok();
    if (data) {
      // A UDP Keep names its datagram's address (XUDP); otherwise the
      // sub-session's target is the peer.
      const packet::Socksaddr* from = meta->status == muxcool::kKeep && meta->has_target ? &meta->target : nullptr;
      // Once the peer names an address in a Keep, WriteDatagram names the sender in its frames
      // too.
      if (from && st->udp_) st->xudp_ = true;
      Deliver(st, std::move(*data), from);
    }
    if (meta->status == muxcool::kEnd) {
      st->fin_received_ = true;
      if (meta->option & muxcool::kOptionError) st->reset_ = true;
      MaybeForget(*st);
    }
  }
  st->read_wake_->Notify();
  st->write_wake_->Notify();
  co_return Ok();
}

pool::Buffer Session::MuxCoolFrame(const Stream& st, net::ConstBytes data, const packet::Socksaddr* from) const {
  // Room for the worst case: metadata length 2, id to network 5, address up to 259, data length 2,
  // then the data.
  pool::Buffer f(2 + 5 + 260 + 2 + data.size());
  f.Reset();
  std::byte* p = f.Free().data();
  // Counts id, status and option. An IPv4 sender adds 1 + 7, giving 12: the data length then sits
  // at offset 14 and the data starts at 16. The caller keeps the data within 65535 bytes, as its
  // length has two.
  size_t meta = 4;
  PutBe16(p + 2, uint16_t(st.id_));
  p[4] = std::byte{muxcool::kKeep};
  p[5] = std::byte{muxcool::kOptionData};
  if (from) {
    p[6] = std::byte{muxcool::kNetworkUDP};
    meta += 1 + muxcool::PutAddrPort(p + 7, *from);
  }
  PutBe16(p, uint16_t(meta));
  PutBe16(p + 2 + meta, uint16_t(data.size()));
  f.Extend(2 + meta + 2);
  if (!data.empty()) f.Write(data);
  return f;
}

Task<Result<packet::SocksPacket>> Stream::ReadDatagram() {
  for (;;) {
    {
      std::lock_guard l(s_->mu_);
      if (!recv_.empty()) {
        packet::SocksPacket p;
        p.buffer = std::move(recv_.front());
        recv_.pop_front();
        p.from = std::move(recv_from_.front());
        recv_from_.pop_front();
        // Must equal the charge Deliver made, so it is taken from the same buffer and sender after
        // both are popped.
        const size_t n = DatagramCharge(p.buffer.Len(), p.from);
        buffered_ -= n;
        const bool over = s_->session_buffered_ >= s_->cfg_.session_buffer;
        s_->session_buffered_ -= std::min(s_->session_buffered_, n);
        if (over && s_->session_buffered_ < s_->cfg_.session_buffer) s_->budget_wake_->Notify();
        co_return p;
      }
      if (reset_) co_return Fail(ErrStreamReset);
      if (closed_) co_return Fail(ErrClosed);
      if (fin_received_) co_return Fail(ErrEOF);
      if (s_->error_) co_return Fail(Error(ErrSessionClosed).Wrap(s_->error_->Message()));
    }
    const auto deadline = FromRep(read_deadline_.load());
    if (deadline != net::kNoDeadline && deadline <= net::Clock::now()) co_return Fail(ErrTimeout);
    auto wake = read_wake_;
    co_await wake->Wait(deadline);
  }
}

Task<Result<>> Stream::WriteDatagram(net::ConstBytes data, const packet::Socksaddr& from) {
  // A datagram must fit one frame with a 16-bit length; splitting it would make several datagrams
  // of it.
  if (data.size() > 65535) co_return Fail(ErrFrameTooLarge);
  bool xudp;
  {
    std::lock_guard l(s_->mu_);
    xudp = xudp_;
  }
  // Built once, ahead of the loop. It is moved away only in the branch that returns, so it is
  // still whole after each wait.
  auto f = s_->MuxCoolFrame(*this, data, xudp ? &from : nullptr);
  for (;;) {
    {
      std::lock_guard l(s_->mu_);
      if (reset_) co_return Fail(ErrStreamReset);
      if (closed_ || fin_sent_) co_return Fail(ErrClosed);
      if (s_->error_) co_return Fail(Error(ErrSessionClosed).Wrap(s_->error_->Message()));
      if (s_->queued_ < s_->cfg_.send_queue) {
        s_->QueueFrame(std::move(f));
        co_return Ok();
      }
      // Registered before the lock is released, so WriteLoop cannot drain the queue unnoticed
      // between the test and the wait.
      s_->write_waiters_.push_back(std::static_pointer_cast<Stream>(shared_from_this()));
    }
    const auto deadline = FromRep(write_deadline_.load());
    if (deadline != net::kNoDeadline && deadline <= net::Clock::now()) co_return Fail(ErrTimeout);
    auto wake = write_wake_;
    co_await wake->Wait(deadline);
  }
}

}  // namespace nimbra::mux
