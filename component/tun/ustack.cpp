#include "component/tun/ustack.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/maphash/maphash.h"
#include "common/task/sync.h"
#include "common/pool/pool.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "component/tun/stack.h"
#include "component/tun/tun_io.h"
#include "log/log.h"

namespace nimbra::tun {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each direction holds up to kRing bytes in pooled 64 KiB chunks, borrowed
// as bytes arrive and given back as they are consumed, so an idle
// connection holds none. The receive window is scaled to match.
constexpr size_t kChunk = pool::kMaxSize;
constexpr size_t kChunks = 8;
constexpr size_t kRing = kChunk * kChunks;
constexpr uint8_t kWindowShift = 4;  // kRing >> 4 fits the 16-bit field
static_assert((kRing >> kWindowShift) <= 0xffff);
constexpr int kMaxRetries = 8;
constexpr auto kMinRto = 200ms;
constexpr auto kMaxRto = 10s;

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

bool SeqLT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool SeqLE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

uint32_t RandomISS() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return gen();
}

// Bytes of one direction: position i of the content lies in chunk
// (head_ + i) / kChunk at (head_ + i) % kChunk.
class Ring {
 public:
  size_t Size() const { return size_; }
  size_t Free() const { return kRing - size_; }
  void Push(const uint8_t* p, size_t n) {
    n = std::min(n, Free());
    for (size_t i = 0; i < n;) {
      const size_t at = head_ + size_;
      if (at / kChunk == chunks_.size()) {
        if (chunks_.empty()) chunks_.reserve(kChunks + 1);
        chunks_.emplace_back(kChunk);
      }
      const size_t run = std::min(n - i, kChunk - at % kChunk);
      std::memcpy(Data(at / kChunk) + at % kChunk, p + i, run);
      size_ += run;
      i += run;
    }
  }
  // Copies n bytes starting `off` bytes into the content.
  void Peek(size_t off, uint8_t* out, size_t n) const {
    for (size_t i = 0; i < n;) {
      const size_t at = head_ + off + i;
      const size_t run = std::min(n - i, kChunk - at % kChunk);
      std::memcpy(out + i, Data(at / kChunk) + at % kChunk, run);
      i += run;
    }
  }
  void Drop(size_t n) {
    n = std::min(n, size_);
    head_ += n;
    size_ -= n;
    if (size_ == 0) {
      head_ = 0;
      std::vector<pool::Buffer>().swap(chunks_);
      return;
    }
    const size_t spent = head_ / kChunk;
    if (spent == 0) return;
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<long>(spent));
    head_ %= kChunk;
  }

 private:
  uint8_t* Data(size_t chunk) const { return reinterpret_cast<uint8_t*>(chunks_[chunk].Data()); }
  std::vector<pool::Buffer> chunks_;
  size_t head_ = 0, size_ = 0;
};

struct Tuple {
  std::array<uint8_t, 16> local{}, remote{};
  uint16_t lport = 0, rport = 0;
  friend bool operator==(const Tuple&, const Tuple&) = default;
};

Tuple MakeTuple(const net::AddrPort& local, const net::AddrPort& remote) {
  Tuple t;
  auto put = [](const net::IP& ip, std::array<uint8_t, 16>& out) {
    if (ip.is_v4()) {
      auto b = ip.to_v4().to_bytes();
      std::memcpy(out.data(), b.data(), 4);
    } else {
      auto b = ip.to_v6().to_bytes();
      std::memcpy(out.data(), b.data(), 16);
    }
  };
  put(local.addr, t.local);
  put(remote.addr, t.remote);
  t.lport = local.port;
  t.rport = remote.port;
  return t;
}

class NetStackImpl;

enum class State { SynSent, SynRcvd, Established, FinWait1, FinWait2, CloseWait, Closing, LastAck, TimeWait, Closed };

// A wake-up for one coroutine waiting on the connection's executor; notified
// from any thread. The notification is posted, so it always runs after the
// waiter has suspended.
class Waker {
 public:
  explicit Waker(const Executor& ex) : timer_(std::make_shared<asio::steady_timer>(ex)) {}
  Task<void> Wait(Clock::time_point until) {
    auto t = timer_;
    t->expires_at(until);
    co_await t->async_wait(use_nothrow);
  }
  void Notify() {
    asio::post(timer_->get_executor(), [t = timer_] { t->cancel(); });
  }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

class TcpConn final : public net::Conn {
 public:
  std::shared_ptr<TcpConn> Self() { return std::static_pointer_cast<TcpConn>(shared_from_this()); }
  TcpConn(std::shared_ptr<NetStackImpl> stack, Executor ex, net::AddrPort local, net::AddrPort remote, uint32_t mss)
      : stack_(std::move(stack)), ex_(ex), local_(local), remote_(remote), mss_(mss), reader_(ex), writer_(ex),
        rto_timer_(ex) {}

