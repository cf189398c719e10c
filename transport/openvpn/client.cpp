/*
 * Runs the client side of an OpenVPN tunnel over datagrams or a length-prefixed stream. One mux
 * coroutine reads the link and sorts packets by opcode into a control and a data queue. The
 * control channel adds message ids, acknowledgements, ordering and timed re-sends, and a
 * connection adapter above it carries TLS. The handshake runs reset, TLS, key exchange and push
 * request in that order, and only then creates the data channel that IP packets need. Later a
 * control loop answers the server's soft resets with fresh keys, while the previous data channel
 * stays readable for a while.
 */
#include "transport/openvpn/client.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/task/spawn.h"
#include "component/ca/ca.h"
#include "log/log.h"

namespace nimbra::openvpn {

using namespace asio::experimental::awaitable_operators;

namespace {

// The context's deadline as a socket deadline; a socket timeout after the
// context ended is the context's own error.
net::TimePoint DeadlineOf(const task::Context& ctx) {
  auto d = ctx.Deadline();
  return d ? *d : net::kNoDeadline;
}
Error ContextIOError(const task::Context& ctx, Error e) {
  if (e.Is(ErrTimeout))
    if (auto c = ctx.Err()) return *c;
  return e;
}

// Remembers the deadline last set in each direction, so a packet whose deadline is unchanged costs
// a comparison instead of a call on the socket. `last` must be this object's own read or write
// field, since mu guards those.
struct DeadlineCache {
  std::mutex mu;
  net::TimePoint read = net::kNoDeadline, write = net::kNoDeadline;
  template <class Set>
  Result<> Apply(net::TimePoint& last, net::TimePoint t, Set set) {
    std::lock_guard l(mu);
    if (last == t) return Ok();
    // A failed set returns before `last` changes, so the next call with the same deadline tries
    // again.
    NIMBRA_TRY_VOID(set(t));
    last = t;
    return Ok();
  }
};

// An asynchronous one-slot lock: a channel of capacity one.
struct Slot {
  // With capacity one the first send completes at once and holds the slot; a second send waits
  // until Give takes the token out.
  explicit Slot(const Executor& ex) : ch(ex, 1) {}
  Task<bool> Take(task::Context ctx) {
    auto send = ch.async_send(boost::system::error_code{}, true, use_nothrow);
    auto ended = ctx.Wait();
    auto r = co_await (std::move(send) || std::move(ended));
    // Index 0 is the send; another index means the context ended first, and the slot is not held.
    if (r.index() != 0) co_return false;
    auto [ec] = std::get<0>(r);
    co_return !ec;
  }
  // For the holder only: called by anyone else it would remove another writer's token and let two
  // writers in.
  void Give() { ch.try_receive([](boost::system::error_code, bool) {}); }
  task::Channel<bool> ch;
};

class DatagramPacketIO final : public PacketIO {
 public:
  // Kept unmapped because ReadPacket compares it with unmapped senders; an IPv4-mapped IPv6 form
  // would otherwise differ from the same plain IPv4 address.
  DatagramPacketIO(net::PacketConnPtr pc, net::AddrPort server) : pc_(std::move(pc)), server_(server.Unmapped()) {}
  Result<> Close() override { return pc_->Close(); }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return net::Addr::Udp(server_); }
  Executor GetExecutor() const override { return pc_->GetExecutor(); }
  bool IsDatagram() const override { return true; }
  Task<Result<pool::Buffer>> ReadPacket(task::Context ctx) override {
    auto pc = pc_;
    NIMBRA_CO_TRY_VOID(dl_.Apply(dl_.read, DeadlineOf(ctx), [&](net::TimePoint t) { return pc->SetReadDeadline(t); }));
    for (;;) {
      auto r = co_await pc_->WaitReadFrom();
      if (!r) co_return Fail(ContextIOError(ctx, r.error()));
      // Datagrams from other senders are dropped without extending the wait, as the deadline was
      // applied once before the loop.
      if (r->from.Unmapped() != server_) continue;
      co_return std::move(r->buffer);
    }
  }
  Task<Result<>> WritePacket(task::Context ctx, View p) override {
    auto pc = pc_;
    NIMBRA_CO_TRY_VOID(
        dl_.Apply(dl_.write, DeadlineOf(ctx), [&](net::TimePoint t) { return pc->SetWriteDeadline(t); }));
    auto r = co_await pc_->WriteTo(std::as_bytes(p), server_);
    if (!r) co_return Fail(ContextIOError(ctx, r.error()));
    co_return Ok();
  }

 private:
  net::PacketConnPtr pc_;
  net::AddrPort server_;
  DeadlineCache dl_;
};

class StreamPacketIO final : public PacketIO {
 public:
  explicit StreamPacketIO(net::ConnPtr c) : conn_(std::move(c)), slot_(conn_->GetExecutor()) {}
  Result<> Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  bool IsDatagram() const override { return false; }
  // Each packet on the stream is preceded by its length, two bytes with the high one first: 0x01
  // 0x02 announces 258 bytes.
  Task<Result<pool::Buffer>> ReadPacket(task::Context ctx) override {
    auto c = conn_;
    NIMBRA_CO_TRY_VOID(dl_.Apply(dl_.read, DeadlineOf(ctx), [&](net::TimePoint t) { return c->SetReadDeadline(t); }));
    uint8_t len[2];
    auto r = co_await ReadFull(std::span<uint8_t>(len, 2), true);
    if (!r) co_return Fail(ContextIOError(ctx, r.error()));
    size_t n = size_t(len[0]) << 8 | len[1];
    if (n == 0) co_return Fail(Error::New("empty openvpn tcp packet"));
    pool::Buffer b(n);
    b.Truncate(n);
    auto c2 = b.Content();
    // `first` is false: the length has been read, so an end of stream is a cut packet even before
    // its first byte.
    r = co_await ReadFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(c2.data()), n), false);
    if (!r) co_return Fail(ContextIOError(ctx, r.error()));
    co_return std::move(b);
  }
  Task<Result<>> WritePacket(task::Context ctx, View p) override {
    if (p.size() > 65535) co_return Failf("openvpn tcp packet too large: {}", p.size());
    auto c = conn_;
    NIMBRA_CO_TRY_VOID(
        dl_.Apply(dl_.write, DeadlineOf(ctx), [&](net::TimePoint t) { return c->SetWriteDeadline(t); }));
    // One write per frame, one frame at a time.
    bool got = co_await slot_.Take(ctx);
    // Take also fails when the channel itself fails while the context is still live; that case
    // reads as ErrClosed.
    if (!got) co_return Fail(ctx.Err() ? *ctx.Err() : Error(ErrClosed));
    pool::Buffer b(p.size() + 2);
    b.Reset();
    uint8_t len[2] = {static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
    b.Write(std::as_bytes(std::span<const uint8_t>(len, 2)));
    if (!p.empty()) b.Write(std::as_bytes(p));
    auto r = co_await conn_->Write(b.Content());
    // Released before the result is looked at, so a failed write does not leave later writers
    // waiting for the slot.
    slot_.Give();
    if (!r) co_return Fail(ContextIOError(ctx, r.error()));
    co_return Ok();
  }

 private:
  // Repeats short reads until `out` is full. `first` marks a packet boundary: an end of stream
  // with nothing read there passes through as ErrEOF, and anywhere else it becomes
  // ErrUnexpectedEOF. One of two length bytes followed by the end gives got = 1, hence the latter.
  Task<Result<>> ReadFull(std::span<uint8_t> out, bool first) {
    size_t got = 0;
    while (got < out.size()) {
      auto r = co_await conn_->Read(std::as_writable_bytes(out.subspan(got)));
      if (!r) {
        if (r.error().Is(ErrEOF) && (got > 0 || !first)) co_return Fail(ErrUnexpectedEOF);
        co_return Fail(r.error());
      }
      got += *r;
    }
    co_return Ok();
  }
  net::ConnPtr conn_;
  Slot slot_;
  DeadlineCache dl_;
};

