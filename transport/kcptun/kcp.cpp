/*
 * Cuts queued bytes into numbered segments, sends them until they are acknowledged, and puts
 * arriving ones back in order. Outgoing data goes from Send to snd_queue_, then in Flush to
 * snd_buf_, where it stays until Input sees its acknowledgement. Incoming data goes from Input to
 * rcv_buf_, then through MoveToQueue to rcv_queue_, which Recv drains. Input and Recv note what is
 * owed to the peer in acklist_ and probe_, and Flush writes it, so the caller has to keep calling
 * Flush. current_ is the time last passed to Flush, and nothing here locks, so calls must not
 * overlap.
 */
#include "transport/kcptun/kcp.h"

#include <algorithm>
#include <cstring>

#include "common/utils/bytes.h"

namespace nimbra::kcptun {
namespace {

constexpr int32_t kRtoNoDelay = 30, kRtoMin = 100, kRtoMax = 60000;
constexpr uint32_t kAskSend = 1, kAskTell = 2;
constexpr uint32_t kThreshMin = 2;
constexpr uint32_t kProbeInit = 7000, kProbeLimit = 120000;
constexpr uint32_t kWndRcv = 128;

// Orders numbers that wrap: the unsigned difference read as signed gives Diff(2, 0xfffffffe) = 4,
// so 2 is later. It holds while the two are less than 2^31 apart.
int32_t Diff(uint32_t later, uint32_t earlier) { return int32_t(later - earlier); }


}  // namespace

Kcp::Kcp(uint32_t conv, size_t reserved, Output out)
    : conv_(conv), mss_(mtu_ - kOverhead - uint32_t(reserved)), reserved_(reserved), output_(std::move(out)) {
  buffer_.resize(mtu_);
}

// The new floor rx_minrto_ reaches rx_rto_ only at the next round-trip sample. A negative argument
// keeps its setting, and resend 0 turns fast resending off.
void Kcp::NoDelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = uint32_t(nodelay);
    rx_minrto_ = nodelay ? kRtoNoDelay : kRtoMin;
  }
  if (interval >= 0) interval_ = uint32_t(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = resend;
  if (nc >= 0) nocwnd_ = nc != 0;
}

void Kcp::WndSize(int sndwnd, int rcvwnd) {
  if (sndwnd > 0) snd_wnd_ = uint32_t(sndwnd);
  // The receive window must hold a whole message of the largest fragment count.
  if (rcvwnd > 0) rcv_wnd_ = std::max(uint32_t(rcvwnd), kWndRcv);
}

// Call this before Send when lowering the size: segments already queued keep their length, and
// Flush copies them whole into buffer_. With 28 bytes reserved, an MTU of 1400 leaves 1400 - 24 -
// 28 = 1348 for data.
bool Kcp::SetMtu(int mtu) {
  if (mtu < 50 || uint32_t(mtu) < kOverhead) return false;
  if (reserved_ >= size_t(mtu) - kOverhead) return false;
  mtu_ = uint32_t(mtu);
  mss_ = mtu_ - kOverhead - uint32_t(reserved_);
  buffer_.assign(mtu_, std::byte{0});
  return true;
}

void Kcp::Send(std::span<const std::byte> data) {
  // Stream mode: fill the last queued segment first.
  if (!snd_queue_.empty()) {
    auto& last = snd_queue_.back();
    size_t room = mss_ > last.data.Len() ? mss_ - last.data.Len() : 0;
    size_t n = std::min(room, data.size());
    if (n) {
      last.data.Write(data.first(n));
      data = data.subspan(n);
    }
  }
  while (!data.empty()) {
    size_t n = std::min<size_t>(mss_, data.size());
    Segment s;
    // Sized for a full segment rather than for n, so that the next Send can append to it.
    s.data = pool::Buffer(mss_);
    s.data.Reset();
    s.data.Write(data.first(n));
    data = data.subspan(n);
    snd_queue_.push_back(std::move(s));
  }
}

