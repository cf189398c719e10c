/*
 * Carries many byte-stream sessions over one underlay, either an encrypted TCP stream or a UDP
 * flow with its own acks, retransmission and congestion window. Session::Write cuts data into
 * segments and queues them; WriteLoop adds metadata, seals and sends. ReadTcp, ReadUdp or
 * DeliverDatagram open what arrives, and Dispatch and Deliver pass it to the session's recv_,
 * which Read drains. The underlay's mu_ guards queues and session state, and helpers such as
 * Queue, OnAck and EndSession expect it held. Nothing moves until Start spawns the loops. Sessions
 * and underlay hold each other until EndSession or Close drops the map entry.
 */
#include "transport/mieru/session.h"

#include <sys/socket.h>

#include <algorithm>
#include <cmath>

#include "common/task/spawn.h"

namespace nimbra::mieru {

using namespace std::chrono_literals;

namespace {

// UDP data segments leave room for up to this much padding.
constexpr size_t kUdpPad = 16;
// Retransmission timers are checked once per tick, so a segment goes out again up to about 100 ms
// after its timeout ran out.
constexpr auto kUdpTick = 100ms;
// On TCP the tick looks just at unanswered closes and idle clients, so a coarse period is enough;
// a close given 10 s may last about 15 s before a tick notices.
constexpr auto kTcpTick = 5s;
constexpr auto kHeartbeat = 5s;
constexpr auto kServerIdle = 60s;
constexpr auto kClientIdle = 150s;
constexpr auto kCloseWait = 10s;
constexpr auto kMaxRto = 10s;

// Draws one random byte modulo n, so results stay within 0 to 255 however large n is. For an n
// that does not divide 256 the low values come up slightly more often, which padding lengths and
// cuts tolerate.
uint8_t RandomBelow(size_t n) {
  if (n <= 1) return 0;
  std::byte b;
  aead::RandomBytes(MutBytes(&b, 1));
  return uint8_t(size_t(b) % n);
}

// Deadlines are kept as raw tick counts in atomics, so the setters can store them without taking
// the underlay's mutex; this turns one back into a time point.
net::TimePoint FromRep(const std::atomic<net::TimePoint::rep>& a) {
  return net::TimePoint(net::TimePoint::duration(a.load()));
}

}  // namespace

// Walks down through wrapping packet connections to the first one with a real descriptor, sets
// both buffers there and stops. Failures are ignored because the default sizes still work, only
// with more loss.
void WidenSocketBuffers(net::PacketConn& pc) {
  for (net::PacketConn* p = &pc; p; p = p->Upstream()) {
    const int fd = p->NativeHandle();
    if (fd < 0) continue;
    // A window of datagrams in flight outgrows the default buffers; the
    // kernel caps what it grants at its own maximum.
    const int size = 4 << 20;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return;
  }
}

int64_t SystemUnixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Result<SessionKeyPtr> NewSessionKey(std::string user, const Key& key) {
  NIMBRA_TRY(auto a, aead::NewXChaCha20Poly1305(key));
  auto k = std::make_shared<SessionKey>();
  k->user = std::move(user);
  k->key = key;
  k->aead = std::move(a);
  return k;
}

// --- session ------------------------------------------------------------------

Session::Session(UnderlayPtr u, uint32_t id, SessionKeyPtr key) : u_(std::move(u)), id_(id), key_(std::move(key)) {}
Session::~Session() = default;

Executor Session::GetExecutor() const { return u_->GetExecutor(); }
net::Addr Session::LocalAddr() const { return u_->LocalAddr(); }
net::Addr Session::RemoteAddr() const { return u_->RemoteAddr(); }

// The store comes before the wake: a Read already waiting uses the old deadline, and must loop
// round to pick up the new one.
Result<> Session::SetReadDeadline(net::TimePoint t) {
  read_deadline_ = t.time_since_epoch().count();
  read_wake_->Notify();
  return Ok();
}
Result<> Session::SetWriteDeadline(net::TimePoint t) {
  write_deadline_ = t.time_since_epoch().count();
  write_wake_->Notify();
  return Ok();
}

// Buffered data is handed out before any close, end or error is reported, so bytes that arrived
// ahead of a close are still readable. With nothing buffered it waits for a wake or the deadline
// and then checks everything again.
Task<Result<size_t>> Session::Read(net::MutableBytes buf) {
  for (;;) {
    {
      std::lock_guard l(u_->mu_);
      if (!recv_.empty()) {
        const size_t before = recv_.size();
        const size_t n = mux::DrainInto(recv_, buf);
        buffered_ -= n;
        if (!u_->udp_) {
          // ReadTcp stops reading while unread_ is above kMaxUnread, and this total covers all
          // sessions of the underlay. Only the read that crosses the bound downwards wakes it;
          // reads on either side of the bound need no wake.
          const bool paused = u_->unread_ > kMaxUnread;
          u_->unread_ -= n;
          if (paused && u_->unread_ <= kMaxUnread) u_->reader_wake_->Notify();
        } else if (before >= kUdpRecvBuffer / 2 && recv_.size() < kUdpRecvBuffer / 2 && state_ == State::kOpen) {
          // The window had closed far: tell the peer it opened again.
          u_->QueueAck(std::static_pointer_cast<Session>(shared_from_this()));
        }
        co_return n;
      }
      if (local_closed_) co_return Fail(ErrClosed);
      if (eof_) co_return Fail(ErrEOF);
      if (err_) co_return Fail(*err_);
    }
    const auto dl = FromRep(read_deadline_);
    if (dl != net::kNoDeadline && dl <= net::Clock::now()) co_return Fail(ErrTimeout);
    co_await read_wake_->Wait(dl);
  }
}

// Returns once all of buf is queued, not once it is sent or acknowledged. When the queue (TCP) or
// the window (UDP) is full it waits for write_wake_ and resumes at done, so an error part way
// through hides how much was already queued.
Task<Result<size_t>> Session::Write(net::ConstBytes buf) {
  auto& u = *u_;
  // On UDP a full segment plus overhead and padding must fit the MTU: with 1400 this gives 1400 -
  // 88 - 16 = 1296 bytes.
  const size_t max = u.udp_ ? u.o_.mtu - kUdpOverhead - kUdpPad : kMaxSegmentPayload;
  size_t done = 0;
  auto self = std::static_pointer_cast<Session>(shared_from_this());
  for (;;) {
    {
      std::lock_guard l(u.mu_);
      if (local_closed_) co_return Fail(ErrClosed);
      if (err_) co_return Fail(*err_);
      if (eof_) co_return Fail(ErrSessionClosed);
      if (u.err_) co_return Fail(*u.err_);
      if (state_ == State::kNew) {
        // The first write opens the session; a short one rides along.
        state_ = u.o_.server ? State::kOpen : State::kOpening;
        Underlay::Out o;
        o.type = uint8_t(Proto::kOpenSessionRequest);
        o.sid = id_;
        o.seq = send_seq_++;
        o.s = self;
        // A payload above 1024 bytes would break the bound on session segments, so the open then
        // goes out empty and the loop sends the data as data segments. An empty first write just
        // opens the session.
        if (buf.size() <= kMaxSessionPayload) {
          o.payload.assign(buf.begin(), buf.end());
          done = buf.size();
        }
        // The payload is copied into unacked_ before o is moved into the queue, since a later
        // resend needs its own bytes. TCP keeps no such copy because the stream itself is
        // reliable.
        if (u.udp_) unacked_[o.seq] = Pending{o.type, 0, 0, o.payload, net::Clock::now(), 1};
        u.Queue(std::move(o));
        if (done == buf.size()) co_return buf.size();
        continue;
      }
      for (;;) {
        if (done == buf.size()) co_return buf.size();
        // UDP holds data back until the open is answered, then lets out as many segments as the
        // smallest of the fixed, congestion and peer windows allows. TCP data may follow the open
        // at once, and is limited by the bytes queued across the whole underlay.
        if (u.udp_ ? (state_ != State::kOpen ||
                      unacked_.size() >= std::min({kUdpWindow, size_t(cwnd_), size_t(peer_window_)}))
                   : u.out_bytes_ >= kMaxQueued)
          break;
        const size_t n = std::min(max, buf.size() - done);
        Underlay::Out o;
        o.type = u.DataType();
        o.sid = id_;
        o.seq = send_seq_++;
        // Counts the segments of this write still to follow, capped at 255. Writing 100000 bytes
        // over TCP makes four segments of at most 32768 bytes, numbered 3, 2, 1 and 0.
        o.fragment = uint8_t(std::min<size_t>(255, (buf.size() - done + max - 1) / max - 1));
        o.payload.assign(buf.begin() + done, buf.begin() + done + n);
        o.s = self;
        if (u.udp_) unacked_[o.seq] = Pending{o.type, 0, o.fragment, o.payload, net::Clock::now(), 1};
        u.Queue(std::move(o));
        done += n;
      }
    }
    const auto dl = FromRep(write_deadline_);
    if (dl != net::kNoDeadline && dl <= net::Clock::now()) co_return Fail(ErrTimeout);
    co_await write_wake_->Wait(dl);
  }
}

// An open or opening session sends a close request and stays in the map as kClosing until the peer
// answers or Tick gives up on it. If the peer already ended it, or it was never opened on the
// wire, it is dropped at once. A second call does nothing.
Result<> Session::Close() {
  auto self = std::static_pointer_cast<Session>(shared_from_this());
  std::lock_guard l(u_->mu_);
  if (local_closed_) return Ok();
  local_closed_ = true;
  if (state_ == State::kOpen || state_ == State::kOpening) {
    if (!eof_ && !err_) {
      Underlay::Out o;
      o.type = uint8_t(Proto::kCloseSessionRequest);
      o.sid = id_;
      o.seq = send_seq_++;
      o.s = self;
      if (u_->udp_) unacked_[o.seq] = Pending{o.type, 0, 0, {}, net::Clock::now(), 1};
      u_->Queue(std::move(o));
      state_ = State::kClosing;
      last_send_ = net::Clock::now();
    } else {
      u_->EndSession(self, std::nullopt);
    }
  } else if (state_ == State::kNew) {
    u_->EndSession(self, std::nullopt);
  }
  read_wake_->Notify();
  write_wake_->Notify();
  return Ok();
}

// --- underlay ------------------------------------------------------------------

Underlay::Underlay(Executor ex, Options o, bool udp) : ex_(std::move(ex)), o_(std::move(o)), udp_(udp) {
  if (!o_.now) o_.now = SystemUnixTime;
}
Underlay::~Underlay() = default;

// recv and first serve a caller that has already read the start of the stream: the receive cipher
// continues from its nonce, and first is the metadata already opened, whose body is still to come.
// Without recv, ReadTcp takes the starting nonce from the stream.
Result<UnderlayPtr> Underlay::NewTcp(net::ConnPtr c, Options o, std::optional<StreamCipher> recv,
                                     std::optional<Metadata> first) {
  UnderlayPtr u(new Underlay(c->GetExecutor(), std::move(o), false));
  u->conn_ = std::move(c);
  StreamCipher tx;
  NIMBRA_TRY(tx.aead, aead::NewXChaCha20Poly1305(u->o_.key));
  u->tx_ = std::move(tx);
  if (recv) {
    u->rx_ = std::move(*recv);
  } else {
    StreamCipher rx;
    NIMBRA_TRY(rx.aead, aead::NewXChaCha20Poly1305(u->o_.key));
    u->rx_ = std::move(rx);
  }
  u->first_ = first;
  return u;
}

Result<UnderlayPtr> Underlay::NewUdpClient(net::PacketConnPtr pc, net::AddrPort server, Options o) {
  UnderlayPtr u(new Underlay(pc->GetExecutor(), std::move(o), true));
  WidenSocketBuffers(*pc);
  u->pc_ = std::move(pc);
  u->peer_ = server;
  NIMBRA_TRY(u->client_key_, NewSessionKey(u->o_.user, u->o_.key));
  return u;
}

// This underlay has no socket of its own: datagrams come in through DeliverDatagram and leave
// through send. It has no client_key_ either, so each outgoing segment takes its key from its
// session or from the Out itself.
UnderlayPtr Underlay::NewUdpPeer(Executor ex, net::AddrPort peer, DatagramSender send, Options o) {
  UnderlayPtr u(new Underlay(std::move(ex), std::move(o), true));
  u->peer_ = peer;
  u->send_ = std::move(send);
  return u;
}

void Underlay::Start() {
  // Each loop receives a shared pointer to the underlay, which keeps it alive until that coroutine
  // returns; Close makes them return.
  auto self = shared_from_this();
  task::Spawn(ex_, WriteLoop(self), "mieru-write");
  if (conn_) task::Spawn(ex_, ReadTcp(self), "mieru-read");
  else if (pc_) task::Spawn(ex_, ReadUdp(self), "mieru-read");
  if (udp_ || !o_.server) task::Spawn(ex_, Tick(self), "mieru-tick");
}

net::Addr Underlay::LocalAddr() const {
  if (conn_) return conn_->LocalAddr();
  if (pc_) return pc_->LocalAddr();
  return {};
}
net::Addr Underlay::RemoteAddr() const {
  if (conn_) return conn_->RemoteAddr();
  return net::Addr::Udp(peer_);
}

size_t Underlay::NumSessions() const {
  std::lock_guard l(mu_);
  return sessions_.size();
}

// Registers the session locally and sends nothing; the peer learns of it from the first Write. The
// caller gets an error if the underlay has already failed.
Result<SessionPtr> Underlay::OpenSession() {
  std::lock_guard l(mu_);
  if (err_) return Fail(*err_);
  // Zero is refused as an id by the accepting side, and an id in use would replace a live session,
  // so ids are drawn until neither holds.
  uint32_t id = 0;
  while (id == 0 || sessions_.count(id)) aead::RandomBytes(MutBytes(reinterpret_cast<std::byte*>(&id), sizeof id));
  auto s = std::make_shared<Session>(shared_from_this(), id, client_key_);
  s->user_ = o_.user;
  s->next_heartbeat_ = net::Clock::now() + kHeartbeat;
  sessions_[id] = s;
  last_active_ = net::Clock::now();
  return s;
}

// Only the first call acts, so its reason is the one sessions report, unless they already hold an
// error. It takes mu_ itself and must not be called with it held.
void Underlay::Close(const Error& why) {
  if (closed_.exchange(true)) return;
  std::deque<Out> dropped;  // let go of outside the lock
  {
    std::lock_guard l(mu_);
    err_ = why;
    for (auto& [id, s] : sessions_) {
      if (!s->err_) s->err_ = why;
      s->state_ = Session::State::kClosed;
      s->read_wake_->Notify();
      s->write_wake_->Notify();
    }
    sessions_.clear();
    // Queued segments hold their sessions, and sessions this underlay.
    dropped.swap(out_);
    out_bytes_ = 0;
  }
  // Closing the connection makes a pending read or write fail, and the wakes below release loops
  // that wait on an event instead; both are needed for all loops to end.
  if (conn_) (void)conn_->Close();
  if (pc_) (void)pc_->Close();
  writer_wake_->Notify();
  reader_wake_->Notify();
  tick_wake_->Notify();
}

uint8_t Underlay::DataType() const {
  return uint8_t(o_.server ? Proto::kDataServerToClient : Proto::kDataClientToServer);
}
uint8_t Underlay::AckType() const { return uint8_t(o_.server ? Proto::kAckServerToClient : Proto::kAckClientToServer); }

// Requires mu_. The sealed metadata is counted along with the payload, so empty segments also use
// up the kMaxQueued bound. The nonce and padding are left out of the count.
void Underlay::Queue(Out o) {
  out_bytes_ += o.payload.size() + kSealedMetaSize;
  if (o.s) o.s->last_send_ = net::Clock::now();
  out_.push_back(std::move(o));
  writer_wake_->Notify();
}

void Underlay::QueueAck(const SessionPtr& s) {
  // The writer takes the acknowledgement fields when it seals, so one
  // queued ack answers every segment that came in before it goes out.
  if (s->ack_queued_) return;
  s->ack_queued_ = true;
  Out o;
  o.type = AckType();
  o.sid = s->id_;
  o.s = s;
  Queue(std::move(o));
  s->ack_due_ = false;
}

void Underlay::WakeAll() {
  for (auto& [id, s] : sessions_) s->write_wake_->Notify();
}

// Runs under mu_ as the segment leaves the queue, so timestamp, acknowledgement and window are
// current even for a retransmitted segment.
Metadata Underlay::MetaFor(const Out& o) {
  Metadata m;
  m.type = o.type;
  m.timestamp = uint32_t(o_.now() / 60);
  m.session_id = o.sid;
  m.seq = o.seq;
  m.status = o.status;
  // On UDP this is what the MTU leaves after the payload: 1296 bytes leave 1400 - 1384 = 16 for
  // padding. The inner min keeps the subtraction from wrapping when the payload alone fills the
  // MTU.
  const size_t room = udp_ ? o_.mtu - std::min(o_.mtu, kUdpOverhead + o.payload.size()) : 255;
  if (IsSessionType(o.type)) {
    m.suffix_len = RandomBelow(std::min<size_t>(room, 32) + 1);
    return m;
  }
  m.fragment = o.fragment;
  if (o.s) {
    m.unack = o.s->recv_next_;
    // The window counts segments, not bytes: those waiting for a gap to fill and those the reader
    // has not taken. TCP advertises a constant, as its flow control is the paused reader.
    const size_t used = o.s->reorder_.size() + o.s->recv_.size();
    m.window = uint16_t(udp_ ? (used < kUdpRecvBuffer ? kUdpRecvBuffer - used : 0) : kUdpRecvBuffer);
    if (IsAckType(o.type)) {
      // An ack uses up no sequence number; it repeats the last one sent, or 0 if none was.
      m.seq = o.s->send_seq_ ? o.s->send_seq_ - 1 : 0;
      // Cleared in the same locked step that read recv_next_, so a segment arriving after this
      // queues a fresh ack instead of relying on one that does not cover it.
      o.s->ack_queued_ = false;
    }
  } else {
    m.unack = o.unack;
  }
  const size_t pad = std::min<size_t>(room, udp_ ? kUdpPad : 64);
  // Prefix and suffix share one allowance. With pad 16 the prefix is 0 to 8, and after a prefix of
  // 5 the suffix is 0 to 11, so the sum stays within 16.
  m.prefix_len = RandomBelow(pad / 2 + 1);
  m.suffix_len = RandomBelow(pad - m.prefix_len + 1);
  return m;
}

// The single sender of the underlay. It takes the whole queue under the lock and seals and writes
// outside it, so sessions can queue more meanwhile. On TCP this one order of sealing also keeps
// the nonce counter in step with the receiver.
Task<void> Underlay::WriteLoop([[maybe_unused]] std::shared_ptr<Underlay> self) {
  std::vector<std::byte> wire;
  for (;;) {
    std::vector<std::pair<Metadata, Out>> batch;
    {
      std::lock_guard l(mu_);
      if (err_) break;
      while (!out_.empty()) {
        auto m = MetaFor(out_.front());
        batch.emplace_back(m, std::move(out_.front()));
        out_.pop_front();
      }
      if (!batch.empty()) {
        // The queue was emptied completely, so the count restarts at zero; writers held back by
        // kMaxQueued are then woken to fill it again.
        out_bytes_ = 0;
        WakeAll();
      }
    }
    if (batch.empty()) {
      co_await writer_wake_->Wait();
      continue;
    }
    if (conn_) {
      wire.clear();
      for (auto& [m, o] : batch) {
        auto r = SealTcpSegment(*tx_, o_.user, m, o.payload, wire, o_.shape.get());
        // A sealing failure ends the whole TCP underlay, because the cipher state runs on from
        // segment to segment. On UDP each datagram stands alone, and a failed one is skipped.
        if (!r) {
          Close(r.error());
          co_return;
        }
      }
      traffic_ += wire.size();
      Result<size_t> w = size_t{0};
      if (o_.shape && o_.shape->tcp_fragment) {
        w = co_await WriteFragmented(wire);
      } else {
        w = co_await conn_->Write(wire);
      }
      if (!w) {
        Close(w.error());
        co_return;
      }
      continue;
    }
    for (auto& [m, o] : batch) {
      // The session's own key comes first. Refusals have no session and use the key that opened
      // the segment they answer, and the client's key is the last resort.
      const SessionKeyPtr& key = o.s && o.s->key_ ? o.s->key_ : (o.key ? o.key : client_key_);
      if (!key) continue;
      auto d = SealUdpSegment(*key->aead, key->user, m, o.payload, o_.mtu, o_.shape.get());
      if (!d) continue;
      traffic_ += d->size();
      if (pc_) {
        auto w = co_await pc_->WriteTo(*d, peer_);
        // A failed send is treated like a lost datagram, which retransmission covers for tracked
        // segments; the loop stops here only after Close.
        if (!w && closed_) co_return;
      } else if (send_) {
        (void)co_await send_(std::move(*d));
      }
    }
  }
}

Task<Result<size_t>> Underlay::WriteFragmented(Bytes wire) {
  // A few pieces at random cuts, a random pause of up to the pattern's
  // limit between them: the receiver reassembles the stream as usual.
  const size_t pieces = std::min<size_t>(wire.size(), 2 + RandomBelow(3));
  asio::steady_timer pause(ex_);
  size_t done = 0;
  for (size_t k = pieces; k > 0 && done < wire.size(); --k) {
    const size_t left = wire.size() - done;
    size_t n = left;
    if (k > 1) {
      // Keeps at least one byte for each piece still to come: with 10 bytes left and 3 pieces to
      // go, room is 8 and this piece takes 1 to 8. The last piece takes whatever remains.
      const size_t room = left > k - 1 ? left - (k - 1) : 1;
      n = std::min(left, 1 + (size_t(RandomBelow(256)) << 8 | RandomBelow(256)) % room);
    }
    auto w = co_await conn_->Write(wire.subspan(done, n));
    if (!w) co_return w;
    done += n;
    if (done < wire.size() && o_.shape->fragment_sleep_ms) {
      pause.expires_after(std::chrono::milliseconds(RandomBelow(256) % (o_.shape->fragment_sleep_ms + 1)));
      auto [ec] = co_await pause.async_wait(use_nothrow);
      (void)ec;
      // The underlay may have been closed during the pause, so this is checked before touching the
      // connection again.
      if (closed_) co_return Fail(ErrUnderlayClosed);
    }
  }
  co_return done;
}

Task<void> Underlay::ReadTcp([[maybe_unused]] std::shared_ptr<Underlay> self) {
  pool::Buffer in(pool::kMaxSize);
  in.Reset();
  std::optional<Error> failed;
  // The starting nonce is sent in the clear, once per direction; later nonces are counted up from
  // it on both sides.
  if (!rx_->started) {
    auto r = co_await mux::FillAtLeast(*conn_, in, kNonceSize);
    if (!r) {
      Close(r.error());
      co_return;
    }
    std::memcpy(rx_->nonce.data(), in.Content().data(), kNonceSize);
    in.Advance(kNonceSize);
    rx_->started = true;
  }
  for (;;) {
    Metadata m;
    if (first_) {
      // This metadata was opened before the underlay existed, so the loop goes straight to its
      // body and reads the rest as usual.
      m = *first_;
      first_.reset();
    } else {
      auto r = co_await mux::FillAtLeast(*conn_, in, kSealedMetaSize);
      if (!r) {
        failed = r.error();
        break;
      }
      auto meta = OpenTcpMeta(*rx_, in.Content().first<kSealedMetaSize>(), o_.server);
      if (!meta) {
        failed = meta.error();
        break;
      }
      m = *meta;
      in.Advance(kSealedMetaSize);
    }
    if (!TimestampValid(m.timestamp, o_.now() / 60)) {
      failed = Error(ErrMetaTime);
      break;
    }
    const size_t body = TcpBodyLen(m);
    auto r = co_await mux::FillAtLeast(*conn_, in, body);
    if (!r) {
      failed = r.error();
      break;
    }
    auto payload = OpenTcpBody(*rx_, m, in.Content().first(body));
    if (!payload) {
      failed = payload.error();
      break;
    }
    in.Advance(body);
    traffic_ += kSealedMetaSize + body;
    Dispatch(m, std::move(*payload), nullptr);
    // Backpressure: while the sessions hold more than kMaxUnread bytes nothing more is read, and
    // TCP itself slows the peer down. One slow reader therefore holds up all sessions on this
    // connection.
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (err_) co_return;
        if (unread_ <= kMaxUnread) break;
      }
      co_await reader_wake_->Wait();
    }
  }
  if (failed && o_.server && failed->Is(aead::ErrOpen)) {
    // A stream that stops decrypting is read on for a while, as one that
    // never did: where it went wrong shows nowhere.
    {
      // Sessions learn of the failure now, since Close comes only after the drain, which can last
      // up to a minute.
      std::lock_guard l(mu_);
      for (auto& [id, s] : sessions_) {
        s->err_ = *failed;
        s->read_wake_->Notify();
        s->write_wake_->Notify();
      }
    }
    co_await DrainConn(*conn_);
  }
  Close(failed ? *failed : Error(ErrUnderlayClosed));
}