Error Wrapf(const Error& e, const std::string& what) { return e.WithText(what + ": " + e.Message()); }

}  // namespace

PacketIOPtr NewDatagramPacketIO(net::PacketConnPtr pc, net::AddrPort server) {
  return std::make_shared<DatagramPacketIO>(std::move(pc), server);
}
PacketIOPtr NewTCPPacketIO(net::ConnPtr conn) { return std::make_shared<StreamPacketIO>(std::move(conn)); }

// ---------------------------------------------------------------------------
// Mux

PacketMux::PacketMux(PacketIOPtr io)
    : io_(std::move(io)), control_(io_->GetExecutor(), kControlQueue), data_(io_->GetExecutor(), kDataQueue) {}

// Moves packets from the link into the two queues until a read fails, the context ends or the mux
// closes. A full queue makes it wait, and meanwhile nothing is read for the other queue either.
// Closing on the way out makes waiting readers fail instead of hanging.
Task<void> PacketMux::Run(task::Context ctx) {
  // The spawned coroutine holds its own reference, so the mux lives until the loop has returned.
  auto self = shared_from_this();
  while (!ctx.IsDone() && !closed_.load()) {
    auto p = co_await io_->ReadPacket(ctx);
    if (!p) break;
    if (p->Empty()) continue;
    // The first byte holds the opcode in its upper five bits and the key id in the lower three:
    // 0x21 is opcode 4, key id 1.
    Opcode op = static_cast<uint8_t>(p->Content()[0]) >> 3;
    auto& q = IsControl(op) ? control_ : data_;
    auto send = q.async_send(boost::system::error_code{}, std::move(*p), use_nothrow);
    auto ended = done_.Wait();
    auto gone = ctx.Wait();
    auto r = co_await (std::move(send) || std::move(ended) || std::move(gone));
    if (r.index() != 0) break;
    auto [ec] = std::get<0>(r);
    if (ec) break;
  }
  (void)Close();
}

// Waits for a packet, the mux's end or the context's end, whichever is first; r's index tells them
// apart in that order. The two checks up front mean that a closed mux or ended context yields an
// error even with packets still queued.
Task<Result<pool::Buffer>> PacketMux::Take(task::Channel<pool::Buffer>& q, task::Context ctx) {
  if (closed_.load()) co_return Fail(ErrClosed);
  if (auto e = ctx.Err()) co_return Fail(*e);
  auto recv = q.async_receive(use_nothrow);
  auto ended = done_.Wait();
  auto gone = ctx.Wait();
  auto r = co_await (std::move(recv) || std::move(ended) || std::move(gone));
  if (r.index() == 1) co_return Fail(ErrClosed);
  if (r.index() == 2) co_return Fail(ctx.Err() ? *ctx.Err() : Error(ErrCanceled));
  auto [ec, b] = std::move(std::get<0>(r));
  if (ec) co_return Fail(ErrClosed);
  co_return std::move(b);
}

Task<Result<pool::Buffer>> PacketMux::ReadPacket(task::Context ctx) { return Take(control_, std::move(ctx)); }
Task<Result<pool::Buffer>> PacketMux::ReadDataPacket(task::Context ctx) { return Take(data_, std::move(ctx)); }

Result<> PacketMux::Close() {
  // The exchange lets just the first caller through, so repeated closes, including the one at the
  // end of Run, do nothing more.
  if (closed_.exchange(true)) return Ok();
  // Wakes readers blocked in Take and a Run blocked on a full queue; closing the link is for a Run
  // that waits in a read.
  done_.Set();
  (void)io_->Close();
  return Ok();
}

// ---------------------------------------------------------------------------
// Control channel

ControlChannel::ControlChannel(std::shared_ptr<PacketMux> io, std::shared_ptr<const TLSCrypt> crypt,
                               std::function<std::chrono::system_clock::time_point()> clock, SessionID local)
    : io_(std::move(io)), crypt_(std::move(crypt)), clock_(std::move(clock)), local_(local) {}

SessionID ControlChannel::RemoteSessionID() const {
  std::lock_guard l(mu_);
  return remote_;
}
uint8_t ControlChannel::KeyID() const {
  std::lock_guard l(mu_);
  return cur_.id;
}
size_t ControlChannel::Retransmits() const {
  std::lock_guard l(mu_);
  return retransmits_;
}
void ControlChannel::SetReadDeadline(net::TimePoint t) {
  std::lock_guard l(mu_);
  read_deadline_ = t;
}
void ControlChannel::SetWriteDeadline(net::TimePoint t) {
  std::lock_guard l(mu_);
  write_deadline_ = t;
}

// Call with mu_ held. Null means the id belongs to neither the current key nor the one before it.
ControlChannel::KeyState* ControlChannel::StateFor(uint8_t id) {
  if (id == cur_.id) return &cur_;
  if (old_ && old_->id == id) return &*old_;
  return nullptr;
}

