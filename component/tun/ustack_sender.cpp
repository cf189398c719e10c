// The sending half of a connection: the scoreboard of segments in flight,
// RACK-TLP's loss detection, recovery paced by proportional rate reduction,
// new data within the congestion and the peer's windows, and cutting the
// flight again when the path narrows.
#include "component/tun/ustack_tcp.h"

namespace nimbra::tun::ustack {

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

}  // namespace nimbra::tun::ustack