// The client's receive loop. A datagram from another address, or one that fails to open or carries
// a stale timestamp, is dropped and the loop goes on; only a socket error ends the underlay.
Task<void> Underlay::ReadUdp([[maybe_unused]] std::shared_ptr<Underlay> self) {
  pool::Buffer b(kMaxDatagram + 1);
  for (;;) {
    auto r = co_await pc_->ReadFrom(b.Storage().first(kMaxDatagram));
    if (!r) {
      if (closed_) co_return;
      Close(r.error());
      co_return;
    }
    // A dual-stack socket names IPv4 senders in their mapped form.
    if (r->from.Unmapped() != peer_.Unmapped() || r->cut) continue;
    const Bytes d(b.Data(), r->n);
    auto m = OpenUdpMeta(*client_key_->aead, d, false);
    if (!m || !TimestampValid(m->timestamp, o_.now() / 60)) continue;
    auto payload = OpenUdpBody(*client_key_->aead, *m, d);
    if (!payload) continue;
    traffic_ += r->n;
    Dispatch(*m, std::move(*payload), client_key_);
  }
}

// The caller has already opened the metadata with key. False means this underlay is finished, or
// the segment names an unknown session and is neither an open, data nor an ack. True means it was
// dealt with here, even if it was dropped.
bool Underlay::DeliverDatagram(const SessionKeyPtr& key, const Metadata& m, Bytes d) {
  if (!TimestampValid(m.timestamp, o_.now() / 60)) return true;
  {
    std::lock_guard l(mu_);
    if (err_) return false;
    if (!sessions_.count(m.session_id) && m.type != uint8_t(Proto::kOpenSessionRequest) && !IsDataType(m.type) &&
        !IsAckType(m.type))
      return false;
  }
  auto payload = OpenUdpBody(*key->aead, m, d);
  if (!payload) return true;
  traffic_ += d.size();
  Dispatch(m, std::move(*payload), key);
  return true;
}