// Call with mu_ held. Takes the oldest unsent acknowledgements and fills the remaining room with
// ones already sent, newest first, so that a lost packet's acknowledgements are repeated by later
// ones. Were kMaxPiggyAcks 4, pending 7, 8 and acked 4, 5, 6 would give 7, 8, 6, 5.
std::vector<uint32_t> ControlChannel::TakeAcks(KeyState& k) {
  size_t n = std::min(k.ack_pending.size(), kMaxPiggyAcks);
  std::vector<uint32_t> ids(k.ack_pending.begin(), k.ack_pending.begin() + static_cast<long>(n));
  k.ack_pending.erase(k.ack_pending.begin(), k.ack_pending.begin() + static_cast<long>(n));
  for (auto it = k.acked.rbegin(); it != k.acked.rend() && ids.size() < kMaxPiggyAcks; ++it)
    if (std::find(ids.begin(), ids.end(), *it) == ids.end()) ids.push_back(*it);
  // Only the first n ids are newly sent. Each is erased before it is appended, so acked stays free
  // of duplicates with the newest last; the example ends as 5, 6, 7, 8 after trimming.
  for (size_t i = 0; i < n; i++) {
    std::erase(k.acked, ids[i]);
    k.acked.push_back(ids[i]);
  }
  if (k.acked.size() > kMaxPiggyAcks) k.acked.erase(k.acked.begin(), k.acked.end() - static_cast<long>(kMaxPiggyAcks));
  return ids;
}

// Makes the current key the old one, replacing any older key, and opens the key the server's reset
// names. The reset counts as received: with message id 0, the next one expected is 1.
void ControlChannel::StartKey(const ControlPacket& reset) {
  std::lock_guard l(mu_);
  old_ = std::move(cur_);
  // The server moved on: what the old key still waits to have acknowledged
  // is not re-sent (its acknowledgements and repeats are still answered).
  old_->pending.clear();
  cur_ = KeyState{};
  cur_.id = reset.KeyID;
  cur_.recv_message = reset.MessageID + 1;
  // Not sent from here; the next Send on the new key carries this acknowledgement.
  cur_.ack_pending.push_back(reset.MessageID);
}

// Seals and writes one packet. Packet id, time and deadline are taken under the lock, while
// encoding and writing happen outside it, as a mutex must not be held across a co_await. A re-sent
// message keeps its MessageID but gets a new packet id here.
Task<Result<>> ControlChannel::WriteControlPacket(task::Context ctx, ControlPacket p) {
  uint32_t pid;
  uint32_t now;
  net::TimePoint dl;
  {
    std::lock_guard l(mu_);
    pid = ++send_packet_id_;
    now = static_cast<uint32_t>(std::chrono::system_clock::to_time_t(clock_()));
    dl = write_deadline_;
  }
  task::Context wctx = ctx;
  task::CancelFunc stop;
  // The stream deadline becomes a child context, which ends at that deadline or with ctx. stop
  // releases it on both ways out.
  if (dl != net::kNoDeadline) std::tie(wctx, stop) = task::Context::WithDeadline(ctx, dl);
  auto enc = p.Encode(crypt_.get(), pid, now);
  if (!enc) {
    if (stop) stop();
    co_return Fail(enc.error());
  }
  auto r = co_await io_->WritePacket(wctx, *enc);
  if (stop) stop();
  co_return r;
}

Task<Result<ControlPacket>> ControlChannel::ReadControlPacket(task::Context ctx) {
  net::TimePoint dl;
  {
    std::lock_guard l(mu_);
    dl = read_deadline_;
  }
  task::Context rctx = ctx;
  task::CancelFunc stop;
  if (dl != net::kNoDeadline) std::tie(rctx, stop) = task::Context::WithDeadline(ctx, dl);
  auto b = co_await io_->ReadPacket(rctx);
  if (stop) stop();
  // The child context reports both causes alike. Only when ctx itself is still live was it the
  // stream's deadline, which TLS above expects as a timeout.
  if (!b) {
    // An expired stream deadline reads as the stream's timeout.
    if (dl != net::kNoDeadline && !ctx.IsDone() && b.error().Is(ErrDeadlineExceeded)) co_return Fail(ErrTimeout);
    co_return Fail(b.error());
  }
  auto c = b->Content();
  auto d = DecodeControlPacket(crypt_.get(), View(reinterpret_cast<const uint8_t*>(c.data()), c.size()));
  if (!d) co_return Fail(d.error());
  co_return std::move(d->packet);
}

// Sends one reliable message on the current key and returns its id without waiting for the
// acknowledgement. The message is stored in pending before it is written, so an acknowledgement
// that arrives during the write finds its entry.
Task<Result<uint32_t>> ControlChannel::Send(task::Context ctx, Opcode op, View payload) {
  if (!HasMessageID(op)) co_return Failf("opcode {} cannot carry a reliable message", OpcodeString(op));
  if (payload.size() > kMaxControlPayload) co_return Failf("control message too long: {}", payload.size());
  ControlPacket p;
  SteadyClock::time_point due = SteadyClock::time_point::max();
  {
    std::lock_guard l(mu_);
    p.Op = op, p.KeyID = cur_.id, p.LocalSession = local_;
    p.AckIDs = TakeAcks(cur_);
    p.AckRemoteSession = remote_;
    p.MessageID = cur_.send_message++;
    p.Payload.assign(payload.begin(), payload.end());
    // first_wait_ stays zero until StartRetransmit runs; the message then keeps the latest
    // possible due time and is never picked by the timer.
    if (first_wait_.count() > 0) due = SteadyClock::now() + first_wait_;
    cur_.pending[p.MessageID] = Outgoing{p, due, first_wait_};
  }
  // Called after the lock is released because it takes mu_ itself.
  WakeRetransmit(due);
  uint32_t id = p.MessageID;
  auto w = co_await WriteControlPacket(ctx, std::move(p));
  if (!w) co_return Fail(w.error());
  co_return id;
}

