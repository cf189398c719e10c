// The TCP machine of the user-space stack (ustack.h): one connection's
// handshakes, segments in and out, the scoreboard with RACK-TLP and
// proportional rate reduction, Cubic, path-MTU reports, timers and the
// stream it gives its reader and writer. The stack around it
// (ustack.cpp) demultiplexes packets to connections and keeps UDP and ICMP.
//
// A connection's state is guarded by its own mutex, since the device's
// thread delivers segments while the connection's executor reads, writes
// and runs its timers.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/asio/asio.h"
#include "common/net/conn.h"
#include "common/task/context.h"
#include "common/task/sync.h"
#include "component/tun/ip.h"
#include "component/tun/ustack.h"
#include "component/tun/ustack_cubic.h"
#include "component/tun/ustack_seq.h"

namespace nimbra::tun::ustack {

// The receive buffer starts at kRcvStart and grows with the measured
// bandwidth-delay product up to kRcvCap; the send buffer admits twice the
// congestion window, within [kSndMin, kSndCap].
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

uint32_t RandomISS();

// The timestamp clock (1 ms ticks) at t, offset by a connection's own start.
inline uint32_t TsOf(Clock::time_point t, uint32_t offset) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) +
         offset;
}

struct Tuple {
  std::array<uint8_t, 16> local{}, remote{};
  uint16_t lport = 0, rport = 0;
  friend bool operator==(const Tuple&, const Tuple&) = default;
};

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

class TcpConn;

// The stack as its connections see it. What a segment needs (the clock,
// the device's output, the offload and ACK settings) is read inline from
// the options; only a connection's hand-over and its end reach the stack's
// table.
class TcpHost {
 public:
  explicit TcpHost(NetStack::Options o) : o_(std::move(o)) {}
  virtual ~TcpHost() = default;

  Clock::time_point Now() const { return o_.now ? o_.now() : Clock::now(); }
  bool OwnClock() const { return static_cast<bool>(o_.now); }
  void Output(std::span<const uint8_t> pkt) {
    if (o_.output) o_.output(pkt);
  }
  bool Offloads() const { return static_cast<bool>(o_.output_offload); }
  void OutputOffload(const ip::Offload& off, std::span<const uint8_t> pkt) { o_.output_offload(off, pkt); }
  uint32_t GsoMax() const { return o_.gso_max; }
  bool DefersAcks() const { return o_.defer_acks; }
  void DeferAck(std::shared_ptr<TcpConn> c);
  // Sends the acknowledgements deferred since the last call.
  void FlushAcks();
  // Hands a passive connection, now established, to the accept callback on
  // its own executor.
  void Accepted(std::shared_ptr<TcpConn> c);
  // Takes a closed connection out of the stack's table.
  virtual void Remove(const Tuple& key) = 0;

 protected:
  NetStack::Options o_;

 private:
  std::mutex deferred_mu_;
  std::vector<std::shared_ptr<TcpConn>> deferred_;
};

class TcpConn final : public net::Conn {
 public:
  std::shared_ptr<TcpConn> Self() { return std::static_pointer_cast<TcpConn>(shared_from_this()); }
  TcpConn(std::shared_ptr<TcpHost> stack, Executor ex, net::AddrPort local, net::AddrPort remote, uint32_t mss)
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
  // A segment from the device. `storage`, when given, is the pooled buffer
  // the packet lies in: the connection may keep it (moving it out) rather
  // than copy the payload.
  void Segment(const ip::Packet& p, pool::Buffer* storage = nullptr);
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
  friend class TcpHost;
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
  void Receive(uint32_t seq, std::span<const uint8_t> data, pool::Buffer* storage, bool& wake_reader, bool& in_order,
               bool& filled);
  // In-order bytes at rcv_nxt_ into the ring or behind it (kept_).
  void StoreInOrder(const uint8_t* p, size_t n, pool::Buffer* storage);
  // What kept_ holds moves into the ring, which alone holds bytes past a hole.
  void Flatten();
  void ClearReceived() {
    rcv_.Clear();
    kept_.Clear();
  }
  void Finish();  // to Closed; removes from the stack
  void ParseOptions(const ip::Packet& p, bool syn, SegOptions& o);
  uint32_t TsNow() const;
  // The window field: unscaled in SYNs and without the peer's consent.
  uint16_t AdvertisedWindow(bool syn) const {
    const size_t free = RcvFree();
    if (syn || !wscale_ok_) return static_cast<uint16_t>(std::min<size_t>(0xffff, free));
    return static_cast<uint16_t>(std::min<size_t>(0xffff, free >> kWindowShift));
  }
  size_t RcvHeld() const { return rcv_.Size() + kept_.Bytes(); }
  size_t RcvFree() const { return rcv_cap_ > RcvHeld() ? rcv_cap_ - RcvHeld() : 0; }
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

  std::shared_ptr<TcpHost> stack_;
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
  // Received bytes behind rcv_'s content, in the buffers they came in; only
  // while nothing waits past a hole.
  Pieces kept_;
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
  bool reading_ = false;  // a reader copies out of rcv_ without the lock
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

// Writes the IP and TCP headers of a segment with payload_len bytes to come
// into out (resized to the whole segment); returns the headers' length.
size_t BuildHeaders(std::vector<uint8_t>& out, const net::AddrPort& from, const net::AddrPort& to, uint8_t flags,
                    uint32_t seq, uint32_t ack, uint16_t wnd, std::span<const uint8_t> options, size_t payload_len);
// A whole segment with its checksum.
void BuildSegment(std::vector<uint8_t>& out, const net::AddrPort& from, const net::AddrPort& to, uint8_t flags,
                  uint32_t seq, uint32_t ack, uint16_t wnd, std::span<const uint8_t> options,
                  std::span<const uint8_t> payload);

}  // namespace nimbra::tun::ustack