  Executor GetExecutor() const override { return ex_; }
  net::Addr LocalAddr() const override { return net::Addr::Tcp(local_); }
  net::Addr RemoteAddr() const override { return net::Addr::Tcp(remote_); }
  Result<> SetReadDeadline(net::TimePoint t) override {
    read_deadline_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
    reader_.Notify();
    return Ok();
  }
  Result<> SetWriteDeadline(net::TimePoint t) override {
    write_deadline_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
    writer_.Notify();
    return Ok();
  }

  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> Close() override;
  Result<> CloseWrite() override;

  // Called by the stack (device thread or any thread).
  void Segment(const ip::Packet& p);
  void StartActive();
  void StartPassive(const ip::Packet& syn);
  Task<Result<>> WaitEstablished(task::Context ctx);
  void Abort(const Error& e);
  void FlushAck();

  Tuple key;

 private:
  friend class NetStackImpl;
  void SendSegment(uint8_t flags, uint32_t seq, std::span<const uint8_t> payload, bool options = false);
  void SendAck() { SendSegment(ACK, snd_nxt_, {}); }
  // Data from the send ring (offset bytes past snd_una_) as one segment.
  void SendData(uint32_t seq, size_t offset, size_t n);
  // The most data one segment carries: the MSS, or a super-packet's worth.
  size_t SegmentMax() const;
  void TrySendLocked();
  void ArmRto();
  Task<void> RtoLoop();
  void OnRto();
  void Finish();  // to Closed; removes from the stack
  void ParseOptions(const ip::Packet& p);
  // The window field: unscaled in SYNs and without the peer's consent.
  uint16_t AdvertisedWindow(bool syn) const {
    if (syn || !wscale_ok_) return static_cast<uint16_t>(std::min<size_t>(0xffff, rcv_.Free()));
    return static_cast<uint16_t>(rcv_.Free() >> kWindowShift);
  }
  // Whether a segment without data starting at seq lies in the receive
  // window (a closed window takes rcv_nxt_ alone).
  bool Acceptable(uint32_t seq) const {
    const size_t wnd = rcv_.Free();
    if (wnd == 0) return seq == rcv_nxt_;
    return SeqLE(rcv_nxt_, seq) && SeqLT(seq, rcv_nxt_ + static_cast<uint32_t>(wnd));
  }
  size_t WindowBytes(uint16_t field, bool syn) const { return syn || !wscale_ok_ ? field : size_t{field} << kWindowShift; }
  net::TimePoint Deadline(const std::atomic<int64_t>& d) const {
    return net::TimePoint(net::TimePoint::duration(d.load(std::memory_order_relaxed)));
  }

  std::shared_ptr<NetStackImpl> stack_;
  Executor ex_;
  net::AddrPort local_, remote_;
  uint32_t mss_;

  std::mutex mu_;
  State state_ = State::Closed;
  uint32_t iss_ = 0, snd_una_ = 0, snd_nxt_ = 0, snd_wnd_ = 0, rcv_nxt_ = 0;
  // The highest sequence sent: going back to snd_una_ after a loss rewinds
  // snd_nxt_, and a receiver that kept later segments then acknowledges
  // past it.
  uint32_t snd_max_ = 0;
  uint8_t snd_wscale_ = 0;  // the peer's shift for its windows
  bool wscale_ok_ = false;
  uint32_t cwnd_ = 0, ssthresh_ = 1 << 30;
  Ring snd_, rcv_;
  bool fin_queued_ = false, fin_sent_ = false, fin_rcvd_ = false, write_closed_ = false, read_closed_ = false;
  bool accepted_ = false;
  std::optional<Error> err_;
  int retries_ = 0;
  int dup_acks_ = 0;
  Clock::duration srtt_{0}, rttvar_{0}, rto_{1s};
  std::optional<std::pair<uint32_t, Clock::time_point>> rtt_probe_;
  bool rto_armed_ = false;
  Clock::time_point rto_at_{};
  bool rto_loop_ = false;
  bool window_closed_ = false;  // the last advertisement was under one segment
  // Only a waiting reader or writer is woken (a wake-up is a post to the
  // connection's executor); set by the waiter, cleared by the waker.
  bool reader_waiting_ = false, writer_waiting_ = false;
  bool ack_pending_ = false;  // received bytes not yet acknowledged
  bool ack_queued_ = false;   // in the stack's list of deferred ACKs

  Waker reader_, writer_;
  asio::steady_timer rto_timer_;
  std::shared_ptr<task::Event> established_ = std::make_shared<task::Event>();
  std::atomic<int64_t> read_deadline_{net::kNoDeadline.time_since_epoch().count()};
  std::atomic<int64_t> write_deadline_{net::kNoDeadline.time_since_epoch().count()};
};

class NetStackImpl final : public NetStack, public std::enable_shared_from_this<NetStackImpl> {
 public:
  explicit NetStackImpl(Options o) : o_(std::move(o)) {}