Task<Result<>> ControlChannel::SendReset(task::Context ctx) {
  auto r = co_await Send(ctx, kHardResetClientV2, {});
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

// Writes acknowledgement packets until neither key has any left, the current key first. Were
// kMaxPiggyAcks 4, ten waiting ids would go as 4, 4 and 2. It writes nothing when none wait, for
// example because a Send has already carried them.
Task<Result<>> ControlChannel::SendAck(task::Context ctx) {
  for (;;) {
    ControlPacket p;
    {
      std::lock_guard l(mu_);
      KeyState* k = !cur_.ack_pending.empty() ? &cur_ : (old_ && !old_->ack_pending.empty()) ? &*old_ : nullptr;
      if (!k) co_return Ok();
      p.Op = kAckV1, p.KeyID = k->id, p.LocalSession = local_;
      p.AckIDs = TakeAcks(*k);  // the rest go with the next packet
      p.AckRemoteSession = remote_;
    }
    NIMBRA_CO_TRY_VOID(co_await WriteControlPacket(ctx, std::move(p)));
  }
}

// Returns the current key's messages in id order, one per call, and keeps those that come early.
// Acknowledgements in each packet are applied on the way. The returned message is only noted in
// ack_pending, so the caller must follow with SendAck or a Send.
Task<Result<ControlPacket>> ControlChannel::Read(task::Context ctx) {
  for (;;) {
    {
      std::lock_guard l(mu_);
      // An earlier gap may have been filled by the last message returned, so the store is checked
      // before the link is read.
      auto it = cur_.recv_pending.find(cur_.recv_message);
      if (it != cur_.recv_pending.end()) {
        ControlPacket p = std::move(it->second);
        cur_.recv_pending.erase(it);
        cur_.recv_message++;
        co_return p;
      }
    }
    auto pr = co_await ReadControlPacket(ctx);
    if (!pr) co_return Fail(pr.error());
    ControlPacket p = std::move(*pr);
    bool ack_due = false;
    {
      std::lock_guard l(mu_);
      // Learnt once, from the first packet that does not bear our own session id. Later packets to
      // the server repeat it, and key derivation needs it.
      if (remote_ == SessionID{} && p.LocalSession != local_) remote_ = p.LocalSession;
      KeyState* k = StateFor(p.KeyID);
      if (!k) {
        // Only the server's soft reset opens a new key; it is answered
        // (StartKey) by the caller.
        if (p.Op == kSoftResetV1 && p.MessageID == 0) co_return p;
        continue;
      }
      // Message ids restart with each key, so an acknowledgement clears only entries of the key
      // its packet names.
      for (auto id : p.AckIDs) k->pending.erase(id);
      if (HasMessageID(p.Op)) {
        // Bounded: a flood of distinct ids is not acknowledged one by one.
        if (std::find(k->ack_pending.begin(), k->ack_pending.end(), p.MessageID) == k->ack_pending.end() &&
            k->ack_pending.size() < 1024)
          k->ack_pending.push_back(p.MessageID);
      }
      if (p.Op == kAckV1) continue;
      // With recv_message at 5, id 3 is a repeat and is only acknowledged again, since our first
      // answer may have been lost. Id 7 has to wait for 5 and 6, and id 5 is returned.
      if (k != &cur_ || p.MessageID < cur_.recv_message) {
        ack_due = true;  // a repeat, or a message of the old key
      } else if (p.MessageID > cur_.recv_message) {
        if (cur_.recv_pending.size() < kMaxRecvPending || cur_.recv_pending.count(p.MessageID))
          cur_.recv_pending.emplace(p.MessageID, p);
        ack_due = true;
      } else {
        cur_.recv_message++;
        co_return p;
      }
    }
    // Done outside the block above, because SendAck locks mu_ too.
    if (ack_due) NIMBRA_CO_TRY_VOID(co_await SendAck(ctx));
  }
}

// Sends every unacknowledged message of both keys at once, whatever its due time, and leaves the
// timer's schedule as it was. It works on copies, since entries may be acknowledged and erased
// while the writes are under way.
Task<Result<>> ControlChannel::RetransmitPending(task::Context ctx) {
  std::vector<ControlPacket> copies;
  {
    std::lock_guard l(mu_);
    for (KeyState* k : {&cur_, old_ ? &*old_ : nullptr}) {
      if (!k) continue;
      auto acks = TakeAcks(*k);
      for (const auto& [_, o] : k->pending) {
        ControlPacket c = o.packet;
        c.AckIDs = acks;
        c.AckRemoteSession = remote_;
        copies.push_back(std::move(c));
      }
    }
  }
  for (auto& c : copies) NIMBRA_CO_TRY_VOID(co_await WriteControlPacket(ctx, std::move(c)));
  co_return Ok();
}

// Collects copies of the messages due at `now` and sets *next to the earliest due time left, or to
// the maximum when nothing is pending. Each one taken doubles its wait: from a first wait of 2 s
// the gaps run 2, 4, 8 s, up to kMaxRetransmitWait.
std::vector<ControlPacket> ControlChannel::TakeDue(SteadyClock::time_point now, SteadyClock::time_point* next) {
  std::vector<ControlPacket> due;
  *next = SteadyClock::time_point::max();
  std::lock_guard l(mu_);
  for (KeyState* k : {&cur_, old_ ? &*old_ : nullptr}) {
    if (!k) continue;
    std::vector<uint32_t> acks;
    bool took = false;
    for (auto& [_, o] : k->pending) {
      if (o.due <= now) {
        // Taken once per key and only when a packet is there to carry them; otherwise waiting
        // acknowledgements would be marked as sent without being sent.
        if (!took) acks = TakeAcks(*k), took = true;
        // The stored packet's acknowledgements date from its first sending, so the copy gets
        // current ones.
        ControlPacket c = o.packet;
        c.AckIDs = acks;
        c.AckRemoteSession = remote_;
        due.push_back(std::move(c));
        o.wait = std::min<SteadyClock::duration>(o.wait * 2, kMaxRetransmitWait);
        o.due = now + o.wait;
        retransmits_++;
      }
      *next = std::min(*next, o.due);
    }
  }
  // Tells WakeRetransmit how long the loop is going to sleep.
  retx_at_ = *next;
  return due;
}

// Shortens the loop's sleep when a new message is due before everything the loop knows of. Without
// a timer, as on a stream link, there is nothing to wake.
void ControlChannel::WakeRetransmit(SteadyClock::time_point due) {
  std::shared_ptr<asio::steady_timer> t;
  {
    std::lock_guard l(mu_);
    if (!retx_timer_ || due >= retx_at_) return;
    retx_at_ = due;
    t = retx_timer_;
  }
  // The loop waits on the channel's executor; a wake-up early is harmless.
  asio::post(t->get_executor(), [t, due] {
    // Checked again on the timer's executor, because the loop may have picked an earlier expiry
    // since. Cancelling completes the wait, and the loop then works out its next due time afresh.
    if (due < t->expiry()) t->cancel();
  });
}

// Only the first call has an effect; the existing timer marks the loop as started. Messages sent
// before it had no due time and get one here.
void ControlChannel::StartRetransmit(task::Context ctx, SteadyClock::duration first) {
  {
    std::lock_guard l(mu_);
    if (retx_timer_) return;
    first_wait_ = first;
    retx_timer_ = std::make_shared<asio::steady_timer>(io_->GetExecutor());
    auto now = SteadyClock::now();
    for (auto& [_, o] : cur_.pending) o.due = now + first, o.wait = first;
  }
  task::Spawn(io_->GetExecutor(), RetransmitLoop(shared_from_this(), ctx), "openvpn control retransmit");
}

// Sends what is due, then sleeps until the next due time, a wake-up or the context's end. `self`
// keeps the channel alive meanwhile, and a failed write ends the loop.
Task<void> ControlChannel::RetransmitLoop(std::shared_ptr<ControlChannel> self, task::Context ctx) {
  auto timer = self->retx_timer_;
  while (!ctx.IsDone()) {
    SteadyClock::time_point next;
    auto due = self->TakeDue(SteadyClock::now(), &next);
    for (auto& c : due) {
      auto w = co_await self->WriteControlPacket(ctx, std::move(c));
      if (!w) co_return;
    }
    if (!due.empty()) continue;  // the clock moved while writing
    // With nothing pending this is the largest time point, so the loop sleeps until WakeRetransmit
    // or the context ends it.
    timer->expires_at(next);
    auto wait = timer->async_wait(use_nothrow);
    auto ended = ctx.Wait();
    co_await (std::move(wait) || std::move(ended));
  }
}

// Presents control messages as the byte stream TLS expects: a payload larger than buf is kept and
// handed out by later calls before the channel is read again.
Task<Result<size_t>> ControlConn::Read(net::MutableBytes buf) {
  // Call with mu_ held. Once drained, the buffer and its offset are reset together, so the next
  // payload starts at the front.
  auto take = [&]() -> size_t {
    size_t n = std::min(buf.size(), read_buf_.size() - read_off_);
    if (n) std::memcpy(buf.data(), read_buf_.data() + read_off_, n);
    read_off_ += n;
    if (read_off_ == read_buf_.size()) read_buf_.clear(), read_off_ = 0;
    return n;
  };
  {
    std::lock_guard l(mu_);
    if (closed_) co_return Fail(ErrClosed);
    if (read_off_ < read_buf_.size()) co_return take();
  }
  for (;;) {
    // A connection's Read has no context parameter, so its time limit comes from the channel's
    // read deadline.
    auto p = co_await ch_->Read(task::Context::Background());
    if (!p) co_return Fail(p.error());
    // Comes before the filter below, so messages that carry no TLS bytes are acknowledged as well.
    NIMBRA_CO_TRY_VOID(co_await ch_->SendAck(task::Context::Background()));
    if (p->Op != kControlV1 || p->Payload.empty()) continue;
    std::lock_guard l(mu_);
    read_buf_.insert(read_buf_.end(), p->Payload.begin(), p->Payload.end());
    co_return take();
  }
}

Task<Result<size_t>> ControlConn::Write(net::ConstBytes buf) {
  {
    std::lock_guard l(mu_);
    if (closed_) co_return Fail(ErrClosed);
  }
  // A TLS flight (a long certificate chain) is cut to the control MTU.
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  // Each piece is a reliable message of its own. Were kMaxControlPayload 1000, a write of 2500
  // bytes would go as 1000, 1000 and 500. Success means the pieces were written, not that the
  // server acknowledged them.
  for (size_t off = 0; off < buf.size();) {
    size_t n = std::min(buf.size() - off, kMaxControlPayload);
    auto r = co_await ch_->Send(task::Context::Background(), kControlV1, View(p + off, n));
    if (!r) co_return Fail(r.error());
    off += n;
  }
  co_return buf.size();
}

Result<> ControlConn::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return Ok();
    closed_ = true;
  }
  // The TLS connection of a renegotiation does not own the link; closing it must leave the running
  // tunnel open.
  if (!owns_io_) return Ok();
  return ch_->IO()->Close();
}