size_t Kcp::Recv(std::span<std::byte> buf) {
  const bool recover = rcv_queue_.size() >= rcv_wnd_;
  size_t got = 0;
  while (got < buf.size() && !rcv_queue_.empty()) {
    auto& s = rcv_queue_.front();
    auto c = s.data.Content().subspan(rcv_offset_);
    size_t n = std::min(c.size(), buf.size() - got);
    std::memcpy(buf.data() + got, c.data(), n);
    got += n;
    rcv_offset_ += n;
    rcv_queue_bytes_ -= n;
    if (rcv_offset_ == s.data.Len()) {
      rcv_queue_.pop_front();
      rcv_offset_ = 0;
    }
  }
  MoveToQueue();
  // The window opened again: tell the peer at once rather than wait for its probe.
  if (recover && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return got;
}

// Moves up only the unbroken run: with rcv_nxt_ 5 and 5, 6, 8 buffered, 5 and 6 go and 8 waits for
// 7. A full queue stops it too, which is why Recv calls it after draining.
void Kcp::MoveToQueue() {
  while (!rcv_buf_.empty()) {
    auto& s = rcv_buf_.front();
    if (s.sn != rcv_nxt_ || rcv_queue_.size() >= rcv_wnd_) break;
    rcv_queue_bytes_ += s.data.Len();
    rcv_queue_.push_back(std::move(s));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

void Kcp::UpdateAck(int32_t rtt) {
  // The sample comes from a timestamp the peer echoes: one past the largest
  // RTO says nothing more, and bounding it keeps the smoothing in range.
  rtt = std::min(rtt, kRtoMax);
  // Zero means no sample yet, hence the floor of 1 below. With interval_ 100, a first sample of
  // 100 gives 100 + max(100, 4 * 50) = 300; a second of 180 gives rttval 57, srtt 110 and a
  // timeout of 338.
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    int32_t delta = rtt - rx_srtt_;
    if (delta < 0) delta = -delta;
    rx_rttval_ = (3 * rx_rttval_ + delta) / 4;
    rx_srtt_ = (7 * rx_srtt_ + rtt) / 8;
    if (rx_srtt_ < 1) rx_srtt_ = 1;
  }
  int32_t rto = rx_srtt_ + std::max<int32_t>(int32_t(interval_), 4 * rx_rttval_);
  rx_rto_ = std::clamp(rto, rx_minrto_, kRtoMax);
}

// Has to run after removals from snd_buf_: the send window in Flush and the range checks on
// acknowledgements start at snd_una_.
void Kcp::ShrinkBuf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn; }

void Kcp::ParseAck(uint32_t sn) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto it = snd_buf_.begin(); it != snd_buf_.end(); ++it) {
    if (it->sn == sn) {
      snd_buf_.erase(it);
      break;
    }
    if (Diff(sn, it->sn) < 0) break;
  }
}

void Kcp::ParseUna(uint32_t una) {
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front().sn) > 0) snd_buf_.pop_front();
}

// Counts a skip for segments older than sn that were last sent no later than the acknowledged one;
// a copy resent since then is not blamed. Input calls it once per datagram, with the highest
// number acknowledged.
void Kcp::ParseFastack(uint32_t sn, uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto& s : snd_buf_) {
    if (Diff(sn, s.sn) < 0) break;
    if (sn != s.sn && Diff(ts, s.ts) >= 0) ++s.fastack;
  }
}

void Kcp::ParseData(Segment&& seg) {
  uint32_t sn = seg.sn;
  if (Diff(sn, rcv_nxt_ + rcv_wnd_) >= 0 || Diff(sn, rcv_nxt_) < 0) return;
  // Insert in order from the back (new data mostly comes last); drop duplicates.
  auto it = rcv_buf_.end();
  while (it != rcv_buf_.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == sn) return;
    if (Diff(sn, prev->sn) > 0) break;
    it = prev;
  }
  rcv_buf_.insert(it, std::move(seg));
  MoveToQueue();
}

