#include "component/tun/ustack_tcp.h"

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace nimbra::tun::ustack {

uint32_t RandomISS() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return gen();
}

// --- the stack's side ------------------------------------------------------------

void TcpHost::DeferAck(std::shared_ptr<TcpConn> c) {
  std::lock_guard lock(deferred_mu_);
  deferred_.push_back(std::move(c));
}

void TcpHost::FlushAcks() {
  thread_local std::vector<std::shared_ptr<TcpConn>> batch;
  {
    std::lock_guard lock(deferred_mu_);
    batch.swap(deferred_);
  }
  for (auto& c : batch) c->FlushAck();
  batch.clear();
}

void TcpHost::Accepted(std::shared_ptr<TcpConn> c) {
  if (!o_.accept) return;
  auto ex = c->GetExecutor();
  auto accept = o_.accept;
  net::AddrPort src = c->remote_, dst = c->local_;
  asio::post(ex, [accept, c = std::move(c), src, dst]() mutable { accept(std::move(c), src, dst); });
}

// --- segments out ----------------------------------------------------------------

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

void TcpConn::FlushAck() {
  std::lock_guard lock(mu_);
  ack_queued_ = false;
  if (ack_pending_ && state_ != State::Closed) SendAck();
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

void TcpConn::Segment(const ip::Packet& p, pool::Buffer* storage) {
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
        if (!fin_rcvd_) Receive(seq, data, storage, wake_reader, deferrable, filled);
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

void TcpConn::Receive(uint32_t seq, std::span<const uint8_t> data, pool::Buffer* storage, bool& wake_reader,
                      bool& deferrable, bool& filled) {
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
    if (read_closed_) return;
    if (!kept_.Empty()) {
      // Not while a reader copies out of what was kept: the peer sends
      // these bytes again.
      if (reading_) return;
      Flatten();
    }
    if (!out_of_order_.Add(s, e, kMaxOutOfOrder)) return;
    rcv_.Write(rcv_.Size() + (s - rcv_nxt_), from, n);
    recent_ = {s, recent_[0], recent_[1]};
    recent_n_ = std::min(recent_n_ + 1, 3);
    return;
  }
  if (!read_closed_) StoreInOrder(from, n, storage);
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

void TcpConn::StoreInOrder(const uint8_t* p, size_t n, pool::Buffer* storage) {
  // A payload stays in the buffer the device read it into when it fills at
  // least half of it, so what is held never takes more than twice its
  // bytes, and when nothing lies past a hole.
  const auto base = storage ? reinterpret_cast<uintptr_t>(storage->Data()) : 0;
  const auto at = reinterpret_cast<uintptr_t>(p);
  if (base && 2 * n >= storage->Cap() && out_of_order_.Empty() && rcv_.Flat() && at >= base &&
      at - base + n <= storage->Cap()) {
    pool::Buffer b = std::move(*storage);
    const size_t off = at - base;
    b.Reset();
    b.Extend(off + n);
    b.Advance(off);
    kept_.Push(std::move(b));
    return;
  }
  if (!kept_.Empty()) return kept_.Append(p, n);
  rcv_.Write(rcv_.Size(), p, n);
  rcv_.Extend(n);
}

void TcpConn::Flatten() {
  for (size_t i = 0; i < kept_.Count(); i++) {
    const auto c = kept_[i].Content();
    rcv_.Push(reinterpret_cast<const uint8_t*>(c.data()), c.size());
  }
  kept_.Clear();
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
    {
      std::unique_lock lock(mu_);
      if (const size_t held = RcvHeld(); held > 0) {
        auto* out = reinterpret_cast<uint8_t*>(buf.data());
        const size_t want = std::min(buf.size(), held);
        const size_t ring = std::min(want, rcv_.Size());
        std::array<std::span<const uint8_t>, 32> parts;
        size_t k = ring > 0 ? rcv_.Spans(0, ring, std::span(parts).first(4)) : 0;
        size_t n = ring;
        if (ring > 0 && k == 0) {
          // Spread over more chunks than a few: copied under the lock.
          rcv_.Peek(0, out, ring);
          rcv_.Drop(ring);
        } else {
          for (size_t i = 0; i < kept_.Count() && n < want && k < parts.size(); i++) {
            const auto c = kept_[i].Content();
            const size_t t = std::min(want - n, c.size());
            parts[k++] = {reinterpret_cast<const uint8_t*>(c.data()), t};
            n += t;
          }
          // Copied without the lock, so the device's thread never waits on
          // the copy: it writes only past the content's end, only this
          // reader drops bytes, and Close leaves the storage to it meanwhile.
          reading_ = true;
          lock.unlock();
          for (size_t i = 0; i < k; i++) {
            std::memcpy(out, parts[i].data(), parts[i].size());
            out += parts[i].size();
          }
          lock.lock();
          reading_ = false;
          if (read_closed_) {
            ClearReceived();
            co_return n;
          }
          rcv_.Drop(ring);
          kept_.Drop(n - ring);
        }
        TuneReceive(n);
        // A shut window opens again once a quarter of the buffer is free,
        // later than the least silly-window avoidance asks (RFC 1122
        // 4.2.3.3): each update lets the peer send one burst, and every
        // burst costs both ends a round of work, while the bytes still held
        // keep the reader busy until the burst arrives.
        if (window_closed_ && RcvFree() >= std::max<size_t>(2 * mss_, rcv_cap_ / 4) && state_ != State::Closed)
          SendAck();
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
    if (!reading_) ClearReceived();  // else the reader does, once its copy is done
    out_of_order_.Clear();
    // Unread data or a peer that never closes: no lingering half-open state.
    abort = state_ == State::SynSent;
  }
  reader_.Notify();
  writer_.Notify();
  if (abort) Abort(Error(ErrClosed));
  return Ok();
}

}  // namespace nimbra::tun::ustack