  void Input(std::span<uint8_t> raw) override {
    if (closed_.load(std::memory_order_relaxed)) return;
    ip::Packet p;
    if (!ip::Parse(raw, p)) return;
    if (p.proto != ip::kTCP) {
      if (o_.other) o_.other(p);
      return;
    }
    net::AddrPort src(p.Src(), p.SrcPort()), dst(p.Dst(), p.DstPort());
    Tuple key = MakeTuple(dst, src);
    std::shared_ptr<TcpConn> c;
    {
      std::shared_lock lock(mu_);
      auto it = conns_.find(key);
      if (it != conns_.end()) c = it->second;
    }
    if (c) return c->Segment(p);
    const uint8_t flags = p.L4()[13];
    if (flags & RST) return;
    if ((flags & SYN) && !(flags & ACK) && o_.accept) {
      auto conn = std::make_shared<TcpConn>(shared_from_this(), task::Workers().Next(), dst, src, Mss(dst));
      conn->key = key;
      {
        std::unique_lock lock(mu_);
        conns_.emplace(key, conn);
      }
      conn->StartPassive(p);
      return;
    }
    RefuseLike(p, dst, src);
  }

  Task<Result<net::ConnPtr>> Dial(task::Context ctx, net::AddrPort dst) override {
    auto local_ip = OwnAddress(dst.addr.is_v4());
    if (!local_ip) co_return Fail(Error::New("no local address of the destination's family"));
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<TcpConn> conn;
    {
      std::unique_lock lock(mu_);
      for (int i = 0; i < 30000 && !conn; i++) {
        uint16_t port = static_cast<uint16_t>(next_port_++ % 28000 + 32768);
        net::AddrPort local(*local_ip, port);
        Tuple key = MakeTuple(local, dst);
        if (conns_.contains(key)) continue;
        conn = std::make_shared<TcpConn>(shared_from_this(), ex, local, dst, Mss(local));
        conn->key = key;
        conns_.emplace(key, conn);
      }
    }
    if (!conn) co_return Fail(Error::New("no free local port"));
    conn->StartActive();
    auto r = co_await conn->WaitEstablished(ctx);
    if (!r) {
      conn->Abort(r.error());
      co_return Fail(r.error());
    }
    co_return net::ConnPtr(conn);
  }

  Result<> SendUDP(const net::AddrPort& from, const net::AddrPort& to, std::span<const uint8_t> payload) override {
    pool::Buffer buf(payload.size() + 48);
    std::span<uint8_t> out(reinterpret_cast<uint8_t*>(buf.Data()), buf.Cap());
    size_t n = ip::BuildUDP(out, from, to, payload);
    if (n == 0) return Fail(ErrInvalidArgument);
    Output(out.first(n));
    return Ok();
  }

  void Close() override {
    closed_.store(true);
    std::vector<std::shared_ptr<TcpConn>> all;
    {
      std::unique_lock lock(mu_);
      for (auto& [k, c] : conns_) all.push_back(c);
    }
    for (auto& c : all) c->Abort(Error(ErrStackClosed));
  }

  size_t Connections() const override {
    std::shared_lock lock(mu_);
    return conns_.size();
  }

  void RunTimers() override {
    std::vector<std::shared_ptr<TcpConn>> all;
    {
      std::shared_lock lock(mu_);
      for (auto& [k, c] : conns_) all.push_back(c);
    }
    for (auto& c : all) c->OnRto();
  }
  Clock::time_point Now() const { return o_.now ? o_.now() : Clock::now(); }
  bool OwnClock() const { return static_cast<bool>(o_.now); }

  void Output(std::span<const uint8_t> pkt) {
    if (o_.output) o_.output(pkt);
  }
  bool Offloads() const { return static_cast<bool>(o_.output_offload); }
  bool DefersAcks() const { return o_.defer_acks; }
  void DeferAck(std::shared_ptr<TcpConn> c) {
    std::lock_guard lock(deferred_mu_);
    deferred_.push_back(std::move(c));
  }
  void Flush() override {
    thread_local std::vector<std::shared_ptr<TcpConn>> batch;
    {
      std::lock_guard lock(deferred_mu_);
      batch.swap(deferred_);
    }
    for (auto& c : batch) c->FlushAck();
    batch.clear();
  }
  uint32_t GsoMax() const { return o_.gso_max; }
  void OutputOffload(const ip::Offload& off, std::span<const uint8_t> pkt) { o_.output_offload(off, pkt); }
  void Remove(const Tuple& key) {
    std::unique_lock lock(mu_);
    conns_.erase(key);
  }
  void Accepted(std::shared_ptr<TcpConn> c) {
    if (!o_.accept) return;
    auto ex = c->GetExecutor();
    auto accept = o_.accept;
    net::AddrPort src = c->remote_, dst = c->local_;
    asio::post(ex, [accept, c = std::move(c), src, dst]() mutable { accept(std::move(c), src, dst); });
  }

 private:
  uint32_t Mss(const net::AddrPort& local) const {
    uint32_t hdr = local.addr.is_v4() ? 40 : 60;
    return o_.mtu > hdr + 64 ? o_.mtu - hdr : 536;
  }
  std::optional<net::IP> OwnAddress(bool v4) const {
    for (const auto& a : o_.addresses)
      if (a.is_v4() == v4) return a;
    return std::nullopt;
  }
  // A segment for no connection: RST (RFC 793 "reset generation").
  void RefuseLike(const ip::Packet& p, const net::AddrPort& local, const net::AddrPort& remote);

