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
#include "component/tun/ipfrag.h"
#include "component/tun/stack.h"
#include "component/tun/tun_io.h"
#include "log/log.h"

namespace nimbra::tun {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each direction holds its bytes in pooled 64 KiB chunks, borrowed as bytes
// arrive and given back as they are consumed, so an idle connection holds
// none. The receive buffer starts at kRcvStart and grows with the measured
// bandwidth-delay product up to kRcvCap; the send buffer admits twice the
// congestion window, within [kSndMin, kSndCap].
constexpr size_t kChunk = pool::kMaxSize;
constexpr size_t kRcvStart = 8 * kChunk;
constexpr size_t kRcvCap = 64 * kChunk;
constexpr size_t kSndMin = 8 * kChunk;
constexpr size_t kSndCap = 64 * kChunk;
constexpr uint8_t kWindowShift = 7;  // kRcvCap >> 7 fits the 16-bit field
static_assert((kRcvCap >> kWindowShift) <= 0xffff);
// Timeouts in a row before a connection is given up: from the least RTO,
// doubling to the largest, over 100 s (RFC 1122 4.2.3.5), so a path that
// stalls for a while under load or a roaming peer keeps its connections.
constexpr int kMaxRetries = 15;
constexpr auto kMinRto = 200ms;
constexpr auto kMaxRto = 10s;
constexpr auto kMinPto = 10ms;    // a tail probe waits at least this long
constexpr auto kMaxAckDelay = 200ms;  // the peer may hold a lone segment's ACK this long
constexpr size_t kMaxOutOfOrder = 32;  // ranges kept past a hole
constexpr size_t kMaxSacked = 64;      // ranges of the scoreboard
constexpr uint32_t kDupThresh = 3;
// The timestamp clock ticks once per millisecond, so its 32 bits wrap only
// after the 24 days past which an old timestamp no longer rejects a segment.
constexpr auto kPawsIdle = std::chrono::hours(24 * 24);

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;
constexpr uint8_t kOptEnd = 0, kOptNop = 1, kOptMss = 2, kOptWscale = 3, kOptSackOk = 4, kOptSack = 5, kOptTs = 8;

bool SeqLT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool SeqLE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
uint32_t SeqMax(uint32_t a, uint32_t b) { return SeqLT(a, b) ? b : a; }

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t RandomISS() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return gen();
}

// Bytes of one direction: position i of the content lies in chunk
// (head_ + i) / kChunk at (head_ + i) % kChunk. Bytes may be written past
// the content's end (data received beyond a hole) and join it by Extend.
class Ring {
 public:
  size_t Size() const { return size_; }
  void Write(size_t off, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n;) {
      const size_t at = head_ + off + i;
      if (chunks_.empty()) chunks_.reserve(8);
      while (at / kChunk >= chunks_.size()) chunks_.emplace_back(kChunk);
      const size_t run = std::min(n - i, kChunk - at % kChunk);
      std::memcpy(Data(at / kChunk) + at % kChunk, p + i, run);
      i += run;
    }
    extent_ = std::max(extent_, off + n);
  }
  void Push(const uint8_t* p, size_t n) {
    Write(size_, p, n);
    size_ += n;
  }
  // The next n bytes past the end, written before, join the content.
  void Extend(size_t n) { size_ = std::min(size_ + n, extent_); }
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
    extent_ -= n;
    if (extent_ == 0) return Clear();
    const size_t spent = head_ / kChunk;
    if (spent == 0) return;
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<long>(spent));
    head_ %= kChunk;
  }
  void Clear() {
    head_ = size_ = extent_ = 0;
    std::vector<pool::Buffer>().swap(chunks_);
  }

 private:
  uint8_t* Data(size_t chunk) const { return reinterpret_cast<uint8_t*>(chunks_[chunk].Data()); }
  std::vector<pool::Buffer> chunks_;
  size_t head_ = 0, size_ = 0, extent_ = 0;
};

// Disjoint, ordered ranges [start, end) of sequence space.
struct SeqRange {
  uint32_t start = 0, end = 0;
};
class RangeSet {
 public:
  bool Empty() const { return r_.empty(); }
  size_t Count() const { return r_.size(); }
  const SeqRange& operator[](size_t i) const { return r_[i]; }
  const SeqRange& Front() const { return r_.front(); }
  // Adds [s, e), merging what it touches; refuses (false) a range that
  // would make more than max ranges.
  bool Add(uint32_t s, uint32_t e, size_t max) {
    size_t i = 0;
    while (i < r_.size() && SeqLT(r_[i].end, s)) i++;
    size_t j = i;
    while (j < r_.size() && SeqLE(r_[j].start, e)) j++;
    if (i == j) {
      if (r_.size() >= max) return false;
      if (r_.capacity() == 0) r_.reserve(max);
      r_.insert(r_.begin() + static_cast<long>(i), SeqRange{s, e});
      return true;
    }
    r_[i].start = SeqLT(s, r_[i].start) ? s : r_[i].start;
    r_[i].end = SeqMax(e, r_[j - 1].end);
    r_.erase(r_.begin() + static_cast<long>(i) + 1, r_.begin() + static_cast<long>(j));
    return true;
  }
  // Forgets everything below seq.
  void TrimBelow(uint32_t seq) {
    size_t n = 0;
    while (n < r_.size() && SeqLE(r_[n].end, seq)) n++;
    r_.erase(r_.begin(), r_.begin() + static_cast<long>(n));
    if (!r_.empty() && SeqLT(r_[0].start, seq)) r_[0].start = seq;
  }
  void PopFront() { r_.erase(r_.begin()); }
  // The range holding seq, or -1.
  int Find(uint32_t seq) const {
    for (size_t i = 0; i < r_.size(); i++) {
      if (SeqLT(seq, r_[i].start)) return -1;
      if (SeqLT(seq, r_[i].end)) return static_cast<int>(i);
    }
    return -1;
  }
  void Clear() { r_.clear(); }

 private:
  std::vector<SeqRange> r_;
};

// One segment in flight, as the scoreboard keeps it.
struct SentSeg {
  static constexpr uint8_t kSacked = 1, kLost = 2, kRetrans = 4, kFin = 8;
  uint32_t seq = 0, end = 0;
  Clock::time_point at;  // its last transmission
  uint8_t state = 0;
  uint32_t Len() const { return end - seq; }
};