// ---------------------------------------------------------------------------
// Client

namespace {

const auto kReference = std::chrono::steady_clock::now() - std::chrono::hours(1);
// A plain tick count, so that the last send and receive times fit in atomics.
int64_t NowMark() { return (std::chrono::steady_clock::now() - kReference).count(); }

// Reads certificates until the PEM reader finds no more. The store takes its own reference to each
// one it accepts, so x is freed either way, and *added lets the caller refuse a text without a
// usable certificate.
std::shared_ptr<X509_STORE> StoreFromPEM(const std::string& pem, int* added) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  *added = 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store.get(), x) == 1) (*added)++;
    X509_free(x);
  }
  BIO_free(bio);
  return store;
}

X509* FromDer(const tls::Der& d) {
  // d2i_X509 advances the pointer it is given, so it gets a local copy. It returns null on
  // malformed input, and the caller frees the result.
  const unsigned char* p = d.data();
  return d2i_X509(nullptr, &p, static_cast<long>(d.size()));
}

// The server's chain against our CA, for the server purpose; names are
// not compared (the server is known by its certificate, as the peer expects).
Result<> VerifyServer(const std::shared_ptr<X509_STORE>& store, const tls::ConnectionState& st) {
  if (st.PeerCertificates.empty()) return Fail(Error::New("openvpn server did not provide certificate"));
  X509* leaf = FromDer(st.PeerCertificates[0]);
  if (!leaf) return Fail(Error::New("x509: malformed server certificate"));
  // Certificates after the leaf are only candidates for building the path; trust comes from the
  // store alone. One that does not parse is left out.
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (size_t i = 1; i < st.PeerCertificates.size(); i++)
    if (X509* x = FromDer(st.PeerCertificates[i])) sk_X509_push(chain, x);
  X509_STORE_CTX* c = X509_STORE_CTX_new();
  // The purpose must be set between init and verify, so that a certificate not meant for a TLS
  // server fails. The && stops at the first step that fails.
  int ok = X509_STORE_CTX_init(c, store.get(), leaf, chain) == 1 &&
           X509_STORE_CTX_set_purpose(c, X509_PURPOSE_SSL_SERVER) == 1 && X509_verify_cert(c) == 1;
  // Read before the context that holds it is freed.
  int err = X509_STORE_CTX_get_error(c);
  X509_STORE_CTX_free(c);
  // Frees the stack together with its certificates; the leaf was never pushed, so it is freed
  // separately.
  sk_X509_pop_free(chain, X509_free);
  X509_free(leaf);
  if (!ok) return Failf("x509: {}", X509_verify_cert_error_string(err));
  return Ok();
}

}  // namespace