  Options o_;
  std::mutex deferred_mu_;
  std::vector<std::shared_ptr<TcpConn>> deferred_;
  mutable std::shared_mutex mu_;
  std::unordered_map<Tuple, std::shared_ptr<TcpConn>, maphash::Hasher<Tuple>> conns_;
  std::atomic<bool> closed_{false};
  uint32_t next_port_ = RandomISS();
};

// --- segments out ----------------------------------------------------------------

// Writes the IP and TCP headers of a segment with payload_len bytes to come
// into out (resized to the whole segment); returns the headers' length.
size_t BuildHeaders(std::vector<uint8_t>& out, const net::AddrPort& from, const net::AddrPort& to, uint8_t flags,
                    uint32_t seq, uint32_t ack, uint16_t wnd, std::span<const uint8_t> options, size_t payload_len) {
  const size_t th = 20 + options.size();
  const size_t len = th + payload_len;
  out.resize(40 + len);
  size_t ih = ip::BuildIPHeader(out, from.addr, to.addr, ip::kTCP, len);
  out.resize(ih + len);
  uint8_t* t = out.data() + ih;
  auto put16 = [](uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  };
  auto put32 = [](uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put16(t, from.port);
  put16(t + 2, to.port);
  put32(t + 4, seq);
  put32(t + 8, ack);
  t[12] = static_cast<uint8_t>((th / 4) << 4);
  t[13] = flags;
  put16(t + 14, wnd);
  t[18] = t[19] = 0;
  if (!options.empty()) std::memcpy(t + 20, options.data(), options.size());
  return ih + th;
}

void BuildSegment(std::vector<uint8_t>& out, const net::AddrPort& from, const net::AddrPort& to, uint8_t flags,
                  uint32_t seq, uint32_t ack, uint16_t wnd, std::span<const uint8_t> options,
                  std::span<const uint8_t> payload) {
  const size_t hl = BuildHeaders(out, from, to, flags, seq, ack, wnd, options, payload.size());
  if (!payload.empty()) std::memcpy(out.data() + hl, payload.data(), payload.size());
  const size_t ih = from.addr.is_v4() ? 20 : 40;
  ip::SetTransportChecksum(out, ih, out.size() - ih, ip::kTCP);
}

void NetStackImpl::RefuseLike(const ip::Packet& p, const net::AddrPort& local, const net::AddrPort& remote) {
  const uint8_t* t = p.L4();
  const uint8_t flags = t[13];
  uint32_t seq = static_cast<uint32_t>(t[4] << 24 | t[5] << 16 | t[6] << 8 | t[7]);
  uint32_t ack = static_cast<uint32_t>(t[8] << 24 | t[9] << 16 | t[10] << 8 | t[11]);
  size_t hl = static_cast<size_t>(t[12] >> 4) * 4;
  uint32_t len = static_cast<uint32_t>(p.l4_len - hl) + ((flags & SYN) ? 1 : 0) + ((flags & FIN) ? 1 : 0);
  std::vector<uint8_t> out;
  if (flags & ACK)
    BuildSegment(out, local, remote, RST, ack, 0, 0, {}, {});
  else
    BuildSegment(out, local, remote, RST | ACK, 0, seq + len, 0, {}, {});
  Output(out);
}

void TcpConn::SendSegment(uint8_t flags, uint32_t seq, std::span<const uint8_t> payload, bool options) {
  uint8_t opts[8];
  size_t olen = 0;
  if (options) {
    opts[0] = 2, opts[1] = 4, opts[2] = static_cast<uint8_t>(mss_ >> 8), opts[3] = static_cast<uint8_t>(mss_);
    olen = 4;
    if (wscale_ok_ || state_ == State::SynSent) {
      opts[4] = 1, opts[5] = 3, opts[6] = 3, opts[7] = kWindowShift;  // NOP, window scale
      olen = 8;
    }
  }
  const bool syn = flags & SYN;
  if (flags & ACK) ack_pending_ = false;
  uint16_t wnd = AdvertisedWindow(syn);
  window_closed_ = WindowBytes(wnd, syn) < mss_;
  thread_local std::vector<uint8_t> out;
  BuildSegment(out, local_, remote_, flags, seq, (flags & ACK) ? rcv_nxt_ : 0, wnd, {opts, olen}, payload);
  stack_->Output(out);
}

void TcpConn::SendData(uint32_t seq, size_t offset, size_t n) {
  ack_pending_ = false;
  uint16_t wnd = AdvertisedWindow(false);
  window_closed_ = WindowBytes(wnd, false) < mss_;
  thread_local std::vector<uint8_t> out;
  const size_t hl = BuildHeaders(out, local_, remote_, ACK | PSH, seq, rcv_nxt_, wnd, {}, n);
  snd_.Peek(offset, out.data() + hl, n);
  const size_t ih = local_.addr.is_v4() ? 20 : 40;
  if (!stack_->Offloads()) {
    ip::SetTransportChecksum(out, ih, out.size() - ih, ip::kTCP);
    stack_->Output(out);
    return;
  }
  // The receiving kernel completes the checksum and cuts segments of mss_.
  ip::SetPartialChecksum(out, ih, out.size() - ih, ip::kTCP);
  ip::Offload off;
  off.flags = ip::kNeedsCsum;
  if (n > mss_) {
    off.gso_type = local_.addr.is_v4() ? ip::kGsoTcp4 : ip::kGsoTcp6;
    off.gso_size = static_cast<uint16_t>(mss_);
  }
  off.hdr_len = static_cast<uint16_t>(hl);
  off.csum_start = static_cast<uint16_t>(ih);
  off.csum_offset = 16;
  stack_->OutputOffload(off, out);
}

// --- handshakes ------------------------------------------------------------------

void TcpConn::ParseOptions(const ip::Packet& p) {
  const uint8_t* t = p.L4();
  size_t hl = static_cast<size_t>(t[12] >> 4) * 4;
  for (size_t i = 20; i < hl;) {
    uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    if (i + 1 >= hl) break;
    uint8_t len = t[i + 1];
    if (len < 2 || i + len > hl) break;
    if (kind == 2 && len == 4) mss_ = std::min<uint32_t>(mss_, static_cast<uint32_t>(t[i + 2] << 8 | t[i + 3]));
    if (kind == 3 && len == 3) {
      wscale_ok_ = true;
      snd_wscale_ = std::min<uint8_t>(t[i + 2], 14);
    }
    i += len;
  }
  if (mss_ < 64) mss_ = 64;
}

void TcpConn::StartPassive(const ip::Packet& syn) {
  std::lock_guard lock(mu_);
  const uint8_t* t = syn.L4();
  uint32_t seq = static_cast<uint32_t>(t[4] << 24 | t[5] << 16 | t[6] << 8 | t[7]);
  ParseOptions(syn);
  rcv_nxt_ = seq + 1;
  iss_ = RandomISS();
  snd_una_ = iss_;
  snd_nxt_ = snd_max_ = iss_ + 1;
  snd_wnd_ = static_cast<uint32_t>(t[14] << 8 | t[15]);  // not scaled in a SYN
  cwnd_ = 10 * mss_;
  state_ = State::SynRcvd;
  SendSegment(SYN | ACK, iss_, {}, true);
  ArmRto();
}

void TcpConn::StartActive() {
  std::lock_guard lock(mu_);
  iss_ = RandomISS();
  snd_una_ = iss_;
  snd_nxt_ = snd_max_ = iss_ + 1;
  cwnd_ = 10 * mss_;
  state_ = State::SynSent;
  SendSegment(SYN, iss_, {}, true);
  ArmRto();
}

Task<Result<>> TcpConn::WaitEstablished(task::Context ctx) {
  using namespace asio::experimental::awaitable_operators;
  auto ev = established_;
  auto done = ctx.Wait();
  auto est = ev->Wait();
  co_await (std::move(est) || std::move(done));
  std::lock_guard lock(mu_);
  if (err_) co_return Fail(*err_);
  if (state_ == State::SynSent) {
    auto e = ctx.Err();
    co_return Fail(e ? *e : Error(ErrTimeout));
  }
  co_return Ok();
}

// --- segments in -----------------------------------------------------------------

void TcpConn::Segment(const ip::Packet& p) {
  const uint8_t* t = p.L4();
  const uint8_t flags = t[13];
  const uint32_t seq = static_cast<uint32_t>(t[4] << 24 | t[5] << 16 | t[6] << 8 | t[7]);
  const uint32_t ack = static_cast<uint32_t>(t[8] << 24 | t[9] << 16 | t[10] << 8 | t[11]);
  const uint32_t wnd = static_cast<uint32_t>(t[14] << 8 | t[15]);
  const size_t hl = static_cast<size_t>(t[12] >> 4) * 4;
  std::span<const uint8_t> data(t + hl, p.l4_len - hl);
  bool wake_reader = false, wake_writer = false, established = false, accept = false, finish = false, defer = false;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Closed) return;
    if (flags & RST) {
      err_ = Error(state_ == State::SynSent ? ErrConnRefused : ErrConnReset);
      state_ = State::Closed;
      finish = true;
      wake_reader = wake_writer = established = true;
    } else if (state_ == State::SynSent) {
      if ((flags & (SYN | ACK)) == (SYN | ACK) && ack == iss_ + 1) {
        ParseOptions(p);
        rcv_nxt_ = seq + 1;
        snd_una_ = ack;
        snd_wnd_ = wnd;  // a SYN's window is never scaled
        state_ = State::Established;
        retries_ = 0;
        rto_armed_ = false;
        SendAck();
        established = true;
      }
    } else {
      if (flags & SYN) {
        // A repeated SYN (our SYN-ACK was lost): answer again.
        if (state_ == State::SynRcvd) SendSegment(SYN | ACK, iss_, {}, true);
        return;
      }
      if (flags & ACK) {
        if (state_ == State::SynRcvd && ack == iss_ + 1) {
          state_ = State::Established;
          snd_una_ = ack;
          retries_ = 0;
          rto_armed_ = false;
          accept = !accepted_;
          accepted_ = true;
        }
        if (SeqLT(snd_una_, ack) && SeqLE(ack, snd_max_)) {
          uint32_t acked = ack - snd_una_;
          size_t data_acked = std::min<size_t>(acked, snd_.Size());
          const bool fin_acked = acked > snd_.Size();
          snd_.Drop(data_acked);
          if (SeqLT(snd_nxt_, ack)) {
            // Bytes sent before a rewind arrived after all: resume after them.
            snd_nxt_ = ack;
            if (fin_acked) fin_sent_ = true;
          }
          if (rtt_probe_ && SeqLE(rtt_probe_->first, ack)) {
            auto sample = stack_->Now() - rtt_probe_->second;
            if (srtt_ == Clock::duration(0)) {
              srtt_ = sample;
              rttvar_ = sample / 2;
            } else {
              auto diff = srtt_ > sample ? srtt_ - sample : sample - srtt_;
              rttvar_ = (3 * rttvar_ + diff) / 4;
              srtt_ = (7 * srtt_ + sample) / 8;
            }
            rtt_probe_.reset();
          }
          rto_ = std::clamp<Clock::duration>(srtt_ + 4 * rttvar_, kMinRto, kMaxRto);
          snd_una_ = ack;
          retries_ = 0;
          // Slow start counts every acknowledged byte: one ACK may cover a
          // whole super-packet.
          if (cwnd_ < ssthresh_)
            cwnd_ = std::min<uint32_t>(cwnd_ + acked, 1u << 30);
          else
            cwnd_ += std::max<uint32_t>(1, mss_ * mss_ / cwnd_);
          wake_writer = std::exchange(writer_waiting_, false);
          if (fin_sent_ && ack == snd_nxt_) {
            if (state_ == State::FinWait1) state_ = State::FinWait2;
            else if (state_ == State::Closing) state_ = State::TimeWait;
            else if (state_ == State::LastAck) state_ = State::Closed;
          }
          rto_armed_ = snd_una_ != snd_nxt_;
          if (rto_armed_) rto_at_ = stack_->Now() + rto_;
          dup_acks_ = 0;
        } else if (ack == snd_una_ && data.empty() && !(flags & FIN) && snd_nxt_ != snd_una_ && wnd != 0 &&
                   ++dup_acks_ == 3) {
          // Fast retransmit: the receiver keeps only in-order bytes, so go
          // back to the first unacknowledged one.
          ssthresh_ = std::max<uint32_t>((snd_nxt_ - snd_una_) / 2, 2 * mss_);
          cwnd_ = ssthresh_;
          snd_nxt_ = snd_una_;
          fin_sent_ = false;
          rtt_probe_.reset();
        }
        const bool was_shut = snd_wnd_ == 0;
        snd_wnd_ = wnd << snd_wscale_;
        // An answer to a window probe: the peer is there, its window still
        // shut. Probing goes on for as long as such answers come.
        if (snd_wnd_ == 0 && ack == snd_una_) retries_ = 0;
        if (was_shut && snd_wnd_ != 0 && snd_nxt_ != snd_una_) {
          // The window opened past a probe it did not take: go on from the
          // probe's byte rather than leave a hole for the peer to report.
          snd_nxt_ = snd_una_;
          fin_sent_ = false;
          rtt_probe_.reset();
        }
      }
      bool ack_now = false, deferrable = false;
      bool in_order = seq == rcv_nxt_;
      if (!data.empty()) {
        in_order = false;
        if (seq == rcv_nxt_ && !fin_rcvd_) {
          size_t take = std::min(data.size(), rcv_.Free());
          if (!read_closed_) rcv_.Push(data.data(), take);
          rcv_nxt_ += static_cast<uint32_t>(take);
          wake_reader = take > 0 && std::exchange(reader_waiting_, false);
          in_order = take == data.size();  // else the rest comes again later
          deferrable = in_order;
        }
        ack_now = true;
      }
      if ((flags & FIN) && in_order && !fin_rcvd_) {
        fin_rcvd_ = true;
        rcv_nxt_ += 1;
        wake_reader = true;
        ack_now = true;
        deferrable = false;
        if (state_ == State::Established) state_ = State::CloseWait;
        else if (state_ == State::FinWait1) state_ = fin_sent_ && snd_una_ == snd_nxt_ ? State::TimeWait : State::Closing;
        else if (state_ == State::FinWait2) state_ = State::TimeWait;
      } else if (flags & FIN) {
        ack_now = true;  // out of order or repeated: tell where we are
        deferrable = false;
      } else if (data.empty() && !Acceptable(seq)) {
        // An old or out-of-window sequence (a zero-window probe is one):
        // the answer tells the peer where we are and what window is open,
        // so a lost window update cannot stall it.
        ack_now = true;
      }
      if (ack_now) ack_pending_ = true;
      if (state_ != State::Closed) TrySendLocked();  // data segments carry the ACK
      if (ack_pending_ && state_ != State::Closed) {
        // In-order data is acknowledged once per batch of input; anything
        // else at once (duplicate ACKs drive the peer's fast retransmit).
        if (deferrable && stack_->DefersAcks()) {
          defer = !std::exchange(ack_queued_, true);
        } else {
          SendAck();
        }
      }
      if (state_ == State::TimeWait || state_ == State::Closed) {
        state_ = State::Closed;
        finish = true;
        wake_reader = wake_writer = true;
      }
    }
  }
  if (established) established_->Set();
  if (wake_reader) reader_.Notify();
  if (wake_writer) writer_.Notify();
  if (defer) stack_->DeferAck(Self());
  if (accept) stack_->Accepted(Self());
  if (finish) Finish();
}

