/*
 * Turns UDP datagrams into ordered byte streams with KCP, for a dialled session or for many
 * sessions behind one listener. Incoming datagrams are decrypted by a read loop and reach
 * KcpConn::Input, which feeds FEC and KCP and wakes waiting readers and writers. Outgoing segments
 * leave through Output, which adds FEC, seals them and queues them on the Sender. The queues, maps
 * and KCP state have no locks, so they must be touched only on the socket's executor; Close
 * therefore posts its work there.
 */
#include "transport/kcptun/session.h"

#include <algorithm>
#include <cstring>

#include "common/task/spawn.h"
#include "common/utils/bytes.h"

namespace nimbra::kcptun {
namespace {

// In a KCP header the conversation (4 bytes), command (1), fragment count (1), window (2) and
// timestamp (4) come before the sequence number: 4+1+1+2+4 = 12.
constexpr size_t kSnOffset = 12;

// Bytes 4 and 5 hold the shard type in an FEC datagram, but command and fragment count in a bare
// KCP segment: command 81 with fragment 0 reads as 0x0051.
bool IsFec(std::span<const std::byte> d) {
  if (d.size() < kFecHeaderSize) return false;
  // A KCP command (81..84) and fragment count never read as 0x00f1/0x00f2.
  uint16_t f = Le16(d.data() + 4);
  return f == kTypeData || f == kTypeParity;
}

net::TimePoint Load(const std::atomic<net::TimePoint::rep>& a) {
  return net::TimePoint(net::TimePoint::duration(a.load()));
}

}  // namespace

// Counts from the first call in the process, so all sessions and their FEC decoders share one time
// base.
uint32_t NowMs() {
  static const auto start = net::Clock::now();
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - start).count());
}

// --- Sender -------------------------------------------------------------------

Sender::Sender(net::PacketConnPtr pc, uint32_t rate_limit) : pc_(std::move(pc)), rate_(rate_limit) {}

void Sender::Start() { task::Spawn(pc_->GetExecutor(), Loop(), "kcp send"); }

// A full queue drops the newest datagram and keeps those already waiting.
void Sender::Push(pool::Buffer b, const net::AddrPort& to) {
  if (stopped_ || q_.size() >= kMaxQueued) return;  // KCP resends what is lost here
  q_.emplace_back(std::move(b), to);
  wake_->Notify();
}

void Sender::Stop() {
  stopped_ = true;
  q_.clear();
  // The loop may be asleep on an empty queue; without this wake it would never see stopped_ and
  // would keep the Sender alive through its self reference.
  wake_->Notify();
}