// False does not undo anything: segments ahead of the malformed one have already taken effect.
bool Kcp::Input(std::span<const std::byte> data, bool regular, bool ack_nodelay) {
  if (data.size() < kOverhead) return false;
  const uint32_t prev_una = snd_una_;
  uint32_t maxack = 0, latest_ts = 0;
  bool flag = false;
  const std::byte* p = data.data();
  size_t size = data.size();
  bool ok = true;
  while (size >= kOverhead) {
    uint32_t conv = Le32(p);
    if (conv != conv_) {
      ok = false;
      break;
    }
    uint8_t cmd = uint8_t(p[4]);
    uint8_t frg = uint8_t(p[5]);
    uint16_t wnd = Le16(p + 6);
    uint32_t ts = Le32(p + 8), sn = Le32(p + 12), una = Le32(p + 16), len = Le32(p + 20);
    p += kOverhead;
    size -= kOverhead;
    if (size < len) {
      ok = false;
      break;
    }
    if (cmd != kCmdPush && cmd != kCmdAck && cmd != kCmdWask && cmd != kCmdWins) {
      ok = false;
      break;
    }
    // Only real datagrams move the window and the acknowledgement state
    // (recovered ones may be stale).
    if (regular) rmt_wnd_ = wnd;
    ParseUna(una);
    ShrinkBuf();
    if (cmd == kCmdAck) {
      ParseAck(sn);
      ShrinkBuf();
      if (!flag) {
        flag = true;
        maxack = sn;
        latest_ts = ts;
      } else if (Diff(sn, maxack) > 0) {
        maxack = sn;
        latest_ts = ts;
      }
      if (regular && Diff(current_, ts) >= 0) UpdateAck(Diff(current_, ts));
    } else if (cmd == kCmdPush) {
      if (Diff(sn, rcv_nxt_ + rcv_wnd_) < 0) {
        // Duplicates are acknowledged again, since the first answer may have been lost; segments
        // past the window get none, so the peer has to resend them.
        acklist_.push_back({sn, ts});
        if (Diff(sn, rcv_nxt_) >= 0) {
          Segment s;
          s.cmd = cmd;
          s.frg = frg;
          s.wnd = wnd;
          s.ts = ts;
          s.sn = sn;
          s.una = una;
          s.data = pool::Buffer(std::max<size_t>(len, 1));
          s.data.Reset();
          s.data.Write({p, len});
          ParseData(std::move(s));
        }
      }
    } else if (cmd == kCmdWask) {
      probe_ |= kAskTell;
    }
    p += len;
    size -= len;
  }
  if (flag) ParseFastack(maxack, latest_ts);
  if (Diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    uint32_t mss = mss_;
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      // incr_ is the window in bytes: at mss 1000 and incr_ 10000 one call adds 100 + 62, so it
      // takes several calls before cwnd_ moves past 10.
      incr_ += (mss * mss) / incr_ + (mss / 16);
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / (mss > 0 ? mss : 1);
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }
  // Acknowledgements are bounded: a burst of segments is answered at once.
  if (!acklist_.empty() && (ack_nodelay || acklist_.size() >= 4 * (mss_ / 8 + 1))) Flush(current_, true);
  return ok;
}

uint32_t Kcp::WndUnused() const {
  return rcv_queue_.size() < rcv_wnd_ ? rcv_wnd_ - uint32_t(rcv_queue_.size()) : 0;
}

std::byte* Kcp::Encode(std::byte* p, const Segment& s, uint32_t len) const {
  p = PutLe32(p, conv_);
  *p++ = std::byte(s.cmd);
  *p++ = std::byte(s.frg);
  p = PutLe16(p, uint16_t(s.wnd));
  p = PutLe32(p, s.ts);
  p = PutLe32(p, s.sn);
  p = PutLe32(p, s.una);
  return PutLe32(p, len);
}

void Kcp::Emit(size_t& used) {
  // The span points into buffer_, which the next datagram overwrites, so the output function must
  // be done with the bytes when it returns.
  if (used > reserved_) output_(std::span<std::byte>(buffer_.data(), used));
  used = reserved_;
}