// The segments in flight in sequence order: a ring that grows by doubling
// and keeps its storage, so sending allocates nothing once warm.
class SentSegs {
 public:
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  SentSeg& operator[](size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  SentSeg& Back() { return (*this)[size_ - 1]; }
  void PushBack(const SentSeg& s) {
    if (size_ == buf_.size()) Grow();
    (*this)[size_++] = s;
  }
  void PopFront() {
    head_ = (head_ + 1) & (buf_.size() - 1);
    size_--;
  }
  // Index of the first segment ending after seq.
  size_t EndingAfter(uint32_t seq) {
    size_t lo = 0, hi = size_;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (SeqLE((*this)[mid].end, seq)) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
  void Clear() {
    head_ = size_ = 0;
    if (buf_.size() > 256) std::vector<SentSeg>().swap(buf_);
  }

 private:
  void Grow() {
    std::vector<SentSeg> next(std::max<size_t>(16, buf_.size() * 2));
    for (size_t i = 0; i < size_; i++) next[i] = (*this)[i];
    buf_.swap(next);
    head_ = 0;
  }
  std::vector<SentSeg> buf_;
  size_t head_ = 0, size_ = 0;
};

// Cubic congestion control (RFC 9438) with HyStart++'s delay-based exit
// from slow start (RFC 9406). Windows are counted in segments of mss bytes.
class Cubic {
 public:
  void Init(uint32_t mss) {
    mss_ = mss;
    w_ = 10;
  }
  uint32_t Window() const { return static_cast<uint32_t>(std::min(w_ * mss_, double{1u << 30})); }
  // A smaller segment on a narrower path: the window keeps its bytes (the
  // path's capacity did not change), counted in more, smaller segments.
  void SetMss(uint32_t mss) {
    const double r = static_cast<double>(mss_) / mss;
    w_ *= r;
    w_max_ *= r;
    w_est_ *= r;
    if (ssthresh_ < 1e11) ssthresh_ *= r;
    mss_ = mss;
  }
  bool SlowStart() const { return w_ < ssthresh_; }

  // Bytes newly delivered by an ACK outside recovery.
  void OnAck(uint32_t bytes, Clock::time_point now, Clock::duration srtt) {
    const double segs = static_cast<double>(bytes) / mss_;
    if (SlowStart()) {
      w_ += segs;
      return;
    }
    if (!epoch_) {
      epoch_ = now;
      w_max_ = std::max(w_max_, w_);
      k_ = std::cbrt(std::max(0.0, w_max_ - w_) / kC);
      w_est_ = w_;
    }
    const double t = std::chrono::duration<double>(now - *epoch_ + srtt).count();
    double target = kC * (t - k_) * (t - k_) * (t - k_) + w_max_;
    target = std::clamp(target, w_, 1.5 * w_);
    w_est_ += kAlpha * segs / w_;
    double next = w_ + (target - w_) / w_ * segs;
    w_ = std::max(next, std::min(w_est_, 1.5 * w_));
  }
  // A loss found by the ACKs: once per window of data.
  void OnCongestion(Clock::time_point now) {
    w_max_ = w_ < w_max_ ? w_ * (1 + kBeta) / 2 : w_;  // fast convergence
    w_ = std::max(w_ * kBeta, 2.0);
    ssthresh_ = w_;
    epoch_ = now;
    k_ = std::cbrt(std::max(0.0, w_max_ - w_) / kC);
    w_est_ = w_;
  }
  void OnTimeout() {
    w_max_ = w_;
    ssthresh_ = std::max(w_ * kBeta, 2.0);
    w_ = 1;
    epoch_.reset();
  }

  // HyStart++: a round is one window of data; within slow start, a round
  // whose smallest RTT grew by more than eta over the last ends it.
  void OnRttSample(Clock::duration rtt, uint32_t ack, uint32_t snd_nxt) {
    if (!SlowStart()) return;
    if (round_started_ && SeqLE(round_end_, ack)) {
      last_round_min_ = round_min_;
      round_min_ = Clock::duration::max();
      samples_ = 0;
      round_started_ = false;
    }
    if (!round_started_) {
      round_started_ = true;
      round_end_ = snd_nxt;
    }
    round_min_ = std::min(round_min_, rtt);
    if (++samples_ < 8 || w_ < 16 || last_round_min_ == Clock::duration::max()) return;
    const auto eta = std::clamp<Clock::duration>(last_round_min_ / 8, 4ms, 16ms);
    if (round_min_ >= last_round_min_ + eta) ssthresh_ = w_;
  }

 private:
  static constexpr double kC = 0.4, kBeta = 0.7, kAlpha = 3 * (1 - kBeta) / (1 + kBeta);
  uint32_t mss_ = 1460;
  double w_ = 10, ssthresh_ = 1e12, w_max_ = 0, k_ = 0, w_est_ = 0;
  std::optional<Clock::time_point> epoch_;
  bool round_started_ = false;
  uint32_t round_end_ = 0;
  uint32_t samples_ = 0;
  Clock::duration round_min_ = Clock::duration::max(), last_round_min_ = Clock::duration::max();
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

// An ICMP "fragmentation needed" (IPv4) or "packet too big" (IPv6) message
// about a TCP segment one of our connections sent: the connection's
// endpoints, the quoted sequence and the MTU the path reported.
struct TcpTooBig {
  net::AddrPort local, remote;
  uint32_t seq = 0, mtu = 0;
};
// The least path MTU a report may bring a connection to (RFC 1191 takes 576
// as what every IPv4 path carries; IPv6's own minimum).
constexpr uint32_t kMinPathMtu4 = 576, kMinPathMtu6 = 1280;

std::optional<TcpTooBig> ParseTcpTooBig(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  const int v = b[0] >> 4;
  size_t ih = 40, qih = 40;
  uint32_t mtu = 0;
  if (v == 4) {
    if (b.size() < 20) return std::nullopt;
    ih = static_cast<size_t>(b[0] & 0x0f) * 4;
    if (ih < 20 || b[9] != ip::kICMP || (Get16(&b[6]) & 0x3fff) != 0) return std::nullopt;
    if (b.size() < ih + 8 + 20 || b[ih] != 3 || b[ih + 1] != 4) return std::nullopt;
    mtu = Get16(&b[ih + 6]);
    const uint8_t* q = &b[ih + 8];
    if ((q[0] >> 4) != 4 || q[9] != ip::kTCP) return std::nullopt;
    qih = static_cast<size_t>(q[0] & 0x0f) * 4;
  } else if (v == 6) {
    if (b.size() < 40 + 8 + 40 || b[6] != ip::kICMPv6 || b[40] != 2) return std::nullopt;
    mtu = Get32(&b[44]);
    const uint8_t* q = &b[48];
    if ((q[0] >> 4) != 6 || q[6] != ip::kTCP) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // The quote holds at least the ports and the sequence (RFC 792: the
  // header and 8 bytes of its payload).
  const size_t q0 = ih + 8;
  if (qih < 20 || b.size() < q0 + qih + 8) return std::nullopt;
  const size_t alen = v == 4 ? 4 : 16, src_at = v == 4 ? 12 : 8, dst_at = v == 4 ? 16 : 24;
  // About a packet sent from where this message is addressed.
  if (std::memcmp(&b[dst_at], &b[q0 + src_at], alen) != 0) return std::nullopt;
  auto addr = [&](size_t at) {
    if (v == 4) {
      asio::ip::address_v4::bytes_type a;
      std::memcpy(a.data(), &b[at], 4);
      return net::IP(asio::ip::address_v4(a));
    }
    asio::ip::address_v6::bytes_type a;
    std::memcpy(a.data(), &b[at], 16);
    return net::IP(asio::ip::address_v6(a));
  };
  const uint8_t* t = &b[q0 + qih];
  TcpTooBig r;
  r.local = net::AddrPort(addr(q0 + src_at), Get16(t));
  r.remote = net::AddrPort(addr(q0 + dst_at), Get16(t + 2));
  r.seq = Get32(t + 4);
  r.mtu = mtu;
  return r;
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

// What a segment's options say.
struct SegOptions {
  bool ts = false;
  uint32_t tsval = 0, tsecr = 0;
  int sacks = 0;
  SeqRange sack[4];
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
  // The path took no packet beyond `mtu` (a packet-too-big quoting our
  // segment at `seq`).
  void PathTooBig(uint32_t mtu, uint32_t seq);
  void FlushAck();
  void OnTimer();

  Tuple key;

 private:
  friend class NetStackImpl;
  enum class Timer { Rto, Probe, Reorder };

  void SendSegment(uint8_t flags, uint32_t seq, std::span<const uint8_t> payload, bool syn_options = false);
  // A pure ACK carries a sequence the peer's window takes: one past a
  // window probe's byte into a shut window is out of window, and the peer
  // drops it, acknowledgement and all (RFC 9293 3.10.7.4).
  void SendAck() {
    const uint32_t end = snd_una_ + snd_wnd_;
    SendSegment(ACK, static_cast<int32_t>(snd_nxt_ - end) > 0 ? end : snd_nxt_, {});
  }
  // Sends n bytes of the send ring (offset bytes past snd_una_) at seq.
  void SendData(uint32_t seq, size_t offset, size_t n);
  // The options of a segment other than a SYN into out; their length.
  size_t BuildOptions(uint8_t* out, bool pure_ack) const;
  // Payload bytes per segment: the MSS less the options every segment carries.
  uint32_t SegPayload() const { return mss_ - (ts_ok_ ? 12 : 0); }
  // The most data one send carries: a segment, or a super-packet's worth.
  size_t SegmentMax() const;
  void TrySendLocked();
  // New data of n bytes from the first unsent byte, recorded per segment.
  void SendNew(size_t n);
  void Retransmit(size_t i);
  void MarkLost(size_t i);
  // Cuts every segment in flight beyond one payload of the current MSS
  // into pieces that fit, each marked lost unless SACKed.
  void Recut();
  // Bytes in the network by the scoreboard (RFC 6675 "pipe").
  uint32_t Pipe() const { return (snd_nxt_ - snd_una_) - sacked_bytes_ - lost_bytes_; }
  size_t SkipSacked(size_t i);
  size_t FirstLost();
  // The ACK side of a segment: the cumulative ACK, SACK blocks, RACK.
  void OnAck(uint32_t ack, const SegOptions& o, bool pure_dup);
  void Delivered(SentSeg& s, const SegOptions& o, Clock::time_point now, std::optional<SentSeg>& sample);
  // Marks what [s, e) newly reports delivered; the bytes it adds.
  uint32_t MarkSacked(uint32_t s, uint32_t e, const SegOptions& o, Clock::time_point now,
                      std::optional<SentSeg>& sample);
  Clock::duration ReorderWindow() const;
  // RACK (RFC 8985): marks what is lost; the wait before the rest can be judged.
  Clock::duration DetectLosses(Clock::time_point now);
  void EnterRecovery(Clock::time_point now);
  void RttSample(Clock::duration rtt);
  void ArmTimers();
  void ArmAt(Timer kind, Clock::time_point at);
  Task<void> RtoLoop();
  void OnTimeout(Clock::time_point now);
  void OnProbe(Clock::time_point now);
  // The data side: in-order bytes, out-of-order bytes, FIN.
  void Receive(uint32_t seq, std::span<const uint8_t> data, bool& wake_reader, bool& in_order, bool& filled);
  void Finish();  // to Closed; removes from the stack
  void ParseOptions(const ip::Packet& p, bool syn, SegOptions& o);
  uint32_t TsNow() const;
  // The window field: unscaled in SYNs and without the peer's consent.
  uint16_t AdvertisedWindow(bool syn) const {
    const size_t free = RcvFree();
    if (syn || !wscale_ok_) return static_cast<uint16_t>(std::min<size_t>(0xffff, free));
    return static_cast<uint16_t>(std::min<size_t>(0xffff, free >> kWindowShift));
  }
  size_t RcvFree() const { return rcv_cap_ > rcv_.Size() ? rcv_cap_ - rcv_.Size() : 0; }
  size_t SndLimit() const { return std::clamp<size_t>(2 * size_t{cc_.Window()}, kSndMin, kSndCap); }
  // Whether a segment without data starting at seq lies in the receive
  // window (a closed window takes rcv_nxt_ alone).
  bool Acceptable(uint32_t seq) const {
    const size_t wnd = RcvFree();
    if (wnd == 0) return seq == rcv_nxt_;
    return SeqLE(rcv_nxt_, seq) && SeqLT(seq, rcv_nxt_ + static_cast<uint32_t>(wnd));
  }
  size_t WindowBytes(uint16_t field, bool syn) const { return syn || !wscale_ok_ ? field : size_t{field} << kWindowShift; }
  net::TimePoint Deadline(const std::atomic<int64_t>& d) const {
    return net::TimePoint(net::TimePoint::duration(d.load(std::memory_order_relaxed)));
  }
  // Receive-buffer tuning: the bytes the reader took within one RTT.
  void TuneReceive(size_t n);

  std::shared_ptr<NetStackImpl> stack_;
  Executor ex_;
  net::AddrPort local_, remote_;
  uint32_t mss_;

  std::mutex mu_;
  State state_ = State::Closed;
  // snd_nxt_ is the next new byte: losses are resent from the scoreboard,
  // never by going back.
  uint32_t iss_ = 0, snd_una_ = 0, snd_nxt_ = 0, snd_wnd_ = 0, rcv_nxt_ = 0;
  uint8_t snd_wscale_ = 0;  // the peer's shift for its windows
  bool wscale_ok_ = false, sack_ok_ = false, ts_ok_ = false;
  // Timestamps (RFC 7323): the peer's latest, echoed back; PAWS rejects
  // older ones.
  uint32_t ts_offset_ = RandomISS(), ts_recent_ = 0;
  Clock::time_point ts_recent_at_{};
  Cubic cc_;
  Ring snd_, rcv_;
  size_t rcv_cap_ = kRcvStart;
  RangeSet out_of_order_;  // received beyond rcv_nxt_
  // Starts of the ranges most recently added to, newest first: the first
  // SACK block reports the latest segment (RFC 2018).
  std::array<uint32_t, 3> recent_{};
  int recent_n_ = 0;
  size_t rcv_copied_ = 0, rcv_space_ = 0;
  Clock::time_point rcv_mark_{};
  Clock::duration rcv_rtt_{0};

  // The scoreboard.
  SentSegs segs_;
  RangeSet sacked_;
  uint32_t sacked_bytes_ = 0, lost_bytes_ = 0;
  uint32_t lost_hint_ = 0;  // no segment below it is marked lost
  uint32_t dup_acks_ = 0;   // without SACK: duplicate ACKs in a row
  // RACK: the most recently sent segment delivered, its RTT, the highest
  // delivered sequence.
  Clock::time_point rack_at_{};
  uint32_t rack_end_ = 0, fack_ = 0;
  Clock::duration rack_rtt_{0}, min_rtt_ = Clock::duration::max();
  bool reordering_seen_ = false;
  bool in_recovery_ = false;
  bool rto_recovery_ = false;  // recovery after a timeout: the window grows again from one segment
  // Proportional rate reduction: the flight when recovery began, what was
  // delivered and sent since, what may go now.
  uint32_t recover_fs_ = 1, prr_delivered_ = 0, prr_out_ = 0, prr_budget_ = 0;
  uint32_t recovery_point_ = 0;
  bool probe_out_ = false;  // a tail loss probe awaits its ACK
  Clock::duration reorder_wait_{0};

  bool fin_queued_ = false, fin_sent_ = false, fin_rcvd_ = false, write_closed_ = false, read_closed_ = false;
  bool accepted_ = false;
  std::optional<Error> err_;
  int retries_ = 0;
  Clock::duration srtt_{0}, rttvar_{0}, rto_{1s};
  bool rtt_known_ = false;
  Clock::time_point syn_at_{};  // the SYN or SYN-ACK, for the first RTT
  bool syn_resent_ = false;
  Clock::time_point rto_base_{};  // the RTO runs from here
  bool timer_armed_ = false;
  Timer timer_kind_ = Timer::Rto;
  Clock::time_point timer_at_{};
  bool rto_loop_ = false;
  Clock::time_point loop_at_ = Clock::time_point::max();  // what the loop sleeps toward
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
    ip::FragmentInfo fi;
    pool::Buffer whole;
    if (ip::ParseFragment(raw, fi)) {
      whole = frag_.Add(raw, fi, Now());
      if (whole.Empty()) return;
      raw = std::span<uint8_t>(reinterpret_cast<uint8_t*>(whole.Content().data()), whole.Len());
    }
    ip::Packet p;
    if (!ip::Parse(raw, p)) {
      // Parse takes no ICMP error; a packet-too-big about one of our TCP
      // segments lowers its connection's MSS.
      if (auto big = ParseTcpTooBig(raw)) TooBig(*big);
      return;
    }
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
      auto conn = std::make_shared<TcpConn>(shared_from_this(), task::Workers().Next(), dst, src, Mss(dst, src));
      conn->key = key;
      {
        // A SYN that passed the check above while Close ran must not leave
        // a connection Close never saw, answering through a closed device.
        std::unique_lock lock(mu_);
        if (closed_.load(std::memory_order_relaxed)) return;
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
      if (closed_.load(std::memory_order_relaxed)) co_return Fail(Error(ErrStackClosed));
      for (int i = 0; i < 30000 && !conn; i++) {
        uint16_t port = static_cast<uint16_t>(next_port_++ % 28000 + 32768);
        net::AddrPort local(*local_ip, port);
        Tuple key = MakeTuple(local, dst);
        if (conns_.contains(key)) continue;
        conn = std::make_shared<TcpConn>(shared_from_this(), ex, local, dst, Mss(local, dst));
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
    if (closed_.load(std::memory_order_relaxed)) return Fail(ErrStackClosed);
    pool::Buffer buf(payload.size() + 48 + ip::kFragmentHeadroom);
    std::span<uint8_t> out(reinterpret_cast<uint8_t*>(buf.Data()), buf.Cap());
    size_t n = ip::BuildUDP(out.subspan(ip::kFragmentHeadroom), from, to, payload);
    if (n == 0) return Fail(ErrInvalidArgument);
    // Beyond the MTU in pieces, as a kernel's interface would send it.
    auto send = [this](std::span<const uint8_t> pkt) { Output(pkt); };
    if (!ip::Fragment(out, n, PathMtu(to.addr), frag_id_.fetch_add(1, std::memory_order_relaxed), send))
      return Fail(ErrInvalidArgument);
    return Ok();
  }

  void Close() override {
    std::vector<std::shared_ptr<TcpConn>> all;
    {
      // Set under the table's lock: a connection is either added before
      // and aborted below, or never added.
      std::unique_lock lock(mu_);
      closed_.store(true);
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
    for (auto& c : all) c->OnTimer();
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
  uint32_t PathMtu(const net::IP& dst) const {
    if (!o_.path_mtu) return o_.mtu;
    uint32_t p = o_.path_mtu(dst);
    return p ? std::min(p, o_.mtu) : o_.mtu;
  }
  uint32_t Mss(const net::AddrPort& local, const net::AddrPort& remote) const {
    const uint32_t hdr = local.addr.is_v4() ? 40 : 60;
    const uint32_t mtu = PathMtu(remote.addr);
    return mtu > hdr + 64 ? mtu - hdr : 536;
  }
  void TooBig(const TcpTooBig& big) {
    std::shared_ptr<TcpConn> c;
    {
      std::shared_lock lock(mu_);
      auto it = conns_.find(MakeTuple(big.local, big.remote));
      if (it != conns_.end()) c = it->second;
    }
    if (!c) return;
    // The report is raised to the family's floor, so a forged one cannot
    // shrink segments to nothing; what the device knows of the path (a
    // tunnel whose carrier is narrower still) may go below it.
    const uint32_t floor = big.local.addr.is_v4() ? kMinPathMtu4 : kMinPathMtu6;
    c->PathTooBig(std::min(std::max(big.mtu, floor), PathMtu(big.remote.addr)), big.seq);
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
  ip::Reassembler frag_;
  std::atomic<uint32_t> frag_id_{RandomISS()};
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


uint32_t TsOf(Clock::time_point t, uint32_t offset) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) +
         offset;
}

uint32_t TcpConn::TsNow() const { return TsOf(stack_->Now(), ts_offset_); }

size_t TcpConn::BuildOptions(uint8_t* out, bool pure_ack) const {
  size_t n = 0;
  if (ts_ok_) {
    out[0] = kOptNop, out[1] = kOptNop, out[2] = kOptTs, out[3] = 10;
    Put32(out + 4, TsNow());
    Put32(out + 8, ts_recent_);
    n = 12;
  }
  if (!pure_ack || !sack_ok_ || out_of_order_.Empty()) return n;
  // The ranges of the latest segments first, then the highest others.
  const size_t max = ts_ok_ ? 3 : 4;
  int picked[4];
  size_t k = 0;
  auto pick = [&](int r) {
    if (r < 0 || k == max) return;
    for (size_t i = 0; i < k; i++)
      if (picked[i] == r) return;
    picked[k++] = r;
  };
  for (int i = 0; i < recent_n_; i++) pick(out_of_order_.Find(recent_[i]));
  for (size_t r = out_of_order_.Count(); r-- > 0 && k < max;) pick(static_cast<int>(r));
  out[n] = kOptNop, out[n + 1] = kOptNop, out[n + 2] = kOptSack, out[n + 3] = static_cast<uint8_t>(2 + 8 * k);
  n += 4;
  for (size_t i = 0; i < k; i++) {
    Put32(out + n, out_of_order_[static_cast<size_t>(picked[i])].start);
    Put32(out + n + 4, out_of_order_[static_cast<size_t>(picked[i])].end);
    n += 8;
  }
  return n;
}

void TcpConn::SendSegment(uint8_t flags, uint32_t seq, std::span<const uint8_t> payload, bool syn_options) {
  uint8_t opts[40];
  size_t olen = 0;
  if (syn_options) {
    // An active open offers everything; a passive one answers what was offered.
    const bool offer = state_ == State::SynSent;
    opts[0] = kOptMss, opts[1] = 4, opts[2] = static_cast<uint8_t>(mss_ >> 8), opts[3] = static_cast<uint8_t>(mss_);
    olen = 4;
    const bool sack = offer || sack_ok_, ts = offer || ts_ok_;
    if (sack && ts) {
      opts[olen] = kOptSackOk, opts[olen + 1] = 2;
      olen += 2;
    } else if (sack) {
      opts[olen] = opts[olen + 1] = kOptNop, opts[olen + 2] = kOptSackOk, opts[olen + 3] = 2;
      olen += 4;
    } else if (ts) {
      opts[olen] = opts[olen + 1] = kOptNop;
      olen += 2;
    }
    if (ts) {
      opts[olen] = kOptTs, opts[olen + 1] = 10;
      Put32(opts + olen + 2, TsNow());
      Put32(opts + olen + 6, offer ? 0 : ts_recent_);
      olen += 10;
    }
    if (offer || wscale_ok_) {
      opts[olen] = kOptNop, opts[olen + 1] = kOptWscale, opts[olen + 2] = 3, opts[olen + 3] = kWindowShift;
      olen += 4;
    }
  } else if (!(flags & RST)) {
    olen = BuildOptions(opts, payload.empty());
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
  uint8_t opts[40];
  const size_t olen = BuildOptions(opts, false);
  thread_local std::vector<uint8_t> out;
  const size_t hl = BuildHeaders(out, local_, remote_, ACK | PSH, seq, rcv_nxt_, wnd, {opts, olen}, n);
  snd_.Peek(offset, out.data() + hl, n);
  const size_t ih = local_.addr.is_v4() ? 20 : 40;
  if (!stack_->Offloads()) {
    ip::SetTransportChecksum(out, ih, out.size() - ih, ip::kTCP);
    stack_->Output(out);
    return;
  }
  // The receiving kernel completes the checksum and cuts segments of the
  // payload size, each with these headers and options.
  ip::SetPartialChecksum(out, ih, out.size() - ih, ip::kTCP);
  ip::Offload off;
  off.flags = ip::kNeedsCsum;
  if (n > SegPayload()) {
    off.gso_type = local_.addr.is_v4() ? ip::kGsoTcp4 : ip::kGsoTcp6;
    off.gso_size = static_cast<uint16_t>(SegPayload());
  }
  off.hdr_len = static_cast<uint16_t>(hl);
  off.csum_start = static_cast<uint16_t>(ih);
  off.csum_offset = 16;
  stack_->OutputOffload(off, out);
}

// --- handshakes ------------------------------------------------------------------

void TcpConn::ParseOptions(const ip::Packet& p, bool syn, SegOptions& o) {
  const uint8_t* t = p.L4();
  size_t hl = static_cast<size_t>(t[12] >> 4) * 4;
  if (syn) wscale_ok_ = sack_ok_ = ts_ok_ = false;
  for (size_t i = 20; i < hl;) {
    uint8_t kind = t[i];
    if (kind == kOptEnd) break;
    if (kind == kOptNop) {
      i++;
      continue;
    }
    if (i + 1 >= hl) break;
    uint8_t len = t[i + 1];
    if (len < 2 || i + len > hl) break;
    const uint8_t* v = t + i + 2;
    if (kind == kOptTs && len == 10) {
      o.ts = true;
      o.tsval = Get32(v);
      o.tsecr = Get32(v + 4);
      if (syn) ts_ok_ = true;
    } else if (kind == kOptSack && !syn) {
      for (size_t b = 0; b + 8 <= size_t{len} - 2 && o.sacks < 4; b += 8)
        o.sack[o.sacks++] = {Get32(v + b), Get32(v + b + 4)};
    } else if (syn && kind == kOptMss && len == 4) {
      mss_ = std::min<uint32_t>(mss_, static_cast<uint32_t>(v[0] << 8 | v[1]));
    } else if (syn && kind == kOptWscale && len == 3) {
      wscale_ok_ = true;
      snd_wscale_ = std::min<uint8_t>(v[0], 14);
    } else if (syn && kind == kOptSackOk && len == 2) {
      sack_ok_ = true;
    }
    i += len;
  }
  if (syn && mss_ < 64 + 12) mss_ = 64 + 12;
}

void TcpConn::StartPassive(const ip::Packet& syn) {
  std::lock_guard lock(mu_);
  const uint8_t* t = syn.L4();
  SegOptions o;
  ParseOptions(syn, true, o);
  const auto now = stack_->Now();
  if (o.ts) {
    ts_recent_ = o.tsval;
    ts_recent_at_ = now;
  }
  rcv_nxt_ = Get32(t + 4) + 1;
  iss_ = RandomISS();
  snd_una_ = iss_;
  snd_nxt_ = iss_ + 1;
  fack_ = lost_hint_ = snd_nxt_;
  snd_wnd_ = static_cast<uint32_t>(t[14] << 8 | t[15]);  // not scaled in a SYN
  cc_.Init(SegPayload());
  state_ = State::SynRcvd;
  SendSegment(SYN | ACK, iss_, {}, true);
  syn_at_ = rto_base_ = now;
  ArmTimers();
}

void TcpConn::StartActive() {
  std::lock_guard lock(mu_);
  iss_ = RandomISS();
  snd_una_ = iss_;
  snd_nxt_ = iss_ + 1;
  fack_ = lost_hint_ = snd_nxt_;
  state_ = State::SynSent;
  SendSegment(SYN, iss_, {}, true);
  syn_at_ = rto_base_ = stack_->Now();
  ArmTimers();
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
  const uint32_t seq = Get32(t + 4);
  const uint32_t ack = Get32(t + 8);
  const uint32_t wnd = static_cast<uint32_t>(t[14] << 8 | t[15]);
  const size_t hl = static_cast<size_t>(t[12] >> 4) * 4;
  std::span<const uint8_t> data(t + hl, p.l4_len - hl);
  bool wake_reader = false, wake_writer = false, established = false, accept = false, finish = false, defer = false;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Closed) return;
    const auto now = stack_->Now();
    SegOptions o;
    if (flags & RST) {
      err_ = Error(state_ == State::SynSent ? ErrConnRefused : ErrConnReset);
      state_ = State::Closed;
      finish = true;
      wake_reader = wake_writer = established = true;
    } else if (state_ == State::SynSent) {
      if ((flags & (SYN | ACK)) == (SYN | ACK) && ack == iss_ + 1) {
        ParseOptions(p, true, o);
        if (o.ts && ts_ok_) {
          ts_recent_ = o.tsval;
          ts_recent_at_ = now;
        }
        rcv_nxt_ = seq + 1;
        snd_una_ = ack;
        snd_wnd_ = wnd;  // a SYN's window is never scaled
        state_ = State::Established;
        retries_ = 0;
        timer_armed_ = false;
        if (!syn_resent_) RttSample(now - syn_at_);
        cc_.Init(SegPayload());
        SendAck();
        established = true;
      }
    } else {
      if (flags & SYN) {
        // A repeated SYN (our SYN-ACK was lost): answer again.
        if (state_ == State::SynRcvd) SendSegment(SYN | ACK, iss_, {}, true);
        return;
      }
      ParseOptions(p, false, o);
      if (ts_ok_ && o.ts) {
        // PAWS (RFC 7323): a timestamp older than the latest is an old
        // duplicate; the answer says where we are.
        if (SeqLT(o.tsval, ts_recent_) && now - ts_recent_at_ < kPawsIdle) {
          SendAck();
          return;
        }
        if (SeqLE(seq, rcv_nxt_)) {
          ts_recent_ = o.tsval;
          ts_recent_at_ = now;
        }
        if (!data.empty() && o.tsecr != 0) {
          // The peer echoes our latest ACK: the receiver's RTT estimate.
          const uint32_t ms = TsNow() - o.tsecr;
          if (ms < (1u << 20)) {
            const Clock::duration sample = std::chrono::milliseconds(ms);
            rcv_rtt_ = rcv_rtt_ == Clock::duration(0) ? sample : (7 * rcv_rtt_ + sample) / 8;
          }
        }
      }
      if (flags & ACK) {
        if (state_ == State::SynRcvd && ack == iss_ + 1) {
          state_ = State::Established;
          snd_una_ = ack;
          retries_ = 0;
          timer_armed_ = false;
          if (!syn_resent_) RttSample(now - syn_at_);
          accept = !accepted_;
          accepted_ = true;
        }
        const uint32_t old_una = snd_una_;
        // A duplicate ACK: no data, no FIN, the same open window.
        OnAck(ack, o, data.empty() && !(flags & FIN) && wnd != 0 && (wnd << snd_wscale_) == snd_wnd_);
        if (snd_una_ != old_una) {
          wake_writer = std::exchange(writer_waiting_, false);
          if (fin_sent_ && snd_una_ == snd_nxt_) {
            if (state_ == State::FinWait1) state_ = State::FinWait2;
            else if (state_ == State::Closing) state_ = State::TimeWait;
            else if (state_ == State::LastAck) state_ = State::Closed;
          }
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
          segs_.Clear();
          sacked_.Clear();
          sacked_bytes_ = lost_bytes_ = 0;
          lost_hint_ = snd_una_;
        }
      }
      bool ack_now = false, deferrable = false, filled = false;
      if (!data.empty()) {
        ack_now = true;
        if (!fin_rcvd_) Receive(seq, data, wake_reader, deferrable, filled);
      }
      if ((flags & FIN) && !fin_rcvd_ && seq + static_cast<uint32_t>(data.size()) == rcv_nxt_ &&
          out_of_order_.Empty()) {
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
      // Bytes past a hole are reported at once, by a pure ACK: only it
      // carries the SACK blocks.
      const bool sack_now = !data.empty() && !deferrable && sack_ok_ && !out_of_order_.Empty();
      if (state_ != State::Closed) TrySendLocked();  // data segments carry the ACK
      if ((ack_pending_ || sack_now) && state_ != State::Closed) {
        // In-order data is acknowledged once per batch of input; anything
        // else at once (duplicate ACKs drive the peer's recovery).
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
      } else {
        ArmTimers();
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

void TcpConn::Receive(uint32_t seq, std::span<const uint8_t> data, bool& wake_reader, bool& deferrable,
                      bool& filled) {
  const uint32_t seg_end = seq + static_cast<uint32_t>(data.size());
  uint32_t s = seq, e = seg_end;
  if (SeqLE(e, rcv_nxt_)) return;  // all of it came before
  if (SeqLT(s, rcv_nxt_)) s = rcv_nxt_;
  const uint32_t edge = rcv_nxt_ + static_cast<uint32_t>(RcvFree());
  if (SeqLT(edge, e)) e = edge;
  if (!SeqLT(s, e)) return;
  const uint8_t* from = data.data() + (s - seq);
  const size_t n = e - s;
  if (s != rcv_nxt_) {
    // Past a hole: kept in place within the window, reported by SACK.
    if (read_closed_ || !out_of_order_.Add(s, e, kMaxOutOfOrder)) return;
    rcv_.Write(rcv_.Size() + (s - rcv_nxt_), from, n);
    recent_ = {s, recent_[0], recent_[1]};
    recent_n_ = std::min(recent_n_ + 1, 3);
    return;
  }
  if (!read_closed_) {
    rcv_.Write(rcv_.Size(), from, n);
    rcv_.Extend(n);
  }
  rcv_nxt_ = e;
  deferrable = e == seg_end && out_of_order_.Empty();
  while (!out_of_order_.Empty() && SeqLE(out_of_order_.Front().start, rcv_nxt_)) {
    const uint32_t end = out_of_order_.Front().end;
    if (SeqLT(rcv_nxt_, end)) {
      rcv_.Extend(end - rcv_nxt_);
      rcv_nxt_ = end;
    }
    out_of_order_.PopFront();
    filled = true;
  }
  if (filled) deferrable = false;  // a hole filled is acknowledged at once
  if (std::exchange(reader_waiting_, false)) wake_reader = true;
}

// --- the scoreboard --------------------------------------------------------------

void TcpConn::RttSample(Clock::duration rtt) {
  if (rtt < Clock::duration(0)) return;
  if (!rtt_known_) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
    rtt_known_ = true;
  } else {
    auto diff = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
    rttvar_ = (3 * rttvar_ + diff) / 4;
    srtt_ = (7 * srtt_ + rtt) / 8;
  }
  min_rtt_ = std::min(min_rtt_, rtt);
  rto_ = std::clamp<Clock::duration>(srtt_ + 4 * rttvar_, kMinRto, kMaxRto);
}

void TcpConn::Delivered(SentSeg& s, const SegOptions& o, Clock::time_point now, std::optional<SentSeg>& sample) {
  const auto rtt = now - s.at;
  if (s.state & SentSeg::kRetrans) {
    // Which transmission arrived is unknown: skip an ACK that echoes a time
    // before the last one, or one too quick to answer it.
    if (ts_ok_ && o.ts && SeqLT(o.tsecr, TsOf(s.at, ts_offset_))) return;
    if (min_rtt_ != Clock::duration::max() && rtt < min_rtt_) return;
  } else {
    if (!sample || sample->at < s.at) sample = s;
    if (SeqLT(s.end, fack_)) reordering_seen_ = true;
  }
  fack_ = SeqMax(fack_, s.end);
  if (rack_at_ < s.at || (rack_at_ == s.at && SeqLT(rack_end_, s.end))) {
    rack_at_ = s.at;
    rack_end_ = s.end;
    rack_rtt_ = rtt;
  }
}

void TcpConn::OnAck(uint32_t ack, const SegOptions& o, bool maybe_dup) {
  const auto now = stack_->Now();
  uint32_t delivered = 0;
  std::optional<SentSeg> sample;
  const bool advanced = SeqLT(snd_una_, ack) && SeqLE(ack, snd_nxt_);
  if (advanced) {
    const uint32_t acked = ack - snd_una_;
    snd_.Drop(std::min<size_t>(acked, snd_.Size()));
    while (!segs_.Empty() && SeqLE(segs_[0].end, ack)) {
      auto& s = segs_[0];
      if (s.state & SentSeg::kSacked) {
        sacked_bytes_ -= s.Len();
      } else {
        if (s.state & SentSeg::kLost) lost_bytes_ -= s.Len();
        delivered += s.Len();
        Delivered(s, o, now, sample);
      }
      segs_.PopFront();
    }
    if (!segs_.Empty() && SeqLT(segs_[0].seq, ack)) {
      // Acknowledged in part (the peer cut it otherwise).
      auto& s = segs_[0];
      const uint32_t part = ack - s.seq;
      if (s.state & SentSeg::kLost) lost_bytes_ -= part;
      if (s.state & SentSeg::kSacked) sacked_bytes_ -= part;
      else delivered += part;
      s.seq = ack;
    }
    sacked_.TrimBelow(ack);
    snd_una_ = ack;
    if (SeqLT(lost_hint_, ack)) lost_hint_ = ack;
    retries_ = 0;
    dup_acks_ = 0;
    probe_out_ = false;
    rto_base_ = now;
    if (rtt_known_) rto_ = std::clamp<Clock::duration>(srtt_ + 4 * rttvar_, kMinRto, kMaxRto);
    if (in_recovery_ && SeqLE(recovery_point_, ack)) in_recovery_ = rto_recovery_ = false;
    if (segs_.Empty()) {
      segs_.Clear();
      sacked_.Clear();
      sacked_bytes_ = lost_bytes_ = 0;
    }
  }
  if (sack_ok_) {
    for (int b = 0; b < o.sacks; b++) {
      uint32_t s = o.sack[b].start;
      const uint32_t e = o.sack[b].end;
      if (!SeqLT(snd_una_, e) || SeqLT(snd_nxt_, e) || !SeqLT(s, e)) continue;  // old or bogus
      if (SeqLT(s, snd_una_)) s = snd_una_;
      delivered += MarkSacked(s, e, o, now, sample);
    }
  } else if (!advanced && maybe_dup && ack == snd_una_ && !segs_.Empty() && ++dup_acks_ == kDupThresh) {
    // A peer without SACK: the third duplicate ACK names the first segment lost.
    MarkLost(0);
  }
  if (sample) {
    RttSample(now - sample->at);
    cc_.OnRttSample(now - sample->at, ack, snd_nxt_);
  }
  if (delivered > 0 || lost_bytes_ > 0) reorder_wait_ = DetectLosses(now);
  if (lost_bytes_ > 0 && !in_recovery_) EnterRecovery(now);
  if (in_recovery_ && !rto_recovery_) {
    // Proportional rate reduction (RFC 6937, slow-start reduction bound):
    // the pipe falls to the new window in step with what is delivered.
    prr_delivered_ += delivered;
    const uint32_t ssthresh = cc_.Window(), pipe = Pipe();
    uint64_t send;
    if (pipe > ssthresh) {
      const uint64_t due = (uint64_t{prr_delivered_} * ssthresh + recover_fs_ - 1) / recover_fs_;
      send = due > prr_out_ ? due - prr_out_ : 0;
    } else {
      const uint64_t bound = std::max<uint64_t>(prr_delivered_ > prr_out_ ? prr_delivered_ - prr_out_ : 0, delivered);
      send = std::min<uint64_t>(ssthresh - pipe, bound + SegPayload());
    }
    if (prr_out_ == 0) send = std::max<uint64_t>(send, SegPayload());  // the fast retransmit
    prr_budget_ = static_cast<uint32_t>(std::min<uint64_t>(send, 1u << 30));
  } else if (delivered > 0) {
    cc_.OnAck(delivered, now, srtt_);
  }
}

uint32_t TcpConn::MarkSacked(uint32_t s, uint32_t e, const SegOptions& o, Clock::time_point now,
                             std::optional<SentSeg>& sample) {
  // Only what no block reported before is walked: the parts of [s, e)
  // outside the scoreboard's ranges.
  std::array<SeqRange, kMaxSacked + 1> gaps;
  size_t ng = 0;
  uint32_t cur = s;
  for (size_t k = 0; k < sacked_.Count() && SeqLT(cur, e); k++) {
    const auto& r = sacked_[k];
    if (SeqLE(r.end, cur)) continue;
    if (SeqLE(e, r.start)) break;
    if (SeqLT(cur, r.start)) gaps[ng++] = {cur, r.start};
    cur = SeqMax(cur, r.end);
  }
  if (SeqLT(cur, e)) gaps[ng++] = {cur, e};
  if (ng == 0 || !sacked_.Add(s, e, kMaxSacked)) return 0;
  uint32_t delivered = 0;
  for (size_t g = 0; g < ng; g++) {
    for (size_t i = segs_.EndingAfter(gaps[g].start); i < segs_.Size() && SeqLT(segs_[i].seq, gaps[g].end); i++) {
      auto& seg = segs_[i];
      if (seg.state & SentSeg::kSacked) continue;
      const int r = sacked_.Find(seg.seq);
      if (r < 0 || SeqLT(sacked_[static_cast<size_t>(r)].end, seg.end)) continue;  // covered in part
      seg.state |= SentSeg::kSacked;
      sacked_bytes_ += seg.Len();
      if (seg.state & SentSeg::kLost) {
        seg.state &= static_cast<uint8_t>(~SentSeg::kLost);
        lost_bytes_ -= seg.Len();
      }
      delivered += seg.Len();
      Delivered(seg, o, now, sample);
    }
  }
  return delivered;
}

size_t TcpConn::SkipSacked(size_t i) {
  while (i < segs_.Size() && (segs_[i].state & SentSeg::kSacked)) {
    const int r = sacked_.Find(segs_[i].seq);
    if (r < 0) {
      i++;
      continue;
    }
    i = std::max(i + 1, segs_.EndingAfter(sacked_[static_cast<size_t>(r)].end));
  }
  return i;
}

size_t TcpConn::FirstLost() {
  for (size_t i = SkipSacked(segs_.EndingAfter(lost_hint_)); i < segs_.Size(); i = SkipSacked(i + 1)) {
    if (segs_[i].state & SentSeg::kLost) {
      lost_hint_ = segs_[i].seq;
      return i;
    }
  }
  lost_hint_ = snd_nxt_;
  return segs_.Size();
}

void TcpConn::MarkLost(size_t i) {
  auto& s = segs_[i];
  if (s.state & (SentSeg::kSacked | SentSeg::kLost)) return;
  s.state |= SentSeg::kLost;
  lost_bytes_ += s.Len();
  if (SeqLT(s.seq, lost_hint_)) lost_hint_ = s.seq;
}

Clock::duration TcpConn::ReorderWindow() const {
  if (!reordering_seen_ && (in_recovery_ || sacked_bytes_ >= kDupThresh * SegPayload())) return Clock::duration(0);
  if (min_rtt_ == Clock::duration::max()) return Clock::duration(0);
  return std::min(min_rtt_ / 4, srtt_);
}

Clock::duration TcpConn::DetectLosses(Clock::time_point now) {
  const auto reo = ReorderWindow();
  Clock::duration wait{0};
  for (size_t i = SkipSacked(0); i < segs_.Size(); i = SkipSacked(i + 1)) {
    auto& s = segs_[i];
    if (s.state & SentSeg::kLost) continue;
    const bool before = s.at < rack_at_ || (s.at == rack_at_ && SeqLT(s.end, rack_end_));
    if (!before) {
      // Never resent: every later segment was sent later still.
      if (!(s.state & SentSeg::kRetrans)) break;
      continue;
    }
    const auto left = s.at + rack_rtt_ + reo - now;
    if (left <= Clock::duration(0)) MarkLost(i);
    else wait = std::max(wait, left);
  }
  return wait;
}

void TcpConn::EnterRecovery(Clock::time_point now) {
  in_recovery_ = true;
  recovery_point_ = snd_nxt_;
  recover_fs_ = std::max<uint32_t>(1, snd_nxt_ - snd_una_);
  prr_delivered_ = prr_out_ = 0;
  prr_budget_ = SegPayload();  // the fast retransmit
  cc_.OnCongestion(now);
}

// --- sending ---------------------------------------------------------------------

void TcpConn::FlushAck() {
  std::lock_guard lock(mu_);
  ack_queued_ = false;
  if (ack_pending_ && state_ != State::Closed) SendAck();
}

void TcpConn::TrySendLocked() {
  if (state_ != State::Established && state_ != State::CloseWait && state_ != State::FinWait1 &&
      state_ != State::Closing && state_ != State::LastAck)
    return;
  // What may go: in fast recovery what proportional rate reduction
  // allows, else the congestion window less the pipe.
  const bool prr = in_recovery_ && !rto_recovery_;
  const uint32_t cwnd = cc_.Window();
  auto budget = [&]() -> uint32_t {
    if (prr) return prr_budget_;
    const uint32_t pipe = Pipe();
    return pipe < cwnd ? cwnd - pipe : 0;
  };
  auto spent = [&](uint32_t n) {
    if (!prr) return;
    prr_budget_ -= std::min(n, prr_budget_);
    prr_out_ += n;
  };
  // What the scoreboard calls lost goes first.
  while (lost_bytes_ > 0 && budget() > 0) {
    const size_t i = FirstLost();
    if (i == segs_.Size()) {
      lost_bytes_ = 0;
      break;
    }
    spent(segs_[i].Len());
    Retransmit(i);
  }
  for (;;) {
    const uint32_t outstanding = snd_nxt_ - snd_una_;
    const size_t offset = outstanding - (fin_sent_ ? 1 : 0);
    const size_t unsent = snd_.Size() > offset ? snd_.Size() - offset : 0;
    if (unsent == 0 || outstanding >= snd_wnd_) break;
    const uint32_t room = budget();
    if (room == 0) break;
    const size_t n = std::min<size_t>({unsent, SegmentMax(), snd_wnd_ - outstanding, room});
    // No runt while more waits and an ACK will open the congestion window.
    if (n < unsent && n < SegPayload() && n == room && outstanding > 0) break;
    SendNew(n);
    spent(static_cast<uint32_t>(n));
  }
  if (fin_queued_ && !fin_sent_ && snd_nxt_ - snd_una_ == snd_.Size()) {
    SendSegment(FIN | ACK, snd_nxt_, {});
    const auto now = stack_->Now();
    if (segs_.Empty()) rto_base_ = now;
    segs_.PushBack({snd_nxt_, snd_nxt_ + 1, now, SentSeg::kFin});
    snd_nxt_ += 1;
    fin_sent_ = true;
  }
  ArmTimers();
}

void TcpConn::SendNew(size_t n) {
  // Stamped before it leaves: the output may take a while, and an RTT
  // sample must never come out short.
  const auto now = stack_->Now();
  const uint32_t outstanding = snd_nxt_ - snd_una_;
  SendData(snd_nxt_, outstanding, n);
  if (segs_.Empty()) rto_base_ = now;
  const uint32_t step = SegPayload();
  const auto len = static_cast<uint32_t>(n);
  for (uint32_t k = 0; k < len; k += step) segs_.PushBack({snd_nxt_ + k, snd_nxt_ + std::min(k + step, len), now, 0});
  snd_nxt_ += len;
}

void TcpConn::Retransmit(size_t i) {
  auto& s = segs_[i];
  s.at = stack_->Now();
  if (s.state & SentSeg::kFin) SendSegment(FIN | ACK, s.seq, {});
  else SendData(s.seq, s.seq - snd_una_, s.Len());
  if (s.state & SentSeg::kLost) lost_bytes_ -= s.Len();
  s.state = static_cast<uint8_t>((s.state & ~SentSeg::kLost) | SentSeg::kRetrans);
}

size_t TcpConn::SegmentMax() const {
  if (!stack_->Offloads()) return SegPayload();
  // Kept within 64 KiB of IP packet, the most a device reader takes, and
  // cut into whole segments.
  const size_t headers = (local_.addr.is_v4() ? 20 : 40) + 20 + (ts_ok_ ? 12 : 0);
  const size_t cap = std::min<size_t>(stack_->GsoMax(), 65535) - headers;
  return std::max<size_t>(SegPayload(), cap / SegPayload() * SegPayload());
}

// --- path MTU --------------------------------------------------------------------

void TcpConn::PathTooBig(uint32_t mtu, uint32_t seq) {
  std::lock_guard lock(mu_);
  if (state_ == State::Closed) return;
  // Only a report about bytes in flight counts (RFC 5927 5.1): one about
  // acknowledged data is stale, one beyond what was sent is forged.
  if (!SeqLE(snd_una_, seq) || !SeqLT(seq, snd_nxt_)) return;
  const uint32_t hdr = local_.addr.is_v4() ? 40 : 60;
  const uint32_t mss = std::max<uint32_t>(mtu > hdr ? mtu - hdr : 0, 64 + 12);
  // Every segment beyond the new size drew its own report: only the first
  // of them lowers anything.
  if (mss >= mss_) return;
  mss_ = mss;
  cc_.SetMss(SegPayload());
  Recut();
  // Not congestion: the pieces go out now, within the window the lost
  // segments held, and recovery is not entered for them. Within a
  // recovery whose budget is spent, the first piece still goes at once
  // rather than wait for a timeout no ACK would forestall.
  const uint32_t lost = lost_bytes_;
  TrySendLocked();
  if (lost_bytes_ == lost && lost > 0) {
    const size_t i = FirstLost();
    if (i < segs_.Size()) Retransmit(i);
  }
  ArmTimers();
}

void TcpConn::Recut() {
  const uint32_t step = SegPayload();
  bool any = false;
  for (size_t i = 0; i < segs_.Size() && !any; i++)
    any = !(segs_[i].state & (SentSeg::kSacked | SentSeg::kFin)) && segs_[i].Len() > step;
  if (!any) return;
  thread_local std::vector<SentSeg> old;
  old.clear();
  for (size_t i = 0; i < segs_.Size(); i++) old.push_back(segs_[i]);
  segs_.Clear();
  for (const auto& s : old) {
    if ((s.state & (SentSeg::kSacked | SentSeg::kFin)) || s.Len() <= step) {
      segs_.PushBack(s);
      continue;
    }
    if (s.state & SentSeg::kLost) lost_bytes_ -= s.Len();
    for (uint32_t k = s.seq; k != s.end;) {
      const uint32_t e = s.end - k > step ? k + step : s.end;
      SentSeg piece{k, e, s.at, static_cast<uint8_t>(s.state & ~SentSeg::kLost)};
      // A piece a SACK block covers whole arrived; the rest never did.
      const int r = sacked_.Find(k);
      if (r >= 0 && SeqLE(e, sacked_[static_cast<size_t>(r)].end)) {
        piece.state |= SentSeg::kSacked;
        sacked_bytes_ += piece.Len();
      } else {
        piece.state |= SentSeg::kLost;
        lost_bytes_ += piece.Len();
        if (SeqLT(k, lost_hint_)) lost_hint_ = k;
      }
      segs_.PushBack(piece);
      k = e;
    }
  }
}

// --- timers ----------------------------------------------------------------------

void TcpConn::ArmTimers() {
  if (state_ == State::SynSent || state_ == State::SynRcvd) return ArmAt(Timer::Rto, rto_base_ + rto_);
  const auto now = stack_->Now();
  if (snd_nxt_ == snd_una_) {
    const bool unsent = snd_.Size() > 0 && !fin_sent_;
    if (snd_wnd_ == 0 && unsent) {
      // A closed window is probed.
      if (!timer_armed_ || timer_kind_ != Timer::Rto) {
        rto_base_ = now;
        ArmAt(Timer::Rto, now + rto_);
      }
    } else {
      timer_armed_ = false;
    }
    return;
  }
  if (reorder_wait_ > Clock::duration(0)) return ArmAt(Timer::Reorder, now + reorder_wait_);
  const auto rto_at = rto_base_ + rto_;
  if (!probe_out_ && !in_recovery_ && sack_ok_ && rtt_known_ && snd_wnd_ != 0) {
    auto pto = std::max<Clock::duration>(2 * srtt_, kMinPto);
    if (snd_nxt_ - snd_una_ <= SegPayload()) pto += kMaxAckDelay;
    if (now + pto < rto_at) return ArmAt(Timer::Probe, now + pto);
  }
  ArmAt(Timer::Rto, rto_at);
}

void TcpConn::ArmAt(Timer kind, Clock::time_point at) {
  timer_armed_ = true;
  timer_kind_ = kind;
  timer_at_ = at;
  if (stack_->OwnClock()) return;
  if (!rto_loop_) {
    rto_loop_ = true;
    loop_at_ = at;
    // Posted: the caller holds the lock the loop takes first.
    asio::post(ex_, [self = Self()] { asio::co_spawn(self->ex_, self->RtoLoop(), asio::detached); });
  } else if (at < loop_at_) {
    // The loop sleeps toward a later time: wake it to take this one.
    loop_at_ = at;
    asio::post(ex_, [self = Self()] { self->rto_timer_.cancel(); });
  }
}

Task<void> TcpConn::RtoLoop() {
  auto self = Self();
  for (;;) {
    Clock::time_point at;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::Closed || !timer_armed_) {
        rto_loop_ = false;
        loop_at_ = Clock::time_point::max();
        co_return;
      }
      at = loop_at_ = timer_at_;
    }
    rto_timer_.expires_at(at);
    co_await rto_timer_.async_wait(use_nothrow);
    if (Clock::now() >= at) OnTimer();
  }
}

void TcpConn::OnTimer() {
  bool abort = false;
  {
    std::lock_guard lock(mu_);
    const auto now = stack_->Now();
    if (!timer_armed_ || now < timer_at_ || state_ == State::Closed) return;
    timer_armed_ = false;
    switch (timer_kind_) {
      case Timer::Reorder:
        reorder_wait_ = DetectLosses(now);
        if (lost_bytes_ > 0 && !in_recovery_) EnterRecovery(now);
        TrySendLocked();
        break;
      case Timer::Probe:
        OnProbe(now);
        break;
      case Timer::Rto:
        if (++retries_ > kMaxRetries) {
          abort = true;
          SendSegment(RST | ACK, snd_nxt_, {});
        } else {
          OnTimeout(now);
        }
        break;
    }
    if (!abort) ArmTimers();
  }
  if (abort) Abort(Error(ErrTimeout));
}

void TcpConn::OnProbe(Clock::time_point) {
  // A tail loss probe (RFC 8985 7): one segment whose ACK reports what of
  // the tail arrived, new data if any may go, else the last in flight.
  probe_out_ = true;
  const uint32_t outstanding = snd_nxt_ - snd_una_;
  const size_t offset = outstanding - (fin_sent_ ? 1 : 0);
  const size_t unsent = snd_.Size() > offset ? snd_.Size() - offset : 0;
  if (unsent > 0 && outstanding < snd_wnd_) {
    SendNew(std::min<size_t>({unsent, SegPayload(), snd_wnd_ - outstanding}));
    return;
  }
  for (size_t i = segs_.Size(); i-- > 0;) {
    if (!(segs_[i].state & SentSeg::kSacked)) {
      Retransmit(i);
      return;
    }
  }
}

void TcpConn::OnTimeout(Clock::time_point now) {
  rto_ = std::min<Clock::duration>(rto_ * 2, kMaxRto);
  rto_base_ = now;
  if (state_ == State::SynSent || state_ == State::SynRcvd) {
    syn_resent_ = true;
    SendSegment(state_ == State::SynSent ? SYN : SYN | ACK, iss_, {}, true);
    return;
  }
  if (snd_wnd_ == 0) {
    // A window probe going unanswered says nothing of congestion.
    const size_t i = SkipSacked(0);
    if (i < segs_.Size()) Retransmit(i);
    else if (snd_.Size() > 0 && !fin_sent_) SendNew(1);
    else SendAck();
    return;
  }
  if (segs_.Empty()) return SendAck();
  // Everything not reported is taken as lost and resent, oldest first, from
  // a window of one segment.
  cc_.OnTimeout();
  for (size_t i = 0; i < segs_.Size(); i++) MarkLost(i);
  in_recovery_ = rto_recovery_ = true;
  recovery_point_ = snd_nxt_;
  probe_out_ = false;
  reorder_wait_ = Clock::duration(0);
  TrySendLocked();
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

void TcpConn::TuneReceive(size_t n) {
  // Dynamic right-sizing: the window is kept at a few times what the
  // reader takes in one round trip, so the sender is never held back by it
  // while the reader keeps up.
  rcv_copied_ += n;
  const auto now = stack_->Now();
  const auto rtt = std::max<Clock::duration>({rcv_rtt_, rtt_known_ ? srtt_ : Clock::duration(0), 1ms});
  if (rcv_mark_ == Clock::time_point{}) {
    rcv_mark_ = now;
    rcv_copied_ = 0;
    return;
  }
  if (now - rcv_mark_ < rtt) return;
  if (rcv_copied_ > rcv_space_) {
    rcv_space_ = rcv_copied_;
    const size_t want = std::min(kRcvCap, (4 * rcv_space_ + kChunk - 1) / kChunk * kChunk);
    rcv_cap_ = std::max(rcv_cap_, want);
  }
  rcv_copied_ = 0;
  rcv_mark_ = now;
}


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
        TuneReceive(n);
        update = window_closed_ && RcvFree() >= 2 * mss_ && state_ != State::Closed;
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
      const size_t limit = SndLimit();
      size_t room = limit > snd_.Size() ? limit - snd_.Size() : 0;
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
    rcv_.Clear();
    out_of_order_.Clear();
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