// Lists each key once though several sessions may share it; keys are compared by pointer.
std::vector<SessionKeyPtr> Underlay::Keys() const {
  std::lock_guard l(mu_);
  std::vector<SessionKeyPtr> out;
  for (auto& [id, s] : sessions_)
    if (s->key_ && std::find(out.begin(), out.end(), s->key_) == out.end()) out.push_back(s->key_);
  return out;
}

bool Underlay::Idle(net::Clock::duration idle) const {
  std::lock_guard l(mu_);
  return err_ || (sessions_.empty() && net::Clock::now() - last_active_ > idle);
}

// Requires mu_. It erases from sessions_, so it must not be called while iterating over that map.
// Data already in recv_ stays readable.
void Underlay::EndSession(const SessionPtr& s, std::optional<Error> err) {
  if (err && !s->err_) s->err_ = err;
  s->eof_ = true;
  s->state_ = Session::State::kClosed;
  s->unacked_.clear();
  s->reorder_.clear();
  auto it = sessions_.find(s->id_);
  // The id may by now belong to a newer session, which must stay in the map.
  if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  s->read_wake_->Notify();
  s->write_wake_->Notify();
}

// The acknowledgement is cumulative: everything numbered below unack has arrived. Each segment
// freed this way widens the congestion window, and the round-trip estimate follows those sent
// once.
void Underlay::OnAck(const SessionPtr& s, uint32_t unack, uint16_t window) {
  s->peer_window_ = window;
  bool freed = false;
  const auto now = net::Clock::now();
  while (!s->unacked_.empty() && s->unacked_.begin()->first < unack) {
    auto& p = s->unacked_.begin()->second;
    // A segment sent more than once gives no usable sample, since the ack could answer either
    // copy. The estimate keeps 7/8 of the old value: 100 ms and a sample of 180 ms give 110 ms,
    // and a timeout of 220 ms.
    if (p.tx == 1) {
      const auto rtt = now - p.sent;
      s->srtt_ = s->srtt_.count() ? (s->srtt_ * 7 + rtt) / 8 : rtt;
      s->rto_ = std::clamp<net::Clock::duration>(s->srtt_ * 2, 200ms, kMaxRto);
    }
    s->unacked_.erase(s->unacked_.begin());
    freed = true;
    // Below ssthresh_ the window grows by one per acknowledged segment, doubling about every round
    // trip; above it, by roughly one segment per round trip.
    s->cwnd_ = std::min<double>(kUdpWindow, s->cwnd_ + (s->cwnd_ < s->ssthresh_ ? 1.0 : 1.0 / s->cwnd_));
  }
  if (freed) {
    s->dup_acks_ = 0;
    s->write_wake_->Notify();
  } else if (!s->unacked_.empty() && s->unacked_.begin()->first == unack && ++s->dup_acks_ >= 3) {
    // Three acks stuck on the same segment: it was lost; send it again now.
    auto& p = s->unacked_.begin()->second;
    // Only a first loss is repaired this way; a segment already sent again is left to its timer in
    // Tick.
    if (p.tx == 1) {
      OnLoss(*s);
      Resend(s, s->unacked_.begin()->first, p);
    }
    s->dup_acks_ = 0;
  }
}