void TcpConn::FlushAck() {
  std::lock_guard lock(mu_);
  ack_queued_ = false;
  if (ack_pending_ && state_ != State::Closed) SendAck();
}

void TcpConn::TrySendLocked() {
  if (state_ != State::Established && state_ != State::CloseWait && state_ != State::FinWait1 &&
      state_ != State::Closing && state_ != State::LastAck)
    return;
  const uint32_t window = std::min(snd_wnd_, cwnd_);
  for (;;) {
    const uint32_t inflight = snd_nxt_ - snd_una_;
    const size_t offset = inflight - (fin_sent_ ? 1 : 0);
    const size_t unsent = snd_.Size() > offset ? snd_.Size() - offset : 0;
    if (unsent == 0) break;
    if (inflight >= window) {
      if (snd_wnd_ == 0 && !rto_armed_) ArmRto();  // probe a closed window
      break;
    }
    size_t n = std::min<size_t>({unsent, SegmentMax(), window - inflight});
    if (!rtt_probe_) rtt_probe_.emplace(snd_nxt_ + static_cast<uint32_t>(n), stack_->Now());
    SendData(snd_nxt_, offset, n);
    snd_nxt_ += static_cast<uint32_t>(n);
    if (SeqLT(snd_max_, snd_nxt_)) snd_max_ = snd_nxt_;
  }
  const uint32_t inflight = snd_nxt_ - snd_una_;
  if (fin_queued_ && !fin_sent_ && inflight == snd_.Size()) {
    SendSegment(FIN | ACK, snd_nxt_, {});
    snd_nxt_ += 1;
    if (SeqLT(snd_max_, snd_nxt_)) snd_max_ = snd_nxt_;
    fin_sent_ = true;
  }
  if (snd_nxt_ != snd_una_ && !rto_armed_) ArmRto();
}