// Builds the client and starts reading the link, but sends nothing until Handshake. The config is
// kept as a pointer, not copied, so it must outlive the client.
Result<std::shared_ptr<Client>> Client::New(const ClientConfig* cfg, PacketIOPtr io) {
  if (!cfg) return Fail(ErrNilConfig);
  if (!io) return Fail(Error::New("nil openvpn packet io"));
  std::shared_ptr<const TLSCrypt> crypt;
  if (!cfg->TLSCryptKey.empty()) {
    NIMBRA_TRY(auto t, TLSCrypt::New(cfg->TLSCryptKey, true));
    crypt = std::move(t);
  }
  NIMBRA_TRY(auto sid, NewSessionID());
  std::shared_ptr<Client> c(new Client());
  c->config_ = cfg;
  // Rooted in the background context so that the loops run until Close cancels them, not just as
  // long as a handshake's context.
  auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
  c->cancel_ = cancel;
  c->run_ctx_ = ctx;
  c->mux_ = std::make_shared<PacketMux>(std::move(io));
  task::Spawn(c->mux_->GetExecutor(), c->mux_->Run(ctx), "openvpn mux");
  c->control_ = std::make_shared<ControlChannel>(c->mux_, crypt, [] { return std::chrono::system_clock::now(); }, sid);
  // A stream link delivers every message; a datagram link may lose any.
  if (c->mux_->IsDatagram()) c->control_->StartRetransmit(ctx);
  // One slot, taken by WriteDataPacket for each packet.
  c->write_sem_ = std::make_unique<task::Channel<bool>>(c->mux_->GetExecutor(), 1);
  c->MarkSend();
  c->MarkReceive();
  return c;
}

// Serves the control channel after the handshake: soft resets start a renegotiation, and other
// messages are just acknowledged. It holds the client weakly, since a strong reference would keep
// the destructor, and so Close, from running.
Task<void> Client::ControlLoop(std::weak_ptr<Client> weak, std::shared_ptr<ControlChannel> ch, task::Context ctx) {
  while (!ctx.IsDone()) {
    auto p = co_await ch->Read(ctx);
    if (!p) {
      if (p.error().Is(ErrClosed) || ctx.IsDone()) co_return;
      continue;  // a packet that did not decode
    }
    if (p->Op == kSoftResetV1 && p->KeyID != ch->KeyID()) {
      // The strong reference lasts only for this renegotiation, during which the client must not
      // go away.
      auto self = weak.lock();
      if (!self) co_return;
      auto r = co_await self->Renegotiate(ctx, std::move(*p));
      if (!r) {
        // The old keys die at the server soon: end the tunnel now, so the
        // next use opens a new one.
        if (!ctx.IsDone()) log::Warnln("[OpenVPN] key renegotiation failed: %s", r.error().Message());
        (void)self->Close();
        co_return;
      }
      continue;
    }
    auto a = co_await ch->SendAck(ctx);
    if (!a) co_return;
  }
}

Client::~Client() { (void)Close(); }

void Client::MarkSend() { last_send_.store(NowMark()); }
void Client::MarkReceive() { last_receive_.store(NowMark()); }
std::chrono::nanoseconds Client::SinceSend() const { return std::chrono::nanoseconds(NowMark() - last_send_.load()); }
std::chrono::nanoseconds Client::SinceReceive() const {
  return std::chrono::nanoseconds(NowMark() - last_receive_.load());
}

// Also run by the destructor, possibly before any handshake, hence the null checks. Cancelling
// comes first so that the loops see an ended context when their reads fail, and ControlLoop does
// not log that as a failed renegotiation.
Result<> Client::Close() {
  if (cancel_) cancel_();
  if (reneg_tls_) (void)reneg_tls_->Close();
  if (tls_conn_) (void)tls_conn_->Close();
  if (mux_) (void)mux_->Close();
  return Ok();
}

// Skips other messages until the server answers our reset. Reading that answer also records the
// server's session id in the channel.
Task<Result<>> Client::WaitServerReset(task::Context ctx) {
  // Over UDP the channel's timer re-sends the reset until it is answered.
  for (;;) {
    auto p = co_await control_->Read(ctx);
    if (!p)
      co_return Fail(Wrapf(p.error(), fmt::format("read hard reset response after {} retransmits",
                                                  control_->Retransmits())));
    if (p->Op == kHardResetServerV1) co_return Fail(Error::New("openvpn server replied with unsupported key method 1 reset"));
    if (p->Op == kHardResetServerV2) co_return co_await control_->SendAck(ctx);
  }
}

Result<tls::ConfigPtr> Client::TLSConfig() const {
  int added = 0;
  auto store = StoreFromPEM(config_->CA, &added);
  if (added == 0) return Fail(Error::New("parse openvpn ca certificate"));
  auto cfg = std::make_shared<tls::Config>();
  auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; };
  // A client certificate is offered only when both parts are present; text made of nothing but
  // white space counts as absent.
  if (!blank(config_->Cert) && !blank(config_->Key)) {
    auto kp = ca::ParseKeyPair(config_->Cert, config_->Key);
    if (!kp) return Fail(Wrapf(kp.error(), "parse client certificate/key"));
    auto pair = *kp;
    cfg->GetClientCertificate = [pair] { return pair; };
  }
  // Turns off the TLS library's own check, which would also compare names. VerifyConnection below
  // takes its place and is then the only check of the server's certificate, so the two lines must
  // stay together.
  cfg->InsecureSkipVerify = true;
  cfg->ClientSessionCache = nullptr;
  cfg->VerifyConnection = [store](const tls::ConnectionState& st) { return VerifyServer(store, st); };
  return cfg;
}