uint32_t Kcp::Flush(uint32_t now_ms, bool ack_only) {
  current_ = now_ms;
  Segment seg;
  seg.cmd = kCmdAck;
  seg.wnd = WndUnused();
  seg.una = rcv_nxt_;
  size_t used = reserved_;
  auto room = [&](size_t need) {
    if (used + need > mtu_) Emit(used);
  };
  for (const auto& a : acklist_) {
    room(kOverhead);
    seg.sn = a.sn;
    seg.ts = a.ts;
    Encode(buffer_.data() + used, seg, 0);
    used += kOverhead;
  }
  acklist_.clear();
  if (ack_only) {
    Emit(used);
    return interval_;
  }

  // The first Flush that sees a closed window only starts the timer. Later waits grow by half,
  // 7000, 10500, 15750 ms, up to 120000, and repeated probes keep a lost window answer from
  // stalling the sender for good.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = current_ + probe_wait_;
    } else if (Diff(current_, ts_probe_) >= 0) {
      if (probe_wait_ < kProbeInit) probe_wait_ = kProbeInit;
      probe_wait_ += probe_wait_ / 2;
      if (probe_wait_ > kProbeLimit) probe_wait_ = kProbeLimit;
      ts_probe_ = current_ + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  seg.sn = 0;
  seg.ts = 0;
  if (probe_ & kAskSend) {
    seg.cmd = kCmdWask;
    room(kOverhead);
    Encode(buffer_.data() + used, seg, 0);
    used += kOverhead;
  }
  if (probe_ & kAskTell) {
    seg.cmd = kCmdWins;
    room(kOverhead);
    Encode(buffer_.data() + used, seg, 0);
    used += kOverhead;
  }
  probe_ = 0;

  uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  // Numbers are given out here and not in Send, so snd_buf_ stays sorted by sn, as the early exits
  // in ParseAck and ParseFastack need.
  while (Diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    Segment s = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    s.cmd = kCmdPush;
    s.wnd = seg.wnd;
    s.ts = current_;
    s.sn = snd_nxt_++;
    s.una = rcv_nxt_;
    s.resendts = current_;
    s.rto = uint32_t(rx_rto_);
    s.fastack = 0;
    s.xmit = 0;
    snd_buf_.push_back(std::move(s));
  }

  const uint32_t resent = fastresend_ > 0 ? uint32_t(fastresend_) : 0xffffffffu;
  const uint32_t rtomin = nodelay_ == 0 ? uint32_t(rx_rto_ >> 3) : 0;
  bool change = false, lost = false;
  for (auto& s : snd_buf_) {
    bool needsend = false;
    if (s.xmit == 0) {
      needsend = true;
      ++s.xmit;
      s.rto = uint32_t(rx_rto_);
      s.resendts = current_ + s.rto + rtomin;
    } else if (Diff(current_, s.resendts) >= 0) {
      needsend = true;
      ++s.xmit;
      // From a timeout of 200 with rx_rto_ at 200, repeated losses give 400, 800 without nodelay,
      // 300, 450 at level 1 and 300, 400 from level 2.
      if (nodelay_ == 0) {
        s.rto += std::max(s.rto, uint32_t(rx_rto_));
      } else {
        uint32_t step = nodelay_ < 2 ? s.rto : uint32_t(rx_rto_);
        s.rto += step / 2;
      }
      s.resendts = current_ + s.rto;
      lost = true;
    } else if (s.fastack >= resent) {
      if (int(s.xmit) <= fastlimit_ || fastlimit_ <= 0) {
        needsend = true;
        ++s.xmit;
        s.fastack = 0;
        s.resendts = current_ + s.rto;
        change = true;
      }
    }
    if (needsend) {
      s.ts = current_;
      s.wnd = seg.wnd;
      s.una = rcv_nxt_;
      const uint32_t len = uint32_t(s.data.Len());
      room(kOverhead + len);
      Encode(buffer_.data() + used, s, len);
      used += kOverhead;
      if (len) std::memcpy(buffer_.data() + used, s.data.Content().data(), len);
      used += len;
      if (s.xmit >= dead_link_) dead_ = true;
    }
  }
  Emit(used);

  if (change) {
    uint32_t inflight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max(inflight / 2, kThreshMin);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  // Runs after the fast-resend case so that a timeout wins, closing the window to one segment.
  if (lost) {
    ssthresh_ = std::max(cwnd / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  // cwnd_ starts at 0, so with congestion control on, the first full Flush sends no data and only
  // opens the window to one segment.
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
  return interval_;
}

}  // namespace nimbra::kcptun