size_t TcpConn::SegmentMax() const {
  if (!stack_->Offloads()) return mss_;
  // Kept within 64 KiB of IP packet, the most a device reader takes.
  const size_t headers = local_.addr.is_v4() ? 20 : 40;
  const size_t cap = std::min<size_t>(stack_->GsoMax(), 65535) - headers - 20;
  return std::max<size_t>(mss_, cap);
}

void TcpConn::ArmRto() {
  rto_armed_ = true;
  rto_at_ = stack_->Now() + rto_;
  if (rto_loop_ || stack_->OwnClock()) return;
  rto_loop_ = true;
  // Posted: the caller holds the lock the loop takes first.
  asio::post(ex_, [self = Self()] { asio::co_spawn(self->ex_, self->RtoLoop(), asio::detached); });
}

Task<void> TcpConn::RtoLoop() {
  auto self = Self();
  for (;;) {
    Clock::time_point at;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::Closed || !rto_armed_) {
        rto_loop_ = false;
        co_return;
      }
      at = rto_at_;
    }
    rto_timer_.expires_at(at);
    co_await rto_timer_.async_wait(use_nothrow);
    if (Clock::now() >= at) OnRto();
  }
}

void TcpConn::OnRto() {
  bool abort = false;
  {
    std::lock_guard lock(mu_);
    if (!rto_armed_ || stack_->Now() < rto_at_ || state_ == State::Closed) return;
    if (++retries_ > kMaxRetries) {
      abort = true;
      SendSegment(RST | ACK, snd_nxt_, {});
    } else {
      rto_ = std::min<Clock::duration>(rto_ * 2, kMaxRto);
      rto_at_ = stack_->Now() + rto_;
      rtt_probe_.reset();
      if (state_ == State::SynSent) {
        SendSegment(SYN, iss_, {}, true);
      } else if (state_ == State::SynRcvd) {
        SendSegment(SYN | ACK, iss_, {}, true);
      } else {
        // A window probe going unanswered says nothing of congestion.
        if (snd_wnd_ != 0) {
          ssthresh_ = std::max<uint32_t>((snd_nxt_ - snd_una_) / 2, 2 * mss_);
          cwnd_ = mss_;
        }
        // Go back to the first unacknowledged byte.
        snd_nxt_ = snd_una_;
        fin_sent_ = false;
        uint32_t w = snd_wnd_;
        if (w == 0) snd_wnd_ = 1;  // a window probe
        TrySendLocked();
        snd_wnd_ = w == 0 ? 0 : snd_wnd_;
        if (snd_nxt_ == snd_una_) SendAck();
      }
    }
  }
  if (abort) Abort(Error(ErrTimeout));
}