Task<void> Sender::Loop() {
  auto self = shared_from_this();
  // The rate limit is a token bucket of one second's worth.
  double tokens = rate_;
  auto last = net::Clock::now();
  while (!stopped_) {
    if (q_.empty()) {
      co_await wake_->Wait();
      continue;
    }
    // Taken out of the queue before any suspension, because Stop may clear the queue while this
    // coroutine waits.
    auto [b, to] = std::move(q_.front());
    q_.pop_front();
    if (rate_) {
      auto now = net::Clock::now();
      tokens = std::min<double>(rate_, tokens + rate_ * std::chrono::duration<double>(now - last).count());
      last = now;
      if (tokens < double(b.Len())) {
        // Sleeps just long enough to earn the missing tokens: at 100000 bytes per second, with 400
        // tokens and a 1400-byte datagram, that is 1000 / 100000 = 10 ms.
        auto wait = std::chrono::duration<double>((double(b.Len()) - tokens) / rate_);
        asio::steady_timer t(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<net::Clock::duration>(wait));
        (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        now = net::Clock::now();
        // This refill is not capped at rate_, so a datagram larger than one second's worth can
        // still be paid for: at 1000 bytes per second a 1400-byte one waits until 1400 tokens are
        // there.
        tokens += rate_ * std::chrono::duration<double>(now - last).count();
        last = now;
      }
      tokens -= double(b.Len());
    }
    auto w = co_await pc_->WriteTo(b.Content(), to);
    (void)w;  // a lost datagram is KCP's to resend
  }
}

// --- KcpConn ------------------------------------------------------------------

KcpConn::KcpConn(Executor ex, std::shared_ptr<Sender> sender, net::AddrPort remote, uint32_t conv,
                 const Block& block, const SessionOptions& o)
    : ex_(std::move(ex)),
      sender_(std::move(sender)),
      remote_(remote),
      opts_(o),
      cipher_(block),
      header_(cipher_.HeaderSize() + (o.data_shards > 0 && o.parity_shards > 0 ? kFecHeaderSizePlus2 : 0)),
      kcp_(conv, header_, [this](std::span<std::byte> d) { Output(d); }) {
  // The same test sized header_, the room KCP leaves at the front of each datagram, so the two
  // conditions must change together.
  if (o.data_shards > 0 && o.parity_shards > 0) {
    fec_enc_.emplace(o.data_shards, o.parity_shards, cipher_.HeaderSize());
    fec_dec_.emplace(o.data_shards, o.parity_shards);
  }
  kcp_.NoDelay(o.nodelay, o.interval, o.resend, o.nc);
  kcp_.WndSize(o.sndwnd, o.rcvwnd);
  (void)kcp_.SetMtu(std::min<int>(o.mtu, int(kMtuLimit)));
}

KcpConn::~KcpConn() = default;

std::shared_ptr<KcpConn> KcpConn::Dial(net::PacketConnPtr pc, net::AddrPort remote, uint32_t conv,
                                       const Block& block, const SessionOptions& o) {
  auto sender = std::make_shared<Sender>(pc, o.rate_limit);
  auto c = std::make_shared<KcpConn>(pc->GetExecutor(), sender, remote, conv, block, o);
  c->owns_socket_ = true;
  // The loops call shared_from_this, which works only once a shared_ptr owns the object; that is
  // why they start here and not in the constructors.
  sender->Start();
  c->Start();
  task::Spawn(c->ex_, c->ReadLoop(), "kcp read");
  return c;
}

void KcpConn::Start() { task::Spawn(ex_, UpdateLoop(), "kcp update"); }

net::Addr KcpConn::LocalAddr() const { return sender_->Conn()->LocalAddr(); }

void KcpConn::SendPacket(pool::Buffer b) {
  cipher_.Seal(b.Content());
  sender_->Push(std::move(b), remote_);
}

// KCP's output callback. The span is copied into a pooled buffer because the datagram waits in the
// Sender's queue after this call has returned.
void KcpConn::Output(std::span<std::byte> d) {
  if (closed_.load()) return;
  pool::Buffer b(kMtuLimit);
  b.Reset();
  b.Write(d);
  if (fec_enc_) {
    // Must come before SendPacket, which encrypts in place: parity is computed over plaintext,
    // since the receiver decrypts before it runs FEC.
    auto parity = fec_enc_->Encode(b.Content());
    SendPacket(std::move(b));
    for (auto p : parity) {
      pool::Buffer pb(kMtuLimit);
      pb.Reset();
      pb.Write(p);
      SendPacket(std::move(pb));
    }
    return;
  }
  SendPacket(std::move(b));
}

void KcpConn::Input(std::span<const std::byte> data) {
  if (closed_.load()) return;
  // Both counts are taken before the input so that the end of the method can wake a reader only if
  // bytes were added, and a writer only if acknowledgements shrank the backlog.
  const size_t before = kcp_.Readable();
  const size_t waiting = kcp_.WaitSnd();
  if (IsFec(data)) {
    if (data.size() < kFecHeaderSizePlus2) return;
    if (!fec_dec_) fec_dec_.emplace(1, 1);  // the peer corrects errors though we do not
    const bool is_data = Le16(data.data() + 4) == kTypeData;
    auto rec = fec_dec_->Decode(data, NowMs());
    // A data shard that arrived goes straight to KCP without waiting for its group; the flag tells
    // it apart from the shards rebuilt below.
    if (is_data) kcp_.Input(data.subspan(kFecHeaderSizePlus2), true, opts_.ack_nodelay);
    for (auto r : rec) {
      if (r.size() < 2) continue;
      // A rebuilt shard starts with a 2-byte size that counts itself: 102 means 100 bytes of KCP
      // data, and the rest of the shard is left out. Sizes below 2 or beyond the shard are
      // skipped, as they would make the subspan invalid.
      uint16_t sz = Le16(r.data());
      if (sz >= 2 && sz <= r.size()) kcp_.Input(r.subspan(2, sz - 2), false, opts_.ack_nodelay);
    }
  } else {
    kcp_.Input(data, true, opts_.ack_nodelay);
  }
  if (kcp_.Readable() > before) read_wake_->Notify();
  if (kcp_.WaitSnd() < waiting) write_wake_->Notify();
}

Task<void> KcpConn::UpdateLoop() {
  auto self = shared_from_this();
  while (!closed_.load()) {
    // Flush returns the milliseconds until it wants to run again; the wait below ends then, or
    // earlier when Read or CloseHere notifies.
    uint32_t next = kcp_.Flush(NowMs());
    const size_t waiting = kcp_.WaitSnd();
    if (waiting < kcp_.SndWnd()) write_wake_->Notify();
    co_await update_wake_->Wait(net::Clock::now() + std::chrono::milliseconds(next));
  }
}

Task<void> KcpConn::ReadLoop() {
  auto self = shared_from_this();
  auto pc = sender_->Conn();
  const auto remote = remote_.Unmapped();
  while (!closed_.load()) {
    auto r = co_await pc->WaitReadFrom();
    if (!r) {
      if (closed_.load()) break;
      // A failed socket ends the session; streams see it closed.
      (void)Close();
      break;
    }
    // Compared unmapped, so an IPv4 peer reported in IPv6-mapped form still matches. Datagrams
    // from other addresses are ignored.
    if (!(r->from.Unmapped() == remote)) continue;
    auto c = r->buffer.Content();
    if (c.size() > kMtuLimit) continue;
    auto plain = cipher_.Open(c);
    if (plain.empty() || plain.size() < kOverhead) continue;
    Input(plain);
  }
}

Task<Result<size_t>> KcpConn::Read(net::MutableBytes buf) {
  for (;;) {
    // Checked before closure and deadline, so bytes that arrived earlier are still delivered after
    // Close.
    if (kcp_.Readable()) {
      size_t n = kcp_.Recv(buf);
      // Reading may reopen the window; tell the peer without waiting for its probe.
      update_wake_->Notify();
      co_return n;
    }
    if (closed_.load()) co_return Fail(ErrClosed);
    auto dl = Load(read_deadline_);
    if (dl != net::kNoDeadline && dl <= net::Clock::now()) co_return Fail(ErrTimeout);
    // A wake only means look again: data, Close and a changed deadline all use this notifier.
    co_await read_wake_->Wait(dl);
  }
}

Task<Result<size_t>> KcpConn::Write(net::ConstBytes buf) {
  for (;;) {
    if (closed_.load()) co_return Fail(ErrClosed);
    auto dl = Load(write_deadline_);
    if (dl != net::kNoDeadline && dl <= net::Clock::now()) co_return Fail(ErrTimeout);
    // Limits what piles up: with a window of 128, a write goes ahead at 127 waiting segments and
    // sleeps at 128. The whole buffer is then accepted at once, so one large write can pass the
    // limit.
    if (kcp_.WaitSnd() < kcp_.SndWnd()) break;
    co_await write_wake_->Wait(dl);
  }
  kcp_.Send(buf);
  // Write delay is off: what was written leaves now, not at the next tick.
  kcp_.Flush(NowMs());
  co_return buf.size();
}

Result<> KcpConn::Close() {
  if (closed_.exchange(true)) return Ok();
  auto self = std::static_pointer_cast<KcpConn>(shared_from_this());
  // The caller may be on another thread, so the cleanup is posted to the executor; the captured
  // pointer keeps the session alive until it has run.
  asio::post(ex_, [self] { self->CloseHere(); });
  return Ok();
}

void KcpConn::CloseHere() {
  read_wake_->Notify();
  write_wake_->Notify();
  update_wake_->Notify();
  // Sessions of a listener share its Sender and socket, so only a dialled session may shut them
  // down.
  if (owns_socket_) {
    sender_->Stop();
    (void)sender_->Conn()->Close();
  }
  if (auto l = listener_.lock()) l->Forget(remote_, this);
}

Result<> KcpConn::SetReadDeadline(net::TimePoint t) {
  read_deadline_.store(t.time_since_epoch().count());
  // A Read already waiting holds the old deadline; the wake makes it load the new one.
  read_wake_->Notify();
  return Ok();
}

Result<> KcpConn::SetWriteDeadline(net::TimePoint t) {
  write_deadline_.store(t.time_since_epoch().count());
  write_wake_->Notify();
  return Ok();
}

// --- KcpListener --------------------------------------------------------------

KcpListener::KcpListener(net::PacketConnPtr pc, const Block& block, SessionOptions o)
    : pc_(std::move(pc)), block_(block), opts_(o), cipher_(block_), sender_(std::make_shared<Sender>(pc_, 0)) {}

std::shared_ptr<KcpListener> KcpListener::New(net::PacketConnPtr pc, const Block& block, SessionOptions o) {
  auto l = std::shared_ptr<KcpListener>(new KcpListener(std::move(pc), block, o));
  l->sender_->Start();
  task::Spawn(l->pc_->GetExecutor(), l->ReadLoop(), "kcp listen");
  return l;
}

Task<void> KcpListener::ReadLoop() {
  auto self = shared_from_this();
  while (!closed_.load()) {
    auto r = co_await pc_->WaitReadFrom();
    if (!r) {
      // The caller closed the socket (or it failed): no more sessions.
      error_ = r.error();
      Close();
      break;
    }
    auto c = r->buffer.Content();
    if (c.size() > kMtuLimit) continue;
    auto data = cipher_.Open(c);
    if (data.size() < kOverhead) continue;  // not ours: dropped without a word
    const std::string key = r->from.Unmapped().String();
    auto it = sessions_.find(key);
    KcpConnPtr s = it == sessions_.end() ? nullptr : it->second;
    uint32_t conv = 0, sn = 0;
    bool conv_known = false;
    if (IsFec(data)) {
      // Only a data shard long enough to hold a KCP header reveals its conversation. A parity
      // shard can feed a known session but never starts one.
      if (Le16(data.data() + 4) == kTypeData && data.size() >= kFecHeaderSizePlus2 + kOverhead) {
        conv = Le32(data.data() + kFecHeaderSizePlus2);
        sn = Le32(data.data() + kFecHeaderSizePlus2 + kSnOffset);
        conv_known = true;
      }
    } else {
      conv = Le32(data.data());
      sn = Le32(data.data() + kSnOffset);
      conv_known = true;
    }
    if (s) {
      if (!conv_known || conv == s->Conv()) {
        s->Input(data);
        continue;
      }
      // A new conversation from the same address replaces the old one only
      // at its first segment.
      if (sn != 0) continue;
      (void)s->Close();
      // Close only posts its cleanup, so the entry is removed here to make room for the new
      // session under the same key.
      sessions_.erase(key);
      s = nullptr;
    }
    // Beyond these limits the datagram is dropped without an answer; a later resend by the peer
    // can still open the session.
    if (!conv_known || backlog_.size() >= kAcceptBacklog || sessions_.size() >= kMaxSessions) continue;
    auto ns = std::make_shared<KcpConn>(pc_->GetExecutor(), sender_, r->from, conv, block_, opts_);
    ns->listener_ = weak_from_this();
    ns->Start();
    // The datagram that opened the session also carries its first data, so it is fed in before
    // Accept can hand the session out.
    ns->Input(data);
    sessions_.emplace(key, ns);
    backlog_.push_back(ns);
    accept_wake_->Notify();
  }
}

Task<Result<KcpConnPtr>> KcpListener::Accept() {
  for (;;) {
    if (!backlog_.empty()) {
      auto s = std::move(backlog_.front());
      backlog_.pop_front();
      co_return s;
    }
    if (closed_.load()) {
      if (error_) co_return Fail(error_->Wrap("kcp: accept"));
      co_return Fail(ErrListenerClosed);
    }
    co_await accept_wake_->Wait();
  }
}

void KcpListener::Forget(const net::AddrPort& a, const KcpConn* c) {
  auto it = sessions_.find(a.Unmapped().String());
  // The pointer check matters when an address was reused: the old session's delayed cleanup must
  // not erase its successor.
  if (it != sessions_.end() && it->second.get() == c) sessions_.erase(it);
}

void KcpListener::Close() {
  if (closed_.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(pc_->GetExecutor(), [self] {
    self->sender_->Stop();
    self->accept_wake_->Notify();
    // Moved out first, so the Forget calls that these closes lead to find an empty map.
    auto sessions = std::move(self->sessions_);
    for (auto& [k, s] : sessions) (void)s->Close();
    self->backlog_.clear();
  });
}

}  // namespace nimbra::kcptun