// Halves the window but leaves at least 16 segments: 100 becomes 50, and 20 becomes 16.
void Underlay::OnLoss(Session& s) {
  s.ssthresh_ = std::max(16.0, s.cwnd_ / 2);
  s.cwnd_ = s.ssthresh_;
}

void Underlay::Resend(const SessionPtr& s, uint32_t seq, Session::Pending& p) {
  ++p.tx;
  p.sent = net::Clock::now();
  Out o;
  o.type = p.type;
  o.sid = s->id_;
  o.seq = seq;
  o.status = p.status;
  o.fragment = p.fragment;
  o.payload = p.payload;
  o.s = s;
  Queue(std::move(o));
}

// Takes one segment in its proper order. A close request is answered and ends the session; other
// payloads go to the reader, while empty ones and those for a locally closed session are dropped.
void Underlay::Deliver(const SessionPtr& s, uint8_t type, uint8_t status, pool::Buffer payload) {
  if (type == uint8_t(Proto::kCloseSessionRequest)) {
    if (status == 1 && !s->err_) s->err_ = Error(ErrQuota);
    {
      Out o;
      o.type = uint8_t(Proto::kCloseSessionResponse);
      o.sid = s->id_;
      o.seq = s->send_seq_++;
      o.s = s;
      Queue(std::move(o));
    }
    EndSession(s, std::nullopt);
    return;
  }
  if (s->local_closed_ || payload.Len() == 0) return;
  s->buffered_ += payload.Len();
  if (!udp_) unread_ += payload.Len();
  s->recv_.push_back(std::move(payload));
  s->read_wake_->Notify();
}