void TcpConn::Abort(const Error& e) {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Closed) return;
    if (!err_) err_ = e;
    state_ = State::Closed;
  }
  established_->Set();
  reader_.Notify();
  writer_.Notify();
  Finish();
}

void TcpConn::Finish() {
  stack_->Remove(key);
  asio::post(ex_, [self = Self()] { self->rto_timer_.cancel(); });
}

// --- the stream ----------------------------------------------------------------

Task<Result<size_t>> TcpConn::Read(net::MutableBytes buf) {
  auto self = Self();
  for (;;) {
    bool update = false;
    {
      std::lock_guard lock(mu_);
      if (rcv_.Size() > 0) {
        size_t n = std::min(buf.size(), rcv_.Size());
        rcv_.Peek(0, reinterpret_cast<uint8_t*>(buf.data()), n);
        rcv_.Drop(n);
        update = window_closed_ && rcv_.Free() >= 2 * mss_ && state_ != State::Closed;
        if (update) SendAck();
        co_return n;
      }
      if (read_closed_) co_return Fail(ErrClosed);
      if (fin_rcvd_) co_return Fail(ErrEOF);
      if (err_) co_return Fail(*err_);
      reader_waiting_ = true;  // under the lock: new bytes wake us
    }
    auto deadline = Deadline(read_deadline_);
    if (deadline != net::kNoDeadline && net::Clock::now() >= deadline) co_return Fail(ErrTimeout);
    auto until = deadline == net::kNoDeadline ? Clock::time_point::max()
                                              : Clock::now() + (deadline - net::Clock::now());
    co_await reader_.Wait(until);
  }
}

