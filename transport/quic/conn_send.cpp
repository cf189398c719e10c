// The connection's send path: flushes into the socket's batch, each
// datagram built within its send budget from what every level has to send.
#include "transport/quic/builder.h"
#include "transport/quic/conn_internal.h"

namespace nimbra::quic::detail {

void ConnectionImpl::QueueControl(Bytes b) {
  control_.push_back(std::move(b));
  ScheduleFlush();
}

void ConnectionImpl::ScheduleFlush() {
  if (terminated_) return;
  // A flush starts at once (a spawned coroutine runs inline up to its
  // first suspension): one per datagram of a read batch would answer
  // every second packet with an acknowledgement of its own, a system call
  // on each side. The batch's packets are answered together.
  if (reading_batch_) {
    flush_after_batch_ = true;
    return;
  }
  if (flushing_) {
    flush_again_ = true;
    return;
  }
  flushing_ = true;
  task::Spawn(ex_, Flush(std::static_pointer_cast<ConnectionImpl>(shared_from_this())), "quic flush");
}

Task<void> ConnectionImpl::Flush([[maybe_unused]] std::shared_ptr<ConnectionImpl> self) {
  do {
    flush_again_ = false;
    while (!terminated_ && !closing_) {
      if (batch_) {
        // As many datagrams as the window, the pacer and the batch allow,
        // then one send.
        size_t n = 0;
        while (uint8_t* at = batch_->Next()) {
          out_ = at;
          n = BuildDatagram(Now());
          if (!n) break;
          bytes_sent_ += n;
          path_.Sent(n);
          batch_->Commit(n, built_ecn_, built_probe_);
        }
        out_ = own_out_.data();
        if (!batch_->Count()) break;
        bool full = n != 0;
        bool sent = co_await batch_->Send(peer_);
        // The device refused a size we use: the path is smaller than that.
        if (size_t refused = batch_->TakeRefused(); refused && refused <= max_packet_) MtuBlackHole(refused);
        if (!sent || !full) break;
        // Let the reader in between batches: acknowledgements that wait
        // behind a long send make the next bursts late and lossy.
        co_await asio::post(ex_, asio::use_awaitable);
        continue;
      }
      size_t n = BuildDatagram(Now());
      if (!n) break;
      bytes_sent_ += n;
      path_.Sent(n);
      auto r = co_await pc_->WriteTo(std::as_bytes(std::span(out_, n)), peer_);
      if (!r) break;
    }
  } while (flush_again_ && !terminated_ && !closing_);
  flushing_ = false;
  Rearm();
}

size_t ConnectionImpl::AmplificationRoom() const {
  uint64_t allowance = 3 * bytes_received_;
  return bytes_sent_ >= allowance ? 0 : static_cast<size_t>(std::min<uint64_t>(allowance - bytes_sent_, SIZE_MAX));
}

bool ConnectionImpl::HasSomethingToSend(int i) const {
  const Space& s = spaces_[i];
  if (s.ack_needed && (i < 2 || s.ack_deadline <= Now())) return true;
  if (!s.crypto_retx.Empty() || s.crypto_sent < s.crypto_out.size() || s.probes > 0) return true;
  if (i < 2) return false;
  if (!control_.empty() || handshake_done_pending_ || ping_pending_ || path_response_ || !dgram_out_.empty())
    return true;
  return !sendable_.empty();
}

size_t ConnectionImpl::BuildDatagram(TimePoint now) {
  if (pending_cc_) {
    std::unique_ptr<SendAlgorithm> s;
    {
      std::lock_guard l(pending_cc_mu_);
      s = std::move(pending_cc_);
    }
    if (s) InstallSender(std::move(s));
  }
  // Everything that bounds this datagram's size meets in its budget.
  SendBudget budget;
  size_t& limit = budget.bytes;
  limit = std::min<size_t>(max_packet_, kOutSize);
  if (server_ && !address_validated_) {
    limit = std::min<size_t>(limit, AmplificationRoom());
    if (!limit) return 0;
  }
  // Until a new path answers our challenge it gets three times what came
  // from it.
  if (!path_.Limit(limit)) return 0;
  if (!close_frame_ && confirmed_ && !mtu_.Done() && !mtu_.ProbeOut() && path_.Validated() && (!server_ || address_validated_) &&
      cc_->CanSend(recovery_.InFlight())) {
    // Probes go unmarked: their loss must not count against ECN.
    built_ecn_ = 0;
    built_probe_ = true;
    if (size_t n = BuildMtuProbe(now)) return n;
  }
  built_probe_ = false;
  bool has_initial = false, initial_eliciting = false;
  MaybeUpdateKeys();
  // With nothing in flight no acknowledgement will come to open a window:
  // a sender that still says no would stall the connection for good.
  budget.window = cc_->CanSend(recovery_.InFlight()) || recovery_.InFlight() <= 0;
  budget.pacing = cc_->HasPacingBudget(now);
  DatagramBuilder b(out_, budget);
  const uint8_t mark = ecn_.Mark();
  built_ecn_ = mark;
  std::vector<Retx> retx = recovery_.TakeFrames();
  for (int i = 0; i < 3; ++i) {
    Space& s = spaces_[i];
    // The client sends 1-RTT once its handshake completes; before that,
    // application data goes as 0-RTT when a ticket allowed it.
    bool zero_rtt = i == 2 && !server_ && !complete_;
    if (zero_rtt ? !CanSendEarly() || close_frame_ : s.discarded || !s.tx) continue;
    if (!HasSomethingToSend(i)) continue;
    if (b.Room() < 64) break;
    // A server's ack-eliciting Initial is padded to 1200 bytes: one that
    // the allowance cannot pay for in full is not built (an acknowledgement
    // or a close, which need no padding, still may be).
    bool initial_fits = i != 0 || !server_ || limit >= kMinInitialDatagram;
    const size_t pos = b.Used(), room = b.Room();
    uint64_t pn = s.next_pn;
    size_t pn_len = PacketNumberLen(pn, recovery_[i].largest_acked);
    if (pn_len < 2) pn_len = 2;
    Writer hw(b.Free());
    size_t pn_off;
    bool lh = i < 2 || zero_rtt;
    if (lh) {
      PacketType t = i == 0 ? PacketType::kInitial : i == 1 ? PacketType::kHandshake : PacketType::kZeroRtt;
      pn_off = WriteLongHeader(hw, t, version_, dcid_.View(), initial_scid_.View(),
                               i == 0 ? ByteView(token_) : ByteView{}, pn, pn_len);
    } else {
      pn_off = WriteShortHeader(hw, dcid_.View(), pn, pn_len, key_phase_, false);
    }
    if (!pn_off || hw.Len() + kTagLen + 8 > room) break;
    size_t hdr_end = pos + hw.Len();
    Writer w(MutableView(out_ + hdr_end, room - hw.Len() - kTagLen));
    retx.clear();
    bool eliciting = false;
    bool may_elicit = b.MayElicit(i, s.probes > 0) && initial_fits;
    if (s.ack_needed && !s.received.Empty()) {
      std::pair<uint64_t, uint64_t> ranges[kMaxAckRanges];
      size_t n = 0;
      const auto& m = s.received.Ranges();
      for (auto it = m.rbegin(); it != m.rend() && n < kMaxAckRanges; ++it) ranges[n++] = {it->first, it->second - 1};
      uint64_t delay_us = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - s.largest_recv_time).count());
      bool counts = s.ecn_received[0] || s.ecn_received[1] || s.ecn_received[2];
      WriteAck(w, std::span(ranges, n), i == 2 ? delay_us >> kAckDelayExponent : 0, counts ? s.ecn_received : nullptr);
      s.ack_needed = false;
      s.unacked_eliciting = 0;
      s.ack_deadline = TimePoint::max();
    }
    if (close_frame_ && (i == 2 || !spaces_[2].tx || !complete_)) {
      auto& [code, app, ftype, reason] = *close_frame_;
      // An application close before the handshake is a transport close
      // with APPLICATION_ERROR: the reason may not leak early.
      if (app && i < 2)
        WriteConnectionClose(w, false, error::kApplication, 0, "");
      else
        WriteConnectionClose(w, app, code, ftype, reason);
    } else if (may_elicit) {
      // CRYPTO
      while (w.Left() > 16) {
        uint64_t off, len;
        if (!s.crypto_retx.Empty()) {
          auto [lo, hi] = s.crypto_retx.Front();
          off = lo;
          len = std::min<uint64_t>(hi - lo, w.Left() - CryptoHeaderLen(lo, hi - lo));
          s.crypto_retx.Remove(off, off + len);
        } else if (s.crypto_sent < s.crypto_out.size()) {
          off = s.crypto_sent;
          len = std::min<uint64_t>(s.crypto_out.size() - off, w.Left() - CryptoHeaderLen(off, s.crypto_out.size() - off));
          s.crypto_sent += len;
        } else {
          break;
        }
        if (len == 0) break;
        WriteCryptoHeader(w, off, len);
        w.Put(ByteView(s.crypto_out.data() + off, len));
        retx.push_back({Retx::kCrypto, false, static_cast<uint64_t>(i), off, len, {}});
        eliciting = true;
      }
      if (i == 2) WriteAppFrames(w, retx, eliciting, zero_rtt);
      if (s.probes > 0 && !eliciting) {
        w.Varint(frame::kPing);
        eliciting = true;
      }
      if (s.probes > 0) s.probes--;
    }
    if (w.Len() == 0) continue;
    // Header protection samples 16 bytes from 4 bytes after the packet
    // number: short payloads are padded.
    if (pn_len + w.Len() < 4) w.Zeros(4 - pn_len - w.Len());
    size_t payload = w.Len();
    // w ends where the budget leaves room for the tag: the builder takes it.
    (void)b.Add({i, pos, pos + pn_off, pn_len, payload, hdr_end + payload, pn, lh, zero_rtt ? &*early_tx_ : &*s.tx});
    s.next_pn++;
    SentPacket sp;
    sp.time = now;
    sp.ack_eliciting = eliciting;
    sp.in_flight = eliciting;
    sp.ecn = mark != 0;
    if (mark) {
      ecn_.OnMarkedSent(i);
    }
    sp.frames = std::move(retx);
    retx = recovery_.TakeFrames();
    sp.size = static_cast<uint32_t>(hdr_end + payload + kTagLen - pos);
    if (i == 0) {
      has_initial = true;
      initial_eliciting |= eliciting;
    }
    if (eliciting) {
      recovery_[i].last_ack_eliciting = now;
      if (!eliciting_since_recv_) {
        eliciting_since_recv_ = true;
        TouchIdle(now);
      }
    }
    OnPacketSentRecord(i, pn, std::move(sp));
    // The client leaves the Initial level once it sends at Handshake level.
    if (i == 1 && !server_ && !spaces_[0].discarded) {
      // Seal what is built before the Initial keys go.
      break;
    }
  }
  recovery_.RecycleFrames(std::move(retx));
  if (!b.Count()) {
    if (!budget.pacing && HasSomethingToSend(2)) {
      // The pacer's time, but always ahead: "now" while it refuses the
      // budget would leave no timer to try again.
      TimePoint t = cc_->TimeUntilSend(recovery_.InFlight());
      pacing_at_ = t > now ? t : now + kGranularity;
    }
    return 0;
  }
  // Datagrams with Initial packets are padded to 1200 bytes (the client's
  // always; the server's when they elicit an acknowledgement).
  // (The padding counts within the budget: a server's allowance that cannot
  // pay for it leaves the datagram as it is.)
  if (has_initial && (!server_ || initial_eliciting) && b.Used() < kMinInitialDatagram) {
    if (size_t add = b.PadTo(kMinInitialDatagram)) recovery_.Enlarge(b.Last().space, b.Last().pn, add);
  }
  size_t len = b.Seal();
  bool handshake = false;
  for (int k = 0; k < b.Count(); ++k) handshake |= b[k].space == 1;
  if (!server_ && !spaces_[0].discarded && handshake) DiscardSpace(0);
  return len;
}