void Underlay::FlushReorder(const SessionPtr& s) {
  while (s->state_ != Session::State::kClosed && !s->reorder_.empty() &&
         s->reorder_.begin()->first == s->recv_next_ && s->recv_.size() < kUdpRecvBuffer) {
    // The segment is moved out and erased first, because Deliver may end the session and clear
    // reorder_; the loop condition then sees kClosed and stops.
    auto seg = std::move(s->reorder_.begin()->second);
    s->reorder_.erase(s->reorder_.begin());
    ++s->recv_next_;
    Deliver(s, seg.meta.type, seg.meta.status, std::move(seg.payload));
  }
}

// Handles one opened segment under mu_ and moves its session between states. TCP segments arrive
// in order and go straight to Deliver, while UDP data and close requests pass the sequence check
// first.
void Underlay::Dispatch(const Metadata& m, pool::Buffer payload, const SessionKeyPtr& key) {
  SessionPtr accepted;
  {
    std::lock_guard l(mu_);
    if (err_) return;
    last_active_ = net::Clock::now();
    auto it = sessions_.find(m.session_id);
    SessionPtr s = it != sessions_.end() ? it->second : nullptr;
    if (s) s->last_recv_ = last_active_;
    switch (Proto(m.type)) {
      case Proto::kOpenSessionRequest: {
        if (!o_.server || m.session_id == 0) break;
        if (s) {
          if (udp_) QueueAck(s);  // our answer was lost: it is retransmitted, this says we have it
          break;
        }
        if (sessions_.size() >= kMaxSessions) {
          // Past the bound a session is refused, not kept.
          Out o;
          o.type = uint8_t(Proto::kCloseSessionRequest);
          o.sid = m.session_id;
          o.key = key;
          Queue(std::move(o));
          break;
        }
        s = std::make_shared<Session>(shared_from_this(), m.session_id, key);
        s->user_ = o_.user;
        s->state_ = Session::State::kOpen;
        s->recv_next_ = m.seq + 1;
        s->last_recv_ = last_active_;
        s->next_heartbeat_ = last_active_ + kHeartbeat;
        sessions_[m.session_id] = s;
        Deliver(s, m.type, 0, std::move(payload));
        Out o;
        o.type = uint8_t(Proto::kOpenSessionResponse);
        o.sid = s->id_;
        o.seq = s->send_seq_++;
        o.s = s;
        if (udp_) s->unacked_[o.seq] = Session::Pending{o.type, 0, 0, {}, net::Clock::now(), 1};
        Queue(std::move(o));
        if (udp_) QueueAck(s);
        accepted = s;
        break;
      }
      case Proto::kOpenSessionResponse: {
        if (o_.server || !s || s->state_ != Session::State::kOpening) break;
        if (m.status != 0) {
          EndSession(s, Error(ErrQuota));
          break;
        }
        s->state_ = Session::State::kOpen;
        s->recv_next_ = m.seq + 1;
        // The answer proves the request arrived.
        s->unacked_.erase(0);
        if (udp_) {
          // Data can overtake the open response on UDP; now that the starting number is known,
          // what waited in reorder_ can be delivered.
          FlushReorder(s);
          QueueAck(s);
        }
        s->write_wake_->Notify();
        break;
      }
      case Proto::kCloseSessionRequest:
      case Proto::kDataClientToServer:
      case Proto::kDataServerToClient:
      case Proto::kDataClientToServerLowEntropy:
      case Proto::kDataServerToClientLowEntropy: {
        if (!s) {
          // Answers to strangers' segments are not queued without bound.
          if (IsDataType(m.type) && out_bytes_ < kMaxQueued) {
            Out o;
            o.type = uint8_t(Proto::kCloseSessionRequest);
            o.sid = m.session_id;
            // The stranger's unack is the number it expects next from this side, so the close
            // request fits its sequence and is taken at once.
            o.seq = m.unack;
            o.key = key;
            Queue(std::move(o));
          }
          break;
        }
        if (!udp_) {
          Deliver(s, m.type, m.status, std::move(payload));
          break;
        }
        if (IsDataType(m.type)) OnAck(s, m.unack, m.window);
        // What the reader has not taken counts against the buffer too: a
        // peer that ignores our window gets its segments dropped, and
        // sends them again once there is room.
        const size_t room = kUdpRecvBuffer - std::min(kUdpRecvBuffer, s->recv_.size());
        if (m.seq == s->recv_next_ && s->reorder_.empty() && room > 0) {
          // In order: no detour through the reorder buffer.
          ++s->recv_next_;
          Deliver(s, m.type, m.status, std::move(payload));
        } else if (m.seq >= s->recv_next_ && m.seq - s->recv_next_ < room && !s->reorder_.count(m.seq)) {
          Segment seg;
          seg.meta = m;
          seg.payload = std::move(payload);
          s->reorder_.emplace(m.seq, std::move(seg));
        }
        FlushReorder(s);
        if (s->state_ != Session::State::kClosed) QueueAck(s);
        break;
      }
      case Proto::kAckClientToServer:
      case Proto::kAckServerToClient:
        if (s && udp_) OnAck(s, m.unack, m.window);
        break;
      case Proto::kCloseSessionResponse:
        if (s) EndSession(s, std::nullopt);
        break;
    }
  }
  // Called after mu_ is released, so the callback can use the session, whose methods take that
  // mutex.
  if (accepted && o_.on_accept) o_.on_accept(std::move(accepted));
}