// The record may arrive in several TLS reads, so the bytes are gathered and parsed again from the
// start each time. Reading goes on only while the parser's error text contains "truncated", which
// makes that word part of the contract with ParseServerKeyMethod2Record.
Task<Result<KeyMethod2Record>> Client::ReadServerKeyMethod(tls::ConnPtr conn, task::Context ctx) {
  Bytes got;
  uint8_t buf[4096];
  for (;;) {
    if (auto d = ctx.Deadline()) (void)conn->SetReadDeadline(*d);
    auto n = co_await conn->Read(std::as_writable_bytes(std::span<uint8_t>(buf)));
    if (!n) co_return Fail(Wrapf(n.error(), "read key method 2 server record"));
    got.insert(got.end(), buf, buf + *n);
    auto r = ParseServerKeyMethod2Record(got);
    if (r) co_return r;
    if (r.error().Message().find("truncated") == std::string::npos || got.size() > kMaxTLSRead)
      co_return Fail(r.error());
  }
}

// Gathers bytes until a push reply parses, and gives up when a read fails or more than kMaxTLSRead
// bytes have come in.
Task<Result<PushReply>> Client::ReadPushReply(task::Context ctx) {
  Bytes got;
  uint8_t buf[4096];
  for (;;) {
    if (auto d = ctx.Deadline()) (void)tls_conn_->SetReadDeadline(*d);
    auto n = co_await tls_conn_->Read(std::as_writable_bytes(std::span<uint8_t>(buf)));
    if (!n) {
      // An end of stream after part of a reply, with the context already over, is reported as the
      // context's error, the actual cause.
      if (n.error().Is(ErrEOF) && !got.empty() && ctx.Err()) co_return Fail(*ctx.Err());
      co_return Fail(Wrapf(n.error(), "read push reply"));
    }
    got.insert(got.end(), buf, buf + *n);
    std::string_view s(reinterpret_cast<const char*>(got.data()), got.size());
    if (s.find('\0') != std::string_view::npos || s.find("PUSH_REPLY") != std::string_view::npos) {
      auto r = ParsePushReply(s.substr(0, s.find('\0')));
      if (r) co_return r;
    }
    if (got.size() > kMaxTLSRead) co_return Fail(Error::New("read push reply: reply too long"));
  }
}

// The part a handshake and a renegotiation share: TLS over the control channel, an exchange of key
// method 2 records, then key derivation. The remote session id must be known by now. The TLS
// connection is returned with the keys because the handshake goes on to use it.
Task<Result<Client::Keys>> Client::NegotiateKeys(task::Context ctx, bool owns_io) {
  NIMBRA_CO_TRY(auto tcfg, TLSConfig());
  auto cc = std::make_shared<ControlConn>(control_, owns_io);
  // This limit stays on the control channel after the function returns, so both callers clear it
  // when they are done.
  if (auto d = ctx.Deadline()) (void)cc->SetDeadline(*d);
  auto t = co_await tls::Client(ctx, cc, tcfg);
  if (!t) co_return Fail(Wrapf(t.error(), "openvpn tls handshake"));
  tls::ConnPtr conn = *t;
  const auto& c = *config_;
  std::string user = c.Username;
  // For a name of only blanks the search returns npos, min picks the size, and the whole name is
  // erased.
  user.erase(0, std::min(user.size(), user.find_first_not_of(" \t\r\n")));
  while (!user.empty() && std::isspace(static_cast<unsigned char>(user.back()))) user.pop_back();
  auto rec = NewClientKeyMethod2Record(InstallScriptOptionsString(c.Proto, c.Cipher, c.Auth, c.CompLZO),
                                       InstallScriptPeerInfo(c.CompLZO, c.Cipher), user, c.Password);
  if (!rec) co_return Fail(rec.error());
  auto wire = rec->MarshalClient();
  auto w = co_await conn->Write(std::as_bytes(std::span<const uint8_t>(wire)));
  // The marshalled record contains the password and our key secrets. It is wiped before the result
  // is checked, so a failed write leaves no copy in this buffer.
  OPENSSL_cleanse(wire.data(), wire.size());
  if (!w) co_return Fail(Wrapf(w.error(), "write key method 2 client record"));
  NIMBRA_CO_TRY(auto server, co_await ReadServerKeyMethod(conn, ctx));
  // Each side contributes its half: ours comes from the record we sent, the server's from the one
  // just read.
  KeySource2 src;
  src.Client = rec->Sources.Client;
  src.Server = server.Sources.Server;
  auto km = DeriveClientKeyMaterial(c.DataCipherKeyLength(), src, control_->LocalSessionID(),
                                    control_->RemoteSessionID());
  // Wiped before km is checked, so the error return is covered too.
  OPENSSL_cleanse(src.Client.PreMaster.data(), src.Client.PreMaster.size());
  OPENSSL_cleanse(rec->Sources.Client.PreMaster.data(), rec->Sources.Client.PreMaster.size());
  if (!km) co_return Fail(Wrapf(km.error(), "derive data channel keys"));
  co_return Keys{std::move(conn), std::move(*km)};
}

// Brings the tunnel up and returns what the server pushed. A context without a deadline gets 30
// seconds, and stopper releases that timer on every return.
Task<Result<PushReply>> Client::Handshake(task::Context ctx) {
  task::CancelFunc stop;
  if (!ctx.Deadline()) std::tie(ctx, stop) = task::Context::WithTimeout(ctx, std::chrono::seconds(30));
  struct Stop {
    task::CancelFunc f;
    ~Stop() {
      if (f) f();
    }
  } stopper{stop};
  auto reset = co_await control_->SendReset(ctx);
  if (!reset) co_return Fail(Wrapf(reset.error(), "send hard reset"));
  NIMBRA_CO_TRY_VOID(co_await WaitServerReset(ctx));
  NIMBRA_CO_TRY(auto keys, co_await NegotiateKeys(ctx, true));
  tls_conn_ = keys.tls;
  const auto& c = *config_;
  static constexpr char kPushRequest[] = "PUSH_REQUEST";  // with its zero byte: 13 bytes
  auto pw = co_await tls_conn_->Write(std::as_bytes(std::span<const char>(kPushRequest, 13)));
  if (!pw) co_return Fail(Wrapf(pw.error(), "write push request"));
  NIMBRA_CO_TRY(auto reply, co_await ReadPushReply(ctx));
  // The handshake's limits end with it: acknowledgements, re-sends and
  // renegotiations come later.
  control_->SetReadDeadline(net::kNoDeadline);
  control_->SetWriteDeadline(net::kNoDeadline);
  push_ = reply;
  // Needs the pushed peer id as well as the keys, so it cannot be built before the reply is read.
  NIMBRA_CO_TRY(auto dc, DataChannel::New(keys.km, c.Cipher, c.Auth, reply.PeerID, control_->KeyID()));
  data_ = std::move(dc);
  // Started only now: during the handshake this coroutine reads the control channel itself, and a
  // second reader would take its messages. weak_from_this requires a client owned by a shared_ptr,
  // as New returns.
  task::Spawn(GetExecutor(), ControlLoop(weak_from_this(), control_, run_ctx_), "openvpn control");
  MarkSend();
  MarkReceive();
  co_return reply;
}