void ConnectionImpl::MaybeUpdateKeys() {
  // Before a key's confidentiality limit (2^23 packets for AES-GCM) the
  // keys move on; a second update waits until the peer acknowledged a
  // packet of the current phase.
  uint64_t limit = tc_.key_update_packets ? tc_.key_update_packets : kKeyUpdatePackets;
  Space& s = spaces_[2];
  if (!confirmed_ || !s.tx || sent_in_phase_ < limit || update_unacked_ || key_phase_ != rx_phase_) return;
  auto next = s.tx->packet.Next();
  if (!next) return;
  s.tx->packet = std::move(*next);
  key_phase_ = !key_phase_;
  phase_first_pn_ = s.next_pn;
  sent_in_phase_ = 0;
  update_unacked_ = true;
}

void ConnectionImpl::OnPacketSentRecord(int space, uint64_t pn, SentPacket sp) {
  if (space == 2) sent_in_phase_++;
  // The sender is told what was in flight before this packet.
  ByteCount prior = recovery_.InFlight();
  cc_->OnPacketSent(sp.time, prior, static_cast<PacketNumber>(pn), sp.size, sp.ack_eliciting);
  if (sp.ack_eliciting && tc_.keep_alive_period.count() > 0 && complete_)
    keepalive_at_ = sp.time + tc_.keep_alive_period;
  // Packets that carry nothing to resend or count are not remembered,
  // except ACK-only ones of the level's largest (for loss detection order).
  if (!sp.ack_eliciting && !sp.in_flight) return;
  if (sp.ecn) ecn_.OnMarkedRecorded();
  recovery_.OnPacketSent(space, pn, std::move(sp));
}

