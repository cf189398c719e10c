/*
 * Runs both ends of a session that carries many streams over one connection. Outgoing frames, from
 * stream writes and from the session itself, enter one queue under mu_, and the write loop takes
 * the whole queue and writes it without the lock. The read loop parses one frame at a time, hands
 * payloads to the stream they name, and pauses while too much is unread. Streams wait on notifiers
 * and recheck their state under mu_ after each wake-up. Shutdown records the first error, empties
 * the queue and wakes every waiter, so both loops and all blocked stream calls end through it.
 */
#include "transport/anytls/session/session.h"

#include <algorithm>
#include <cstring>

#include "common/task/spawn.h"
#include "log/log.h"

#ifndef NIMBRA_VERSION
// Used when the build defines no version; Run sends it to the server in the settings.
#define NIMBRA_VERSION "unknown"
#endif

namespace nimbra::anytls::session {

namespace {

// Deadlines are kept as atomic tick counts so that a setter needs no session lock; this turns a
// count back into a time point.
net::TimePoint FromRep(net::TimePoint::rep r) { return net::TimePoint(net::TimePoint::duration(r)); }

std::string_view Text(const pool::Buffer& b) { return net::AsText(b.Content()); }

std::optional<int64_t> SettingInt(const padding::StringMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return padding::ParseInt(it->second);
}

}  // namespace

// Reads the multi-byte fields big-endian: the bytes 02 00 00 01 02 01 00 give cmd 2, sid 258 and
// length 256.
Header ParseHeader(std::span<const std::byte, kHeaderSize> b) {
  Header h;
  h.cmd = uint8_t(b[0]);
  h.sid = uint32_t(b[1]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 8 | uint32_t(b[4]);
  h.length = uint16_t(uint16_t(b[5]) << 8 | uint16_t(b[6]));
  return h;
}

// The caller must provide kHeaderSize writable bytes at p. Each cast keeps the low 8 bits, so sid
// 258 is written as 0, 0, 1, 2.
void PutHeader(std::byte* p, const Header& h) {
  p[0] = std::byte(h.cmd);
  for (int i = 0; i < 4; ++i) p[1 + i] = std::byte(h.sid >> (24 - 8 * i));
  p[5] = std::byte(h.length >> 8);
  p[6] = std::byte(h.length);
}

// --- stream ----------------------------------------------------------------------

Stream::Stream(std::shared_ptr<Session> s, uint32_t id) : s_(std::move(s)), id_(id) {}
// The session holds its streams only weakly, so dropping the last StreamPtr closes the stream.
// This takes the session's lock, so no code may release what could be the last StreamPtr while
// holding mu_.
Stream::~Stream() { (void)s_->StreamClose(*this, std::nullopt); }

Executor Stream::GetExecutor() const { return s_->GetExecutor(); }
Task<Result<size_t>> Stream::Read(net::MutableBytes buf) { return s_->StreamRead(*this, buf); }
Task<Result<>> Stream::WaitReadable() { return s_->StreamWaitReadable(*this); }
Task<Result<size_t>> Stream::Write(net::ConstBytes buf) { return s_->StreamWrite(*this, buf); }
Result<> Stream::Close() { return s_->StreamClose(*this, std::nullopt); }
Result<> Stream::CloseWithError(const Error& err) { return s_->StreamClose(*this, err); }
net::Addr Stream::LocalAddr() const { return s_->Conn()->LocalAddr(); }
net::Addr Stream::RemoteAddr() const { return s_->Conn()->RemoteAddr(); }
Result<> Stream::SetReadDeadline(net::TimePoint t) {
  read_deadline_.store(t.time_since_epoch().count());
  // A waiting read loaded the old deadline before it slept; the wake-up makes it go round its loop
  // and load the new one.
  read_wake_->Notify();
  return Ok();
}
Result<> Stream::SetWriteDeadline(net::TimePoint t) {
  write_deadline_.store(t.time_since_epoch().count());
  write_wake_->Notify();
  return Ok();
}

void Stream::SetDieHook(std::function<void()> hook) {
  std::lock_guard l(s_->mu_);
  die_hook_ = std::move(hook);
}

// Only the first call can send anything. A peer below version 2 gets no SYNACK, and the call still
// succeeds. The empty payload means success: the receiving side treats a SYNACK with text as a
// refusal of the stream.
Result<> Stream::HandshakeSuccess() {
  if (reported_.exchange(true)) return Ok();
  if (s_->PeerVersion() < 2) return Ok();
  std::lock_guard l(s_->mu_);
  if (s_->error_) return Fail(ErrClosedPipe);
  s_->Queue(kCmdSYNACK, id_, {});
  return Ok();
}

// --- session ---------------------------------------------------------------------

Session::Session(net::ConnPtr conn, padding::HolderPtr padding, bool client)
    : conn_(std::move(conn)), padding_(std::move(padding)), client_(client), send_padding_(client) {}

Session::~Session() {
  // Shutdown has already closed the connection when closed_ is set; this covers a session that is
  // dropped without one.
  if (!closed_.load()) (void)conn_->Close();
}

std::shared_ptr<Session> Session::NewClient(net::ConnPtr conn, padding::HolderPtr padding) {
  return std::shared_ptr<Session>(new Session(std::move(conn), std::move(padding), true));
}

std::shared_ptr<Session> Session::NewServer(net::ConnPtr conn, padding::HolderPtr padding, NewStreamFn on_new_stream,
                                            pool::Buffer first) {
  // The constructor is private, so make_shared cannot reach it.
  auto s = std::shared_ptr<Session>(new Session(std::move(conn), std::move(padding), false));
  s->on_new_stream_ = std::move(on_new_stream);
  s->rbuf_ = std::move(first);
  return s;
}

// Must come before the first OpenStream. The settings are queued with hold and buffering_ makes
// the first SYN held too, so settings, SYN and first data leave as one write. Were a SYN queued
// first, it would precede the settings, and a server session refuses that.
void Session::Run() {
  padding::StringMap m;
  m["v"] = "2";
  m["client"] = std::string("Kestrum/") + NIMBRA_VERSION;
  m["padding-md5"] = padding_->Load()->Md5();
  const std::string text = padding::ToBytes(m);
  {
    std::lock_guard l(mu_);
    buffering_ = true;
    Queue(kCmdSettings, 0, net::AsBytes(text), true);
  }
  auto ex = GetExecutor();
  task::Spawn(ex, ReadLoop(), "anytls read");
  task::Spawn(ex, WriteLoop(), "anytls write");
}

Task<void> Session::Serve() {
  auto self = shared_from_this();
  task::Spawn(GetExecutor(), WriteLoop(), "anytls write");
  // The read loop usually returns after Shutdown has set closed_event_. After a SYN without
  // settings it returns earlier, and the write loop calls Shutdown once the alert is written.
  co_await ReadLoop();
  // An alert may still be on its way out.
  co_await closed_event_.Wait();
}

void Session::SetDieHook(std::function<void()> hook) {
  std::lock_guard l(mu_);
  die_hook_ = std::move(hook);
}

Result<> Session::Close() {
  if (closed_.load()) return Fail(ErrClosedPipe);
  Shutdown(Error(ErrClosedPipe));
  return Ok();
}

// The first caller wins: error_ is set once under the lock and later calls return at once. closed_
// repeats that fact for readers without the lock.
void Session::Shutdown(const Error& why) {
  // The hook may drop the last outside reference, so the session holds itself until the end.
  // lock() gives null where shared_from_this would throw.
  auto keep = weak_from_this().lock();
  std::vector<StreamPtr> streams;
  std::vector<std::weak_ptr<Stream>> waiters;
  std::function<void()> hook;
  {
    std::lock_guard l(mu_);
    if (error_) return;
    log::Debugln("[anytls] session ends: %s", why.Message());
    error_ = why;
    closed_.store(true);
    for (auto& [id, w] : streams_)
      if (auto st = w.lock()) streams.push_back(std::move(st));
    streams_.clear();
    sendq_.clear();
    queued_ = 0;
    replies_queued_ = 0;
    waiters.swap(write_waiters_);
    // Taken under the lock but run after it, because mu_ is not recursive and the hook may call
    // back into the session.
    hook = std::move(die_hook_);
    die_hook_ = nullptr;
  }
  (void)conn_->Close();
  // The streams are woken, not closed: their reads still hand out bytes that had arrived before
  // they report error_.
  for (auto& st : streams) {
    st->read_wake_->Notify();
    st->write_wake_->Notify();
  }
  for (auto& w : waiters)
    if (auto st = w.lock()) st->write_wake_->Notify();
  send_wake_->Notify();
  budget_wake_->Notify();
  closed_event_.Set();
  if (hook) hook();
}

// --- queueing (locked) -------------------------------------------------------------

void Session::QueueFrame(Out out) {
  // Counts header and payload. The write loop subtracts them only after writing, so frames in
  // flight still count against kSendQueue.
  queued_ += out.frame.Len();
  if (out.reply) ++replies_queued_;
  sendq_.push_back(std::move(out));
  send_wake_->Notify();
}

// The caller holds mu_. A payload over kMaxPayload is cut, so 70,000 bytes become 65,535.
// kSendQueue is not checked here, since it limits stream writes only and the callers cannot wait
// for room.
void Session::Queue(uint8_t cmd, uint32_t sid, std::span<const std::byte> payload, bool hold, bool reply,
                    bool close_after) {
  const size_t n = std::min(payload.size(), kMaxPayload);
  pool::Buffer b(kHeaderSize + n);
  b.Reset();
  PutHeader(b.Data(), {cmd, sid, uint16_t(n)});
  b.Extend(kHeaderSize);
  b.Write(payload.first(n));
  QueueFrame({std::move(b), hold, close_after, reply});
}

// --- opening -----------------------------------------------------------------------

Result<StreamPtr> Session::OpenStream() {
  StreamPtr st;
  uint32_t id;
  {
    std::lock_guard l(mu_);
    if (error_) return Fail(ErrClosedPipe);
    // The id, the map entry and the SYN are made under one lock, so SYNs enter the queue in id
    // order.
    id = next_id_++;
    st = std::make_shared<Stream>(shared_from_this(), id);
    streams_[id] = st;
    // The settings and the first SYN leave with the first data.
    Queue(kCmdSYN, id, {}, buffering_);
    // Only the first SYN is held. A later one is sent at once and takes along whatever is still
    // held.
    buffering_ = false;
  }
  // The first stream gets no watch: its SYN waits for the first data, and the server tells its
  // version only in answer to the settings sent with it.
  if (id >= 2 && peer_version_.load() >= 2) ArmSynAckWatch();
  return st;
}

namespace {
// Closes the session if its number is still in the slot after kSynAckTimeout. With watches 1 and 2
// armed the slot holds 2, so watch 1 quits; a SYNACK sets it to 0 and watch 2 quits as well. The
// weak pointer lets the session end before the timer does.
Task<void> SynAckWatch(std::weak_ptr<Session> weak, std::atomic<uint64_t>* slot, uint64_t gen, Executor ex) {
  asio::steady_timer timer(ex, kSynAckTimeout);
  auto [ec] = co_await timer.async_wait(use_nothrow);
  (void)ec;
  auto s = weak.lock();
  // The slot lies inside the session, so it may be read only once s is known to be non-null.
  if (!s || slot->load() != gen) co_return;
  (void)s->Close();
  log::Debugln("[anytls] %s", Error(ErrSynAckTimeout).Message());
}
}  // namespace

void Session::ArmSynAckWatch() {
  uint64_t gen;
  {
    std::lock_guard l(mu_);
    // Numbers start at 1, which leaves 0 free to mean that no watch is pending.
    gen = ++syn_watches_;
  }
  // A newer watch replaces the older one: the older sees another number.
  syn_watch_.store(gen);
  task::Spawn(GetExecutor(), SynAckWatch(weak_from_this(), &syn_watch_, gen, GetExecutor()), "anytls synack");
}

// --- the write loop -------------------------------------------------------------------

Task<Result<>> Session::WriteOut(std::span<const std::byte> data) {
  if (send_padding_) co_return co_await WritePadded(data);
  auto w = co_await conn_->Write(data);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

// Shapes one write by the scheme's record sizes. With 150 bytes and sizes 100, check mark, 200, it
// writes 100 bytes, passes the mark because 50 remain, then writes those 50 with a 7-byte header
// and 143 bytes of waste, 200 in all. A check mark with no data left ends the list.
Task<Result<>> Session::WritePadded(std::span<const std::byte> data) {
  const auto f = padding_->Load();
  const uint32_t pkt = ++pkt_counter_;
  // Counting starts at 1, so with a stop of 8 writes 1 to 7 are shaped and the eighth turns
  // padding off for the rest of the session. From then on WriteLoop may also join small frames.
  if (pkt >= f->Stop()) {
    send_padding_ = false;
    auto w = co_await conn_->Write(data);
    if (!w) co_return Fail(w.error());
    co_return Ok();
  }
  for (const int64_t l : f->GenerateRecordPayloadSizes(pkt)) {
    if (l == padding::kCheckMark) {
      if (data.empty()) break;
      continue;
    }
    // A negative size would become a huge unsigned number in the cast below.
    if (l < 0) continue;
    const uint64_t size = uint64_t(l);
    Result<size_t> w = size_t(0);
    if (data.size() > size) {
      w = co_await conn_->Write(data.first(size));
      data = data.subspan(size);
    } else {
      // The room left after the data and a waste header. With 50 bytes and a size of 55 it is -2,
      // so the data goes out alone. With no data left, all of l becomes waste payload and the
      // header comes on top.
      const int64_t pad = l - int64_t(data.size()) - int64_t(kHeaderSize);
      scratch_.assign(data.begin(), data.end());
      if (!data.empty() && pad <= 0) {
        w = co_await conn_->Write(data);
      } else {
        // A waste frame brings the write to the record's size (its payload
        // is capped by the 16-bit length).
        const size_t n = size_t(std::min<int64_t>(data.empty() ? l : pad, int64_t(kMaxPayload)));
        const size_t at = scratch_.size();
        scratch_.resize(at + kHeaderSize + n);
        PutHeader(scratch_.data() + at, {kCmdWaste, 0, uint16_t(n)});
        std::fill(scratch_.begin() + long(at + kHeaderSize), scratch_.end(), std::byte{0});
        w = co_await conn_->Write(scratch_);
      }
      data = {};
    }
    if (!w) co_return Fail(w.error());
  }
  // The sizes ran out before the data did; the rest goes out as one unshaped write.
  if (!data.empty()) {
    auto w = co_await conn_->Write(data);
    if (!w) co_return Fail(w.error());
  }
  co_return Ok();
}

// The only writer of the connection, which is why held_, scratch_ and the padding state need no
// lock.
Task<void> Session::WriteLoop() {
  auto self = shared_from_this();
  for (;;) {
    std::deque<Out> q;
    size_t replies = 0;
    {
      std::lock_guard l(mu_);
      if (error_) co_return;
      q.swap(sendq_);
      // Covers just the replies in the batch taken here, as earlier batches were subtracted after
      // their writes. Replies queued during the writes stay counted.
      replies = replies_queued_;
    }
    if (q.empty()) {
      co_await send_wake_->Wait();
      continue;
    }
    size_t total = 0;
    while (!q.empty()) {
      Out o = std::move(q.front());
      q.pop_front();
      total += o.frame.Len();
      // Held bytes move to held_ and still count in total, so they leave the queue's budget before
      // they are sent.
      if (o.hold) {
        auto c = o.frame.Content();
        held_.insert(held_.end(), c.begin(), c.end());
        continue;
      }
      // A write that carries a control frame gets kControlWriteTimeout: a
      // peer that stops reading ends the session instead of holding it.
      auto is_control = [](const Out& f) { return f.frame.Content()[0] != std::byte{kCmdPSH}; };
      // Held bytes begin with a control frame, so a write that carries them counts as control even
      // when the new frame is data.
      bool control = is_control(o) || !held_.empty();
      std::vector<std::byte> joined;
      pool::Buffer batch;
      std::span<const std::byte> out = o.frame.Content();
      if (!held_.empty()) {
        joined = std::move(held_);
        held_.clear();
        joined.insert(joined.end(), out.begin(), out.end());
        out = joined;
      } else if (!send_padding_ && !o.close_after && !q.empty() && o.frame.Len() < 16 * 1024) {
        // Unpadded small frames leave together.
        batch = pool::Buffer(pool::kMaxSize);
        batch.Reset();
        batch.Write(out);
        // Held frames must go through held_, and a close_after frame must be taken as o for its
        // Shutdown to run, so both end the batch. So does a frame that no longer fits; it starts
        // the next write.
        while (!q.empty() && !q.front().hold && !q.front().close_after &&
               q.front().frame.Len() <= batch.Free().size()) {
          total += q.front().frame.Len();
          control = control || is_control(q.front());
          batch.Write(q.front().frame.Content());
          q.pop_front();
        }
        out = batch.Content();
      }
      if (control) (void)conn_->SetWriteDeadline(net::Clock::now() + kControlWriteTimeout);
      Result<> w = co_await WriteOut(out);
      // Without this reset the deadline would stay and fail a later data write, which sets none of
      // its own.
      if (control && w) (void)conn_->SetWriteDeadline(net::kNoDeadline);
      if (!w) {
        Shutdown(w.error());
        co_return;
      }
      if (o.close_after) {
        Shutdown(Error(ErrNoSettings));
        co_return;
      }
    }
    std::vector<std::weak_ptr<Stream>> waiters;
    {
      std::lock_guard l(mu_);
      // Shutdown may have zeroed both counters during the write, so the subtraction is capped to
      // keep them from wrapping.
      queued_ -= std::min(queued_, total);
      replies_queued_ -= std::min(replies_queued_, replies);
      if (queued_ < kSendQueue) waiters.swap(write_waiters_);
    }
    for (auto& w : waiters)
      if (auto st = w.lock()) st->write_wake_->Notify();
  }
}

// --- the read loop ---------------------------------------------------------------------

size_t Session::TakeRead(std::span<std::byte> dst) {
  size_t n = 0;
  // The server's first bytes came before anything in small_, so they are used up first, and the
  // buffer is released once empty.
  if (!rbuf_.Empty()) {
    n = std::min(dst.size(), rbuf_.Len());
    std::memcpy(dst.data(), rbuf_.Content().data(), n);
    rbuf_.Advance(n);
    if (rbuf_.Empty()) rbuf_ = pool::Buffer();
  }
  const size_t k = std::min(dst.size() - n, small_end_ - small_start_);
  if (k) std::memcpy(dst.data() + n, small_.data() + small_start_, k);
  small_start_ += k;
  return n + k;
}

// For a 2,000-byte payload with 300 bytes held, those are copied and the other 1,700 are read
// directly into dst. With a 700-byte payload the missing 400 go through small_, which may also
// pick up the start of the next frame for later calls.
Task<Result<>> Session::ReadExact(std::span<std::byte> dst) {
  size_t have = TakeRead(dst);
  const bool boundary = have == 0;
  while (have < dst.size()) {
    Result<size_t> r = size_t(0);
    if (dst.size() - have >= small_.size()) {
      // Large payloads go straight to their own buffer.
      auto f = co_await net::ReadFull(*conn_, dst.subspan(have));
      if (!f) r = Fail(f.error());
      else r = dst.size() - have;
    } else {
      r = co_await conn_->Read(small_);
      if (r) {
        // Overwriting small_ loses nothing: dst is not yet full, so TakeRead has emptied it.
        small_start_ = 0;
        small_end_ = *r;
      }
    }
    if (!r) co_return Fail(r.error().Is(ErrEOF) && !(boundary && have == 0) ? Error(ErrUnexpectedEOF) : r.error());
    // Only the direct read leaves this true, as it fills dst without updating have; a read through
    // small_ starts with less missing.
    if (dst.size() - have >= small_.size()) break;
    have += TakeRead(dst.subspan(have));
  }
  co_return Ok();
}

Task<Result<pool::Buffer>> Session::ReadPayload(size_t n) {
  pool::Buffer b(n);
  b.Reset();
  auto r = co_await ReadExact(b.Free().first(n));
  // The header has been read already, so an end of stream here is always in mid-frame.
  if (!r) co_return Fail(r.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : r.error());
  b.Extend(n);
  co_return b;
}

Task<Result<>> Session::Skip(size_t n) {
  while (n > 0) {
    std::array<std::byte, 256> sink;
    // Pieces of at most 256 bytes keep the reads on the small buffer: 600 bytes go as 256, 256 and
    // 88.
    const size_t k = std::min(n, sink.size());
    auto r = co_await ReadExact(std::span<std::byte>(sink.data(), k));
    if (!r) co_return Fail(r.error().Is(ErrEOF) ? Error(ErrUnexpectedEOF) : r.error());
    n -= k;
  }
  co_return Ok();
}

Task<void> Session::ReadLoop() {
  auto self = shared_from_this();
  for (;;) {
    std::array<std::byte, kHeaderSize> hb;
    Result<> r = Ok();
    if (rbuf_.Empty() && small_start_ == small_end_) {
      // Between frames with nothing held: wait for the carrier before a
      // read lends the layers below a buffer, so an idle session holds none.
      auto w = co_await conn_->WaitReadable();
      // A carrier that cannot wait for readability is no failure; the read below then does the
      // waiting.
      if (!w && !w.error().Is(ErrNotSupported)) r = Fail(w.error());
    }
    if (r) r = co_await ReadExact(hb);
    if (r) {
      const Header h = ParseHeader(hb);
      r = co_await HandleFrame(h);
    }
    if (!r) {
      // Refusing a SYN before the settings: the write loop ends the session
      // once the alert is out.
      if (!r.error().Is(ErrNoSettings)) Shutdown(r.error());
      co_return;
    }
    for (;;) {
      StreamPtr blocked;
      {
        std::lock_guard l(mu_);
        if (error_) co_return;
        if (replies_queued_ > kMaxQueuedReplies) break;
        blocked = blocked_.lock();
        // Reading pauses while the marked stream is at its limit or the session's total is. Limits
        // are checked after a frame is stored, so one frame can overshoot: 500,000 unread bytes
        // plus 65,535 give 565,535 before the pause.
        if (!blocked || blocked->closed_ || blocked->buffered_ < kStreamBuffer) {
          blocked_.reset();
          if (session_buffered_ < kSessionBuffer) break;
        }
      }
      co_await budget_wake_->Wait();
    }
    bool flooded;
    {
      std::lock_guard l(mu_);
      flooded = replies_queued_ > kMaxQueuedReplies;
    }
    if (flooded) {
      Shutdown(Error(ErrFlooded));
      co_return;
    }
  }
}

Task<Result<>> Session::HandleFrame(const Header& h) {
  switch (h.cmd) {
    case kCmdWaste:
      co_return co_await Skip(h.length);
    case kCmdSYN: {
      if (client_) {
        // Nothing accepts streams here: refuse it.
        std::lock_guard l(mu_);
        Queue(kCmdFIN, h.sid, {}, false, true);
        co_return Ok();
      }
      if (!settings_received_) {
        std::lock_guard l(mu_);
        Queue(kCmdAlert, 0, net::AsBytes(ErrNoSettings.text), false, false, true);
        // The read loop knows this error and leaves the Shutdown to the write loop, which runs it
        // after the alert marked close_after.
        co_return Fail(ErrNoSettings);
      }
      StreamPtr st;
      {
        std::lock_guard l(mu_);
        // A repeated SYN for a known id is ignored and the existing stream stays. Too many
        // streams, by contrast, end the whole session.
        if (streams_.contains(h.sid)) co_return Ok();
        if (streams_.size() >= kMaxStreams) co_return Fail(ErrTooManyStreams);
        st = std::make_shared<Stream>(shared_from_this(), h.sid);
        streams_[h.sid] = st;
      }
      // The handler gets the only strong reference. With no handler st is released on return, and
      // its destructor queues a FIN.
      if (on_new_stream_) task::Spawn(GetExecutor(), on_new_stream_(std::move(st)), "anytls stream");
      co_return Ok();
    }
    case kCmdPSH: {
      if (h.length == 0) co_return Ok();
      // The payload is read before the stream is looked up, so data for a stream that is gone is
      // still consumed and the next header lines up.
      auto data = co_await ReadPayload(h.length);
      if (!data) co_return Fail(data.error());
      // Declared outside the locked block so that a last reference is released after mu_; the
      // destructor locks it again.
      StreamPtr st;
      {
        std::lock_guard l(mu_);
        auto it = streams_.find(h.sid);
        if (it == streams_.end() || !(st = it->second.lock()) || st->closed_) co_return Ok();
        st->buffered_ += data->Len();
        session_buffered_ += data->Len();
        st->recv_.push_back(std::move(*data));
        if (st->buffered_ >= kStreamBuffer) blocked_ = st;
      }
      st->read_wake_->Notify();
      co_return Ok();
    }
    case kCmdFIN: {
      StreamPtr st;
      std::function<void()> hook;
      {
        std::lock_guard l(mu_);
        auto it = streams_.find(h.sid);
        if (it == streams_.end()) co_return Ok();
        st = it->second.lock();
        streams_.erase(it);
        if (!st || st->closed_) co_return Ok();
        // From here reads drain and then report the end, writes fail, and a later StreamClose
        // sends no FIN. The hook is taken out here, so StreamClose cannot run it again.
        st->fin_received_ = true;
        hook = std::move(st->die_hook_);
        st->die_hook_ = nullptr;
      }
      st->read_wake_->Notify();
      st->write_wake_->Notify();
      if (hook) hook();
      co_return Ok();
    }
    case kCmdSettings: {
      // Empty settings do not count as received, so a SYN after them is still refused.
      if (h.length == 0) co_return Ok();
      auto p = co_await ReadPayload(h.length);
      if (!p) co_return Fail(p.error());
      if (client_) co_return Ok();
      const auto m = padding::StringMapFromBytes(Text(*p));
      const auto f = padding_->Load();
      auto md5 = m.find("padding-md5");
      std::lock_guard l(mu_);
      if ((md5 == m.end() ? std::string() : md5->second) != f->Md5())
        Queue(kCmdUpdatePaddingScheme, 0, net::AsBytes(f->RawScheme()), false, true);
      if (auto v = SettingInt(m, "v"); v && *v >= 2) {
        peer_version_.store(uint8_t(*v));
        Queue(kCmdServerSettings, 0, net::AsBytes("v=2"), false, true);
      }
      settings_received_ = true;
      co_return Ok();
    }
    case kCmdAlert: {
      if (h.length == 0) co_return Ok();
      auto p = co_await ReadPayload(h.length);
      if (!p) co_return Fail(p.error());
      if (client_) log::Errorln("[Alert from server] %s", std::string(Text(*p)));
      co_return Fail(ErrAlert);
    }
    case kCmdUpdatePaddingScheme: {
      if (h.length == 0) co_return Ok();
      auto p = co_await ReadPayload(h.length);
      if (!p) co_return Fail(p.error());
      if (!client_) co_return Ok();
      const std::string raw(Text(*p));
      if (padding::UpdatePaddingScheme(raw, *padding_))
        log::Debugln("[Update padding succeed] %s\n", padding::Md5Hex(raw));
      else
        log::Warnln("[Update padding failed] %s\n", padding::Md5Hex(raw));
      co_return Ok();
    }
    case kCmdSYNACK: {
      // Any SYNACK disarms the pending watch, whichever stream it names.
      syn_watch_.store(0);
      if (h.length == 0) co_return Ok();
      auto p = co_await ReadPayload(h.length);
      if (!p) co_return Fail(p.error());
      StreamPtr st;
      {
        std::lock_guard l(mu_);
        auto it = streams_.find(h.sid);
        if (it != streams_.end()) st = it->second.lock();
      }
      // Called after the lock is released because closing takes mu_ itself. The text becomes the
      // error that the stream's reads and writes report.
      if (st) (void)st->CloseWithError(Error::New("remote: " + std::string(Text(*p))));
      co_return Ok();
    }
    case kCmdHeartRequest: {
      std::lock_guard l(mu_);
      // Marked as a reply, so a peer that keeps asking without reading runs into kMaxQueuedReplies
      // and ends the session.
      Queue(kCmdHeartResponse, h.sid, {}, false, true);
      co_return Ok();
    }
    case kCmdServerSettings: {
      if (h.length == 0) co_return Ok();
      auto p = co_await ReadPayload(h.length);
      if (!p) co_return Fail(p.error());
      if (!client_) co_return Ok();
      const auto m = padding::StringMapFromBytes(Text(*p));
      if (auto v = SettingInt(m, "v")) peer_version_.store(uint8_t(*v));
      co_return Ok();
    }
    default:
      // Heartbeat answers and unknown commands carry nothing we read.
      co_return Ok();
  }
}

// --- stream side ------------------------------------------------------------------------

Task<Result<>> Session::StreamWaitReadable(Stream& st) {
  for (;;) {
    {
      std::lock_guard l(mu_);
      // Whatever the next read reports, it reports at once.
      if (!st.recv_.empty() || st.err_ || st.closed_ || st.fin_received_ || error_) co_return Ok();
    }
    const auto deadline = FromRep(st.read_deadline_.load());
    // Checked after the state, so a stream that is ready wins over a deadline that has passed.
    if (deadline != net::kNoDeadline && deadline <= net::Clock::now()) co_return Fail(ErrTimeout);
    auto wake = st.read_wake_;
    co_await wake->Wait(deadline);
  }
}

Task<Result<size_t>> Session::StreamRead(Stream& st, net::MutableBytes buf) {
  if (buf.empty()) co_return size_t(0);
  for (;;) {
    {
      std::lock_guard l(mu_);
      // Queued bytes come before any error or end of stream. A local close clears recv_, so after
      // it only the error remains.
      if (!st.recv_.empty()) {
        const size_t n = mux::DrainInto(st.recv_, buf);
        // Taken before the subtraction: the read loop can be paused only if a limit was reached,
        // so other reads skip the wake-up.
        const bool over = st.buffered_ >= kStreamBuffer || session_buffered_ >= kSessionBuffer;
        st.buffered_ -= n;
        session_buffered_ -= std::min(session_buffered_, n);
        if (over) budget_wake_->Notify();
        co_return n;
      }
      if (st.err_) co_return Fail(*st.err_);
      if (st.closed_) co_return Fail(ErrClosed);
      if (st.fin_received_) co_return Fail(ErrEOF);
      if (error_) co_return Fail(error_->Is(ErrEOF) ? Error(ErrEOF) : Error(ErrClosed).Wrap(error_->Message()));
    }
    const auto deadline = FromRep(st.read_deadline_.load());
    if (deadline != net::kNoDeadline && deadline <= net::Clock::now()) co_return Fail(ErrTimeout);
    auto wake = st.read_wake_;
    co_await wake->Wait(deadline);
  }
}

// Returns once the frames are queued, not when they are written. 150,000 bytes become payloads of
// 65,535, 65,535 and 18,930. A failure part way reports only the error, though earlier frames are
// already queued.
Task<Result<size_t>> Session::StreamWrite(Stream& st, net::ConstBytes buf) {
  size_t off = 0;
  while (off < buf.size()) {
    const size_t n = std::min(buf.size() - off, kMaxPayload);
    pool::Buffer f(kHeaderSize + n);
    f.Reset();
    PutHeader(f.Data(), {kCmdPSH, st.id_, uint16_t(n)});
    f.Extend(kHeaderSize);
    f.Write(buf.subspan(off, n));
    for (;;) {
      const auto deadline = FromRep(st.write_deadline_.load());
      if (deadline != net::kNoDeadline && deadline <= net::Clock::now()) co_return Fail(ErrTimeout);
      {
        std::lock_guard l(mu_);
        if (st.err_) co_return Fail(*st.err_);
        if (st.closed_ || st.fin_received_) co_return Fail(ErrClosed);
        if (error_) co_return Fail(Error(ErrClosed).Wrap(error_->Message()));
        // Tests the level before adding, so the queue can pass kSendQueue by a frame.
        if (queued_ < kSendQueue) {
          QueueFrame({std::move(f)});
          break;
        }
        // Registered under the same lock as the test above, so the write loop cannot free room in
        // between without seeing this waiter.
        write_waiters_.push_back(std::static_pointer_cast<Stream>(st.shared_from_this()));
      }
      auto wake = st.write_wake_;
      co_await wake->Wait(deadline);
    }
    off += n;
  }
  co_return buf.size();
}

// Also runs from the destructor, so it works on the reference alone. Only the first call has an
// effect, and its err is the one kept.
Result<> Session::StreamClose(Stream& st, std::optional<Error> err) {
  std::function<void()> hook;
  bool fin = false;
  {
    std::lock_guard l(mu_);
    if (st.closed_) return Ok();
    st.closed_ = true;
    if (err) st.err_ = std::move(err);
    // A peer that has already sent its FIN gets none back.
    fin = !st.fin_received_;
    // Must precede the subtraction, since it tests whether these unread bytes may have paused the
    // read loop.
    if (st.buffered_ >= kStreamBuffer || session_buffered_ >= kSessionBuffer) budget_wake_->Notify();
    session_buffered_ -= std::min(session_buffered_, st.buffered_);
    st.recv_.clear();
    st.buffered_ = 0;
    hook = std::move(st.die_hook_);
    st.die_hook_ = nullptr;
  }
  st.read_wake_->Notify();
  st.write_wake_->Notify();
  // The session is back in its pool before the peer can see the FIN.
  if (hook) hook();
  std::lock_guard l(mu_);
  streams_.erase(st.id_);
  // After Shutdown the queue is no longer written, so no FIN is added.
  if (fin && !error_) Queue(kCmdFIN, st.id_, {});
  return Ok();
}

}  // namespace nimbra::anytls::session