// Replaces the data keys while the tunnel keeps running. The Done guard clears the channel's
// deadlines on every return; left in place, they would make the control loop's later reads time
// out.
Task<Result<>> Client::Renegotiate(task::Context parent, ControlPacket reset) {
  auto [ctx, stop] = task::Context::WithTimeout(parent, kHandWindow);
  struct Done {
    ControlChannel* ch;
    task::CancelFunc stop;
    ~Done() {
      ch->SetReadDeadline(net::kNoDeadline);
      ch->SetWriteDeadline(net::kNoDeadline);
      stop();
    }
  } done{control_.get(), stop};
  const uint8_t key_id = reset.KeyID;
  control_->StartKey(reset);
  // Our own soft reset opens the key in our direction and acknowledges the
  // server's; TLS then starts afresh on the new key.
  auto sr = co_await control_->Send(ctx, kSoftResetV1, {});
  if (!sr) co_return Fail(Wrapf(sr.error(), "send soft reset"));
  NIMBRA_CO_TRY(auto keys, co_await NegotiateKeys(ctx, false));
  const auto& c = *config_;
  // Built as a local first, so a failure up to this point leaves the working data channel
  // untouched. No new push request is made; the peer id of the first reply stays in use.
  NIMBRA_CO_TRY(auto dc, DataChannel::New(keys.km, c.Cipher, c.Auth, push_.PeerID, key_id));
  // Packets the server sealed with the old keys before it switched still
  // open during the transition window.
  old_data_ = std::move(data_);
  old_until_ = std::chrono::steady_clock::now() + kTransitionWindow;
  data_ = std::move(dc);
  reneg_tls_ = std::move(keys.tls);
  renegotiations_++;
  log::Debugln("[OpenVPN] data channel keys renegotiated: key id %d", static_cast<int>(key_id));
  co_return Ok();
}

// Finds the data channel for a packet's key id, or null when the packet is to be dropped. The old
// channel has no timer: it is released by the first packet for it that comes after the window.
DataChannel* Client::DataFor(uint8_t key_id) {
  if (data_ && data_->KeyID() == key_id) return data_.get();
  if (old_data_ && old_data_->KeyID() == key_id) {
    if (std::chrono::steady_clock::now() < old_until_) return old_data_.get();
    old_data_.reset();
  }
  return nullptr;
}

// Seals and sends one payload. The slot is held until the link write ends, because all writers
// share write_buf_ and the write still reads from it. Give's destructor frees the slot on the
// error returns as well.
Task<Result<>> Client::WriteDataPacket(task::Context ctx, View payload, bool ip) {
  if (!data_) co_return Fail(ErrDataNotReady);
  auto send = write_sem_->async_send(boost::system::error_code{}, true, use_nothrow);
  auto ended = ctx.Wait();
  auto got = co_await (std::move(send) || std::move(ended));
  if (got.index() != 0) co_return Fail(ctx.Err() ? *ctx.Err() : Error(ErrCanceled));
  struct Give {
    task::Channel<bool>* ch;
    ~Give() { ch->try_receive([](boost::system::error_code, bool) {}); }
  } give{write_sem_.get()};
  write_buf_.clear();
  std::optional<uint8_t> prefix;
  // Only IP packets get the byte that marks them as not compressed; pings go without it.
  if (ip && config_->LZO()) prefix = kLZONone;
  NIMBRA_CO_TRY_VOID(data_->Encrypt(payload, write_buf_, prefix));
  NIMBRA_CO_TRY_VOID(co_await mux_->WritePacket(ctx, write_buf_));
  // Reached only after a successful write, so a failed one does not reset SinceSend.
  MarkSend();
  co_return Ok();
}

Task<Result<>> Client::WriteIPPacket(task::Context ctx, View packet) { return WriteDataPacket(std::move(ctx), packet, true); }
Task<Result<>> Client::WritePing(task::Context ctx) { return WriteDataPacket(std::move(ctx), kPingPayload, false); }

// Returns the next IP packet. Packets that are empty, name an unknown key or fail to decrypt are
// skipped without ending the read, whereas a failed decompression is returned as an error.
Task<Result<pool::Buffer>> Client::ReadIPPacket(task::Context ctx) {
  if (!data_) co_return Fail(ErrDataNotReady);
  for (;;) {
    auto b = co_await mux_->ReadDataPacket(ctx);
    if (!b) co_return Fail(b.error());
    auto c = b->Content();
    if (c.empty()) continue;
    // The low three bits of the first byte are the key id, which chooses between the current and
    // the previous keys.
    DataChannel* dc = DataFor(static_cast<uint8_t>(static_cast<uint8_t>(c[0]) & 7));
    if (!dc) continue;
    auto p = dc->Decrypt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(c.data()), c.size()));
    if (!p) continue;
    // Placed after decryption so that only packets that opened count as a sign of life; pings
    // count too, although they are not returned.
    MarkReceive();
    if (IsPingPacket(*p)) continue;
    View out = *p;
    if (config_->LZO() && !out.empty()) {
      auto d = LZO1XDecompressSafe(out, lzo_buf_);
      if (!d) co_return Fail(d.error());
      out = *d;
      // Output in lzo_buf_ is copied to a buffer of its own, since the next packet reuses
      // lzo_buf_. Otherwise `out` still points into b and is trimmed below.
      if (!out.empty() && out.data() == lzo_buf_.data()) {
        pool::Buffer u(out.size());
        u.Reset();
        u.Write(std::as_bytes(out));
        co_return std::move(u);
      }
    }
    // The payload lies inside b, so b is narrowed to it without a copy. If it starts 24 bytes in
    // and is 84 long, Advance(24) and Truncate(84) leave just those bytes.
    size_t off = static_cast<size_t>(reinterpret_cast<const std::byte*>(out.data()) - c.data());
    b->Advance(off);
    b->Truncate(out.size());
    co_return std::move(*b);
  }
}

}  // namespace nimbra::openvpn