Task<Result<size_t>> TcpConn::Write(net::ConstBytes buf) {
  auto self = Self();
  size_t done = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  while (done < buf.size()) {
    {
      std::lock_guard lock(mu_);
      if (err_) co_return Fail(*err_);
      if (write_closed_ || state_ == State::Closed) co_return Fail(ErrClosed);
      size_t room = snd_.Free();
      if (room > 0) {
        size_t n = std::min(room, buf.size() - done);
        snd_.Push(p + done, n);
        done += n;
        TrySendLocked();
        continue;
      }
      writer_waiting_ = true;
    }
    auto deadline = Deadline(write_deadline_);
    if (deadline != net::kNoDeadline && net::Clock::now() >= deadline) co_return Fail(ErrTimeout);
    auto until = deadline == net::kNoDeadline ? Clock::time_point::max()
                                              : Clock::now() + (deadline - net::Clock::now());
    co_await writer_.Wait(until);
  }
  co_return done;
}

Result<> TcpConn::CloseWrite() {
  std::lock_guard lock(mu_);
  if (write_closed_) return Ok();
  write_closed_ = true;
  if (state_ == State::Established || state_ == State::SynRcvd) state_ = State::FinWait1;
  else if (state_ == State::CloseWait) state_ = State::LastAck;
  else return Ok();
  fin_queued_ = true;
  TrySendLocked();
  return Ok();
}

Result<> TcpConn::Close() {
  (void)CloseWrite();
  bool abort = false;
  {
    std::lock_guard lock(mu_);
    read_closed_ = true;
    rcv_.Drop(rcv_.Size());
    // Unread data or a peer that never closes: no lingering half-open state.
    abort = state_ == State::SynSent;
  }
  reader_.Notify();
  writer_.Notify();
  if (abort) Abort(Error(ErrClosed));
  return Ok();
}

}  // namespace

std::shared_ptr<NetStack> NetStack::New(Options o) { return std::make_shared<NetStackImpl>(std::move(o)); }

// --- the TUN side ----------------------------------------------------------------

namespace {

// The user-space stack behind a TUN device: TCP through NetStack, UDP and
// echo as the system stack handles them.
class UserStack final : public Stack {
 public:
  explicit UserStack(StackOptions o) : o_(std::move(o)), io_(o_.device) {}
  ~UserStack() override { (void)Close(); }

  Result<> Start() override {
    NetStack::Options so;
    so.mtu = o_.device->MTU();
    so.defer_acks = true;
    auto handler = o_.handler;
    DeviceIO* io = &io_;
    so.output = [io](std::span<const uint8_t> pkt) { io->Write(pkt); };
    if (o_.device->Opts().gso) {
      so.output_offload = [io](const ip::Offload& off, std::span<const uint8_t> pkt) { io->Shared()->Write(off, pkt); };
      so.gso_max = o_.gso_max_size;
    }
    so.accept = [handler](net::ConnPtr c, net::AddrPort src, net::AddrPort dst) {
      auto ex = c->GetExecutor();
      task::Spawn(ex, handler->NewConnection(std::move(c), src, dst), "tun user conn");
    };
    so.other = [this](ip::Packet& p) { Other(p); };
    net_ = NetStack::New(std::move(so));
    auto stack = net_;
    return io_.Start([stack](Frame& f) { stack->Input(f.packet); }, [stack] { stack->Flush(); });
  }

  Result<> Close() override {
    if (closed_.exchange(true)) return Ok();
    io_.Stop();
    if (net_) net_->Close();
    return Ok();
  }

 private:
  void Other(ip::Packet& p) { io_.HandleUserSpace(p, *o_.handler); }

  StackOptions o_;
  DeviceIO io_;
  std::shared_ptr<NetStack> net_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<Stack> NewUserStack(StackOptions o) { return std::make_shared<UserStack>(std::move(o)); }

}  // namespace nimbra::tun