bool ConnectionImpl::WriteAppFrames(Writer& w, std::vector<Retx>& retx, bool& eliciting, bool zero_rtt) {
  // 0-RTT carries no path answers, HANDSHAKE_DONE or datagrams.
  if (path_response_ && !zero_rtt && w.Left() >= 9) {
    WritePath(w, frame::kPathResponse, *path_response_);
    path_response_.reset();
    eliciting = true;
  }
  if (handshake_done_pending_ && !zero_rtt && w.Left() >= 1) {
    w.Varint(frame::kHandshakeDone);
    retx.push_back({Retx::kHandshakeDone, false, 0, 0, 0, {}});
    handshake_done_pending_ = false;
    eliciting = true;
  }
  while (!control_.empty() && w.Left() >= control_.front().size()) {
    w.Put(control_.front());
    retx.push_back({Retx::kControl, false, 0, 0, 0, std::move(control_.front())});
    control_.pop_front();
    eliciting = true;
  }
  if (ping_pending_ && w.Left() >= 1) {
    w.Varint(frame::kPing);
    ping_pending_ = false;
    eliciting = true;
  }
  // A datagram queued before the packet size fell no longer fits any
  // packet: dropped, as a lost one would be.
  while (!dgram_out_.empty() && dgram_out_.front().size() > MaxDatagramSize()) dgram_out_.pop_front();
  while (!zero_rtt && !dgram_out_.empty() && w.Left() >= dgram_out_.front().size() + 3) {
    WriteDatagram(w, dgram_out_.front(), true);
    dgram_out_.pop_front();
    eliciting = true;
  }
  WriteStreamFrames(w, retx, eliciting);
  return true;
}

}  // namespace nimbra::quic::detail