Task<void> Underlay::Tick([[maybe_unused]] std::shared_ptr<Underlay> self) {
  for (;;) {
    // Close wakes it at once.
    const auto period = udp_ ? net::Clock::duration(kUdpTick) : net::Clock::duration(kTcpTick);
    co_await tick_wake_->Wait(net::Clock::now() + period);
    bool idle = false;
    {
    std::lock_guard l(mu_);
    if (err_) co_return;
    const auto now = net::Clock::now();
    // Sessions are collected and ended after the loop, because EndSession erases from the map
    // being walked.
    std::vector<SessionPtr> ended;
    for (auto& [id, s] : sessions_) {
      if (s->state_ == Session::State::kClosing && now - s->last_send_ > kCloseWait && !udp_) {
        ended.push_back(s);
        continue;
      }
      if (!udp_) continue;
      if (o_.server && now - s->last_recv_ > kServerIdle) {
        ended.push_back(s);
        continue;
      }
      bool dead = false, lost = false;
      // At most a window of them again per tick, so a burst lost does not
      // go out again as one burst.
      size_t budget = size_t(s->cwnd_);
      for (auto& [seq, p] : s->unacked_) {
        // The wait grows by half with each transmission: a timeout of 200 ms gives 200, 300, then
        // 450 ms, up to kMaxRto.
        const double backoff = std::pow(1.5, p.tx - 1);
        const auto wait = std::min<net::Clock::duration>(
            std::chrono::duration_cast<net::Clock::duration>(s->rto_ * backoff), kMaxRto);
        if (now < p.sent + wait) continue;
        if (p.tx >= kMaxTransmissions) {
          dead = true;
          break;
        }
        // Several segments expiring in one tick count as a single loss, so the window is halved
        // once, not once per segment.
        if (!lost) OnLoss(*s);
        lost = true;
        Resend(s, seq, p);
        if (--budget == 0) break;
      }
      if (dead) {
        ended.push_back(s);
        continue;
      }
      if (now >= s->next_heartbeat_ && s->state_ == Session::State::kOpen) {
        QueueAck(s);
        // The next heartbeat falls 4 to 5.99 seconds ahead, drawn anew each time.
        s->next_heartbeat_ = now + kHeartbeat - 1s + std::chrono::milliseconds(RandomBelow(200) * 10);
      }
    }
    for (auto& s : ended) EndSession(s, Error(ErrRetransmit));
    idle = !o_.server && sessions_.empty() && now - last_active_ > kClientIdle;
    }
    if (idle) {
      // Close takes mu_ itself, so it runs after the locked block has ended.
      Close(Error(ErrUnderlayClosed));
      co_return;
    }
  }
}

// Reads and discards 4096 to 32767 bytes, for 1 to 60 seconds, both drawn per connection, then
// closes it. Whichever limit is reached first, or a read error, ends the wait.
Task<void> DrainConn(net::Conn& c) {
  std::byte r[4];
  aead::RandomBytes(MutBytes(r, 4));
  const size_t limit = 4096 + (size_t(r[0]) << 8 | size_t(r[1])) % (28 * 1024);
  const auto dl = net::Clock::now() + std::chrono::seconds(1 + size_t(r[2]) % 60);
  (void)c.SetReadDeadline(dl);
  pool::Buffer b(pool::kMaxSize);
  for (size_t n = 0; n < limit;) {
    auto k = co_await c.Read(b.Storage().first(std::min(b.Cap(), limit - n)));
    if (!k) break;
    n += *k;
  }
  (void)c.Close();
}

}  // namespace nimbra::mieru
