// The connection machine: construction, the receive path and frame
// dispatch, acknowledgements and losses as they touch the connection, and
// its timers. The parts live beside it: conn_handshake.cpp (TLS over
// CRYPTO, transport parameters, 0-RTT), conn_send.cpp (flushing and
// datagram building), conn_path.cpp (peer moves and the MTU search's
// probes), conn_streams.cpp (streams, flow control, datagrams) and
// conn_close.cpp (closing, draining, the end).
#include "transport/quic/conn_internal.h"
#include "transport/quic/newreno.h"

namespace nimbra::quic {

namespace {
std::atomic<bool> g_disable_gso{false}, g_disable_ecn{false};
}  // namespace

void SetSwitches(Switches s) {
  g_disable_gso = s.disable_gso;
  g_disable_ecn = s.disable_ecn;
}

Switches CurrentSwitches() { return {g_disable_gso.load(), g_disable_ecn.load()}; }

}  // namespace nimbra::quic

namespace nimbra::quic::detail {

Task<bool> Waiter::Wait(net::TimePoint deadline) {
  // Another task already waits: keep its expiry (resetting it would cancel
  // that wait and the two would wake each other in turn).
  if (waiting_ == 0) t_.expires_at(deadline == net::kNoDeadline ? asio::steady_timer::time_point::max() : deadline);
  ++waiting_;
  auto [ec] = co_await t_.async_wait(use_nothrow);
  --waiting_;
  co_return ec == asio::error::operation_aborted || deadline == net::kNoDeadline || net::Clock::now() < deadline;
}

ConnectionImpl::ConnectionImpl(net::PacketConnPtr pc, net::AddrPort peer, Role role, bool owns_pc)
    : ex_(pc->GetExecutor()),
      pc_(std::move(pc)),
      peer_(std::move(peer)),
      role_(std::move(role)),
      owns_pc_(owns_pc),
      server_(role_.server),
      tc_(server_ ? role_.srv.transport : role_.client.transport),
      accept_bidi_wait_(ex_),
      accept_uni_wait_(ex_),
      open_wait_(ex_),
      dgram_wait_(ex_),
      state_wait_(ex_),
      timer_(ex_) {
  size_t p = tc_.initial_packet_size ? tc_.initial_packet_size : 1280;
  max_packet_ = std::clamp<size_t>(p, 1200, 1452);
  initial_packet_ = max_packet_;
  current_packet_ = max_packet_;
  mtu_ = MtuSearch(tc_.path_mtu_discovery);
  tc_.connection_id_length = std::clamp<uint8_t>(tc_.connection_id_length, 4, 20);
  InstallSender(tc_.congestion ? tc_.congestion() : nullptr);
  conn_window_ = tc_.initial_connection_window;
  conn_recv_max_ = conn_window_;
  our_max_bidi_ = tc_.max_incoming_streams;
  our_max_uni_ = tc_.max_incoming_uni_streams;
  Switches sw = CurrentSwitches();
  batch_ = UdpBatch::For(*pc_, tc_.udp_offload && !sw.disable_gso);
  // Marks go only where each datagram carries its own (the batched path).
  tc_.ecn = tc_.ecn && !sw.disable_ecn;
  ecn_ = EcnValidator(tc_.ecn && batch_);
  for (Space& s : spaces_) s.crypto_in.Share(ranges_);
}

ConnectionImpl::~ConnectionImpl() = default;

bool ConnectionImpl::OnOurExecutor() const {
  auto* io = ex_.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

void ConnectionImpl::InstallSender(std::unique_ptr<SendAlgorithm> s) {
  if (!s) s = NewDefaultSender(static_cast<ByteCount>(max_packet_));
  s->SetRttStatsProvider(&recovery_.Rtt());
  cc_ = std::move(s);
}

void ConnectionImpl::SetCongestionController(std::unique_ptr<SendAlgorithm> sender) {
  if (!sender) return;
  {
    std::lock_guard l(pending_cc_mu_);
    pending_cc_ = std::move(sender);
  }
  auto self = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  asio::dispatch(ex_, [self] {
    std::unique_ptr<SendAlgorithm> s;
    {
      std::lock_guard l(self->pending_cc_mu_);
      s = std::move(self->pending_cc_);
    }
    if (s) self->InstallSender(std::move(s));
  });
}

void ConnectionImpl::IssueConnectionId() {
  uint64_t seq = next_cid_seq_++;
  auto cid = ConnectionId::Random(tc_.connection_id_length);
  OurCid c{cid, TokenFor(cid)};
  our_cids_[seq] = c;
  if (hooks_.add_cid) hooks_.add_cid(c.cid);
  QueueControl(Encoded([&](Writer& w) { WriteNewConnectionId(w, seq, 0, c.cid.View(), c.token); }));
}

std::array<uint8_t, 16> ConnectionImpl::TokenFor(const ConnectionId& c) const {
  return hooks_.reset_token ? hooks_.reset_token(c) : RandomToken();
}

// self: the loop holds the connection for as long as it runs.
Task<void> ConnectionImpl::ReadLoop([[maybe_unused]] std::shared_ptr<ConnectionImpl> self) {
  if (reader_) {
    // The sink runs only between the read that returned datagrams and the
    // end of ReadSome, with no suspension in between: the batch never
    // holds back a flush that someone else asks for while we wait.
    UdpReader::Sink sink = [this](uint8_t* d, size_t n, const net::AddrPort& from, uint8_t ecn) {
      BeginReadBatch();
      if (!terminated_) OnDatagram(d, n, from, ecn);
    };
    while (!terminated_) {
      bool ok = co_await reader_->ReadSome(sink);
      EndReadBatch();
      if (!ok) {
        Terminate(Error(ErrClosed));
        break;
      }
    }
    co_return;
  }
  while (!terminated_) {
    auto r = co_await pc_->WaitReadFrom();
    if (terminated_) break;
    if (!r) {
      if (r.error().Is(ErrClosed)) {
        Terminate(r.error());
        break;
      }
      continue;  // an ICMP error reported on the socket; the path may recover
    }
    auto content = r->buffer.Content();
    OnDatagram(reinterpret_cast<uint8_t*>(content.data()), content.size(), r->from);
  }
}

void ConnectionImpl::EndReadBatch() {
  reading_batch_ = false;
  if (std::exchange(flush_after_batch_, false)) ScheduleFlush();
}

void ConnectionImpl::OnDatagram(uint8_t* data, size_t len, const net::AddrPort& from, uint8_t ecn) {
  if (terminated_) return;
  if (closing_) {
    OnDatagramWhileClosed(len, from);
    return;
  }
  from_ = from;
  ecn_in_ = tc_.ecn ? ecn & 3 : 0;
  // Until the client's address is validated, only what came from it pays
  // for what goes to it: a datagram naming this connection from elsewhere
  // must not raise what the first address is sent.
  if (!server_ || address_validated_ || from == peer_) bytes_received_ += len;
  datagram_room_ = 3 * len;
  size_t off = 0;
  while (off < len && !terminated_ && !closing_) {
    auto h = ParseHeader(ByteView(data + off, len - off), initial_scid_.len);
    if (!h) break;
    size_t plen = h->packet_len;
    OnPacket(data + off, plen, *h, len);
    off += plen;
  }
  if (terminated_) return;
  if (from == peer_) path_.Received(len);  // after a move, this datagram counts for the new path
  ScheduleFlush();
  Rearm();
}

void ConnectionImpl::OnPacket(uint8_t* p, size_t len, const Header& h, size_t datagram_len) {
  // A server drops Initials in datagrams under 1200 bytes (RFC 9000
  // section 14.1): they may not count towards the client's allowance.
  if (server_ && h.type == PacketType::kInitial && datagram_len < kMinInitialDatagram) return;
  if (h.type == PacketType::kVersionNegotiation) {
    if (server_ || got_server_packet_) return;
    Reader r(h.versions);
    while (r.Left() >= 4)
      if (r.U32() == version_) return;  // ours is listed: a forged or stale packet
    Terminate(Error::New("quic: the server supports no version we speak"));
    return;
  }
  if (IsLongHeader(p[0]) && h.version != version_) return;
  if (h.type == PacketType::kRetry) {
    OnRetry(h, ByteView(p, len));
    return;
  }
  int space;
  bool zero_rtt = h.type == PacketType::kZeroRtt;
  switch (h.type) {
    case PacketType::kInitial: space = 0; break;
    case PacketType::kHandshake: space = 1; break;
    case PacketType::kOneRtt: space = 2; break;
    case PacketType::kZeroRtt: space = 2; break;
    default: return;
  }
  Space& s = spaces_[space];
  // 0-RTT shares the application space, under the early keys the server
  // took from an accepted hello.
  DirectionKeys* keys = zero_rtt ? (server_ && early_rx_ ? &*early_rx_ : nullptr) : (s.rx ? &*s.rx : nullptr);
  if (!keys && !server_ && !zero_rtt && space > 0 && !spaces_[1].rx && !s.discarded &&
      te::ConstantEqual(h.dcid, initial_scid_.View())) {
    // The server's Handshake or 1-RTT packets before its Initial: the
    // Initial that would have brought the keys is probably lost, and our
    // hello goes again so that the server sends it again (RFC 9002
    // section 6.2.3).
    SpeedUpHandshake();
  }
  if (s.discarded || !keys) return;
  size_t pn_len = UnprotectHeader(keys->header, p, len, h.pn_offset);
  if (!pn_len) return;
  uint64_t truncated = 0;
  for (size_t i = 0; i < pn_len; ++i) truncated = truncated << 8 | p[h.pn_offset + i];
  uint64_t pn = DecodePacketNumber(static_cast<uint64_t>(s.largest_recv), truncated, pn_len);
  size_t hdr = h.pn_offset + pn_len;
  PacketProtector* pp = &keys->packet;
  bool flip = false;
  if (space == 2 && !zero_rtt && ((p[0] & 0x04) != 0) != rx_phase_) {
    if (!next_rx_) return;
    pp = &*next_rx_;
    flip = true;
  }
  if (!pp->Open(pn, ByteView(p, hdr), p + hdr, len - hdr)) {
    // A packet that does not open may be a stateless reset of the peer.
    if (space == 2 && len >= 21) {
      ByteView tail(p + len - 16, 16);
      for (const auto& [seq, c] : peer_cids_)
        if (c.token && te::ConstantEqual(tail, *c.token)) {
          Terminate(Error(ErrStatelessReset));
          return;
        }
    }
    return;
  }
  uint8_t reserved = IsLongHeader(p[0]) ? (p[0] & 0x0c) : (p[0] & 0x18);
  if (reserved) {
    CloseWith(error::kProtocolViolation, false, 0, "reserved bits set", Error::New("quic: peer set reserved bits"));
    return;
  }
  if (s.received.Contains(pn)) return;
  // The client sends no 0-RTT once it has 1-RTT keys.
  if (server_ && space == 2 && !zero_rtt) early_rx_.reset();
  if (flip) {
    // The peer moved to the next key phase: follow it, and move our own
    // side too unless it was our update the peer answered.
    auto after = next_rx_->Next();
    if (!after) return;
    spaces_[2].rx->packet = std::move(*next_rx_);
    next_rx_ = std::move(*after);
    rx_phase_ = !rx_phase_;
    if (key_phase_ != rx_phase_) {
      auto next_tx = spaces_[2].tx->packet.Next();
      if (!next_tx) return;
      spaces_[2].tx->packet = std::move(*next_tx);
      key_phase_ = rx_phase_;
      phase_first_pn_ = spaces_[2].next_pn;
      sent_in_phase_ = 0;
    }
  }
  TimePoint now = Now();
  if (!server_ && IsLongHeader(p[0]) && !got_server_packet_) {
    got_server_packet_ = true;
    dcid_ = ConnectionId(h.scid);
    peer_initial_scid_ = dcid_;
  }
  if (server_ && space == 1) {
    address_validated_ = true;
    if (!spaces_[0].discarded) DiscardSpace(0);
  }
  int level = zero_rtt ? 2 : space == 2 ? 3 : space;
  OnPayload(space, level, pn, ByteView(p + hdr, len - hdr - kTagLen), now);
}

uint64_t ConnectionImpl::ReceiveOneRttForTest(ByteView frames, uint64_t skip) {
  uint64_t pn = static_cast<uint64_t>(spaces_[2].largest_recv + 1) + skip;
  OnPayload(2, 3, pn, frames, Now());
  // As after a datagram: the timer follows what is now due.
  Rearm();
  return pn;
}

uint64_t ConnectionImpl::ReceiveOneRttForTest(ByteView frames, const net::AddrPort& from, size_t datagram_len) {
  from_ = from;
  datagram_room_ = 3 * datagram_len;
  uint64_t pn = ReceiveOneRttForTest(frames);
  from_ = peer_;
  return pn;
}

void ConnectionImpl::OnPayload(int space, int level, uint64_t pn, ByteView payload, TimePoint now) {
  Space& s = spaces_[space];
  bool eliciting = false;
  bool newest = static_cast<int64_t>(pn) > s.largest_recv;
  // Past a gap or into one (RFC 9000 13.2.1): the sender learns of a loss,
  // or of a repair, without waiting for a second packet or the ACK delay.
  bool out_of_order = s.largest_recv >= 0 && static_cast<int64_t>(pn) != s.largest_recv + 1;
  probing_only_ = true;
  if (!ProcessFrames(space, level, payload, eliciting)) return;
  // A server follows a client whose address changed (NAT rebinding or
  // migration) once the newest packet from there carries more than probes.
  if (server_ && space == 2 && complete_ && newest && !(from_ == peer_)) OnPeerAddress(from_, probing_only_);
  if (s.discarded) return;  // the frames completed what this level was for
  s.received.Add(pn, pn + 1);
  s.received.Trim(kMaxAckRanges * 4);
  // Each packet counts under its datagram's codepoint (RFC 9000 13.4.1).
  if (ecn_in_ == kEct0) s.ecn_received[0]++;
  if (ecn_in_ == kEct1) s.ecn_received[1]++;
  if (ecn_in_ == kEcnCe) s.ecn_received[2]++;
  if (static_cast<int64_t>(pn) > s.largest_recv) {
    s.largest_recv = static_cast<int64_t>(pn);
    s.largest_recv_time = now;
  }
  if (eliciting) {
    s.unacked_eliciting++;
    s.ack_needed = true;
    // A congestion mark is reported at once, so the sender slows early.
    if (space < 2 || s.unacked_eliciting >= 2 || ecn_in_ == kEcnCe || out_of_order)
      s.ack_deadline = now;
    else
      s.ack_deadline = std::min(s.ack_deadline, now + kMaxAckDelay);
  }
  last_recv_ = now;
  eliciting_since_recv_ = false;
  TouchIdle(now);
}

bool ConnectionImpl::ProcessFrames(int space, int level, ByteView payload, bool& eliciting) {
  Reader r(payload);
  if (r.Empty()) {
    CloseWith(error::kProtocolViolation, false, 0, "packet without frames", Error::New("quic: empty packet"));
    return false;
  }
  while (!r.Empty()) {
    Frame f;
    FrameError fe{};
    if (!ParseFrame(r, f, fe)) {
      CloseWith(fe.code, false, fe.frame_type, fe.reason, Error::Format("quic: malformed frame: {}", fe.reason));
      return false;
    }
    if (!AllowedAt(f.type, level)) {
      CloseWith(error::kProtocolViolation, false, f.type, "frame not allowed at this level",
                Error::Format("quic: frame {:#x} not allowed at this level", f.type));
      return false;
    }
    if (AckEliciting(f.type)) eliciting = true;
    if (f.type != frame::kPadding && f.type != frame::kPathChallenge && f.type != frame::kPathResponse &&
        f.type != frame::kNewConnectionId)
      probing_only_ = false;
    if (!OnFrame(space, f)) return false;
    if (terminated_ || closing_) return false;
  }
  return true;
}

bool ConnectionImpl::OnFrame(int space, const Frame& f) {
  auto violation = [&](uint64_t code, const char* why) {
    CloseWith(code, false, f.type, why, Error::Format("quic: {}", why));
    return false;
  };
  switch (f.type) {
    case frame::kPadding:
    case frame::kPing:
      return true;
    case frame::kAck:
    case frame::kAckEcn:
      OnAck(space, f);
      return !terminated_ && !closing_;
    case frame::kCrypto:
      OnCrypto(space, f);
      return !terminated_ && !closing_;
    case frame::kNewToken:
      if (server_) return violation(error::kProtocolViolation, "NEW_TOKEN from a client");
      return true;
    case frame::kMaxData:
      if (f.maximum > conn_send_max_) {
        conn_send_max_ = f.maximum;
        // Streams parked on the connection's window go back in line.
        for (auto& [id, st] : streams_) {
          if (st->HasData() && !st->queued_) {
            st->queued_ = true;
            sendable_.push_back(id);
          }
        }
        ScheduleFlush();
      }
      return true;
    case frame::kMaxStreamsBidi:
    case frame::kMaxStreamsUni: {
      uint64_t& m = f.type == frame::kMaxStreamsBidi ? peer_max_bidi_ : peer_max_uni_;
      if (f.maximum > m) {
        m = f.maximum;
        open_wait_.Notify();
      }
      return true;
    }
    case frame::kDataBlocked:
    case frame::kStreamDataBlocked:
    case frame::kStreamsBlockedBidi:
    case frame::kStreamsBlockedUni:
      return true;
    case frame::kNewConnectionId: {
      if (dcid_.len == 0) return violation(error::kProtocolViolation, "NEW_CONNECTION_ID to a zero-length ID");
      // Each of these makes us queue a frame: a peer that keeps sending
      // them faster than it acknowledges ours is refused.
      if (control_.size() >= kMaxPendingControl)
        return violation(error::kConnectionIdLimit, "too many connection ID frames pending");
      if (f.sequence < peer_retire_prior_) {
        QueueControl(Encoded([&](Writer& w) { WriteMax(w, frame::kRetireConnectionId, f.sequence); }));
        return true;
      }
      auto& pc = peer_cids_[f.sequence];
      pc.cid = ConnectionId(f.cid);
      std::copy(f.reset_token.begin(), f.reset_token.end(), pc.token.emplace().begin());
      if (f.retire_prior_to > peer_retire_prior_) {
        peer_retire_prior_ = f.retire_prior_to;
        for (auto it = peer_cids_.begin(); it != peer_cids_.end() && it->first < peer_retire_prior_;) {
          uint64_t seq = it->first;
          QueueControl(Encoded([&](Writer& w) { WriteMax(w, frame::kRetireConnectionId, seq); }));
          it = peer_cids_.erase(it);
        }
        if (peer_cid_seq_ < peer_retire_prior_ && !peer_cids_.empty()) {
          peer_cid_seq_ = peer_cids_.begin()->first;
          dcid_ = peer_cids_.begin()->second.cid;
        }
      }
      if (peer_cids_.size() > kActiveCidLimit)
        return violation(error::kConnectionIdLimit, "too many connection IDs");
      return true;
    }
    case frame::kRetireConnectionId: {
      if (f.sequence >= next_cid_seq_) return violation(error::kProtocolViolation, "retiring an ID never issued");
      if (control_.size() >= kMaxPendingControl)
        return violation(error::kConnectionIdLimit, "too many connection ID frames pending");
      auto it = our_cids_.find(f.sequence);
      if (it == our_cids_.end()) return true;
      if (hooks_.remove_cid) hooks_.remove_cid(it->second.cid);
      our_cids_.erase(it);
      // Keep the peer supplied with IDs.
      IssueConnectionId();
      return true;
    }
    case frame::kPathChallenge:
      // The answer goes back on the path the challenge came by.
      if (from_ == peer_)
        path_response_ = f.path_data;
      else
        RespondOnPath(from_, f.path_data);
      return true;
    case frame::kPathResponse:
      path_.OnResponse(f.path_data);
      return true;
    case frame::kConnectionClose:
    case frame::kApplicationClose: {
      std::string reason(f.reason.begin(), f.reason.end());
      Drain(Error(ErrPeerClosed).Wrap(fmt::format("quic: {} error {:#x}{}{}",
                                                      f.type == frame::kApplicationClose ? "application" : "transport",
                                                      f.error_code, reason.empty() ? "" : " ", reason)));
      return false;
    }
    case frame::kHandshakeDone:
      if (server_) return violation(error::kProtocolViolation, "HANDSHAKE_DONE from a client");
      if (!confirmed_) {
        confirmed_ = true;
        DiscardSpace(1);
      }
      return true;
    case frame::kDatagram:
    case frame::kDatagramLen: {
      if (!tc_.enable_datagrams) return violation(error::kProtocolViolation, "DATAGRAM not negotiated");
      pool::Buffer b(std::max<size_t>(f.data.size(), 1));
      b.Truncate(0);
      b.Write(std::as_bytes(std::span(f.data)));
      dgram_in_.PushDroppingOldest(std::move(b));
      dgram_wait_.Notify();
      return true;
    }
    default:
      break;
  }
  return OnStreamFrame(f);
}

void ConnectionImpl::OnAck(int space, const Frame& f) {
  Space& s = spaces_[space];
  if (f.largest >= s.next_pn) {
    CloseWith(error::kProtocolViolation, false, f.type, "ACK of a packet never sent",
              Error::New("quic: peer acknowledged a packet never sent"));
    return;
  }
  TimePoint now = Now();
  ByteCount prior = recovery_.InFlight();
  auto a = recovery_.OnAck(space, f, [&](uint64_t, SentPacket& p) {
    if (p.mtu_probe) OnMtuProbe(p.size, true);
    OnAcked(p);
  });
  const std::vector<AckedPacket>& acked = recovery_.AckedScratch();
  if (terminated_) return;
  if (space == 2 && update_unacked_ && f.largest >= phase_first_pn_) update_unacked_ = false;
  if (a.rtt_sample) {
    Duration delay{0};
    if (space == 2) {
      uint64_t exp = peer_params_ ? peer_params_->ack_delay_exponent : 3;
      uint64_t us = f.ack_delay < (uint64_t{1} << 40) ? f.ack_delay << exp : 0;
      delay = std::chrono::microseconds(us);
    }
    recovery_.UpdateRtt(now - a.largest_sent, delay, confirmed_);
    cc_->MaybeExitSlowStart();
  }
  if (a.raises) {
    // RFC 9000 section 13.4.2: the counts of an ACK that raised the largest
    // acknowledged against the marked packets it newly acknowledged; a CE
    // increase is one congestion event.
    const uint64_t counts[3] = {f.ect0, f.ect1, f.ce};
    if (ecn_.OnAck(space, f.type == frame::kAckEcn ? counts : nullptr, a.newly_marked))
      cc_->OnCongestionEvent(static_cast<PacketNumber>(f.largest), 0, prior);
  }
  // Reordering, not loss: a cut it caused may be undone before this ACK's
  // own losses count.
  for (PacketNumber pn : recovery_.SpuriousScratch()) cc_->OnSpuriousLoss(pn);
  std::vector<LostPacket>& lost = recovery_.LostScratch();
  lost.clear();
  DetectLost(space, now, lost);
  for (const auto& l : lost) cc_->OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
  for (const auto& k : acked) cc_->OnPacketAcked(k.packet_number, k.bytes_acked, prior, now);
  if (!acked.empty() || !lost.empty()) cc_->OnCongestionEventEx(prior, now, acked, lost);
  ScheduleFlush();
}

void ConnectionImpl::DetectLost(int space, TimePoint now, std::vector<LostPacket>& lost) {
  recovery_.DetectLost(space, now, lost, [&](uint64_t, SentPacket& p) {
    if (p.mtu_probe) {
      // Its loss says the size may be too large, nothing about congestion.
      OnMtuProbe(p.size, false);
      return;
    }
    if (p.ecn) ecn_.OnMarkedLost();
    OnLost(p);
  });
}

void ConnectionImpl::OnLost(SentPacket& p) {
  for (auto& r : p.frames) {
    switch (r.kind) {
      case Retx::kCrypto:
        RequeueCrypto(static_cast<int>(r.id), r.offset, r.offset + r.len);
        break;
      case Retx::kStream:
        OnStreamDataLost(r);
        break;
      case Retx::kControl:
        control_.push_back(std::move(r.control));
        break;
      case Retx::kHandshakeDone:
        handshake_done_pending_ = true;
        break;
    }
  }
}

void ConnectionImpl::OnAcked(SentPacket& p) {
  for (auto& r : p.frames) {
    if (r.kind == Retx::kCrypto) {
      Space& s = spaces_[r.id];
      if (s.discarded) continue;
      s.crypto_retx.Remove(r.offset, r.offset + r.len);
      s.crypto_acked.Add(r.offset, r.offset + r.len);
      continue;
    }
    if (r.kind == Retx::kStream) OnStreamDataAcked(r);
  }
}

void ConnectionImpl::RequeueCrypto(int space, uint64_t lo, uint64_t hi) {
  Space& s = spaces_[space];
  if (s.discarded) return;
  const auto& acked = s.crypto_acked.Ranges();
  auto it = acked.upper_bound(lo);
  if (it != acked.begin() && std::prev(it)->second > lo) --it;
  while (lo < hi) {
    if (it == acked.end() || it->first >= hi) {
      s.crypto_retx.Add(lo, hi);
      return;
    }
    if (it->first > lo) s.crypto_retx.Add(lo, it->first);
    lo = std::max(lo, it->second);
    ++it;
  }
}

bool ConnectionImpl::Probe(int space, size_t packets) {
  const Space& s = spaces_[space];
  if (s.discarded || !s.tx) return false;
  size_t copies = 0;
  for (auto& [pn, p] : recovery_[space].sent) {
    if (!p.ack_eliciting) continue;
    SentPacket copy;
    for (const auto& r : p.frames) copy.frames.push_back(r);
    OnLost(copy);
    if (++copies == packets) break;
  }
  return copies > 0;
}

void ConnectionImpl::SpeedUpHandshake() {
  // A bounded number of times per connection (RFC 9002 section 6.2.3):
  // answering every packet that cannot be used with a retransmission
  // would let two ends keep each other sending.
  if (complete_ || speed_ups_ >= (server_ ? kServerSpeedUps : kClientSpeedUps)) return;
  // Already queued again (the datagram in hand had more than one such
  // packet, or a probe is about to go).
  for (int i = 0; i < 2; ++i)
    if (!spaces_[i].discarded && !spaces_[i].crypto_retx.Empty()) return;
  bool any = false;
  for (int i = 0; i < 2; ++i) any |= Probe(i, SIZE_MAX);
  if (!any) return;
  speed_ups_++;
  ScheduleFlush();
}

TimePoint ConnectionImpl::LossDeadline(int& space) const {
  Recovery::Arming a;
  for (int i = 0; i < 3; ++i) {
    const Space& s = spaces_[i];
    a.live[i] = !s.discarded;
    a.armable[i] = !s.discarded && s.tx && (i < 2 || complete_);
  }
  // A server that may not send more before the client proves its address
  // arms no probe timer.
  a.blocked = server_ && !address_validated_ && AmplificationRoom() < 64;
  if (!server_ && !complete_) {
    a.anti_deadlock = spaces_[1].tx ? 1 : 0;
    a.anti_deadlock_from = std::max(spaces_[0].largest_recv_time, spaces_[1].largest_recv_time);
  }
  return recovery_.LossDeadline(space, a, [this] { return Now(); });
}

TimePoint ConnectionImpl::NextDeadline() const {
  if (terminated_) return TimePoint::max();
  if (closing_) return close_deadline_;
  int sp;
  TimePoint t = LossDeadline(sp);
  t = std::min({t, idle_deadline_, handshake_deadline_, keepalive_at_});
  if (spaces_[2].ack_needed) t = std::min(t, spaces_[2].ack_deadline);
  if (pacing_at_ != TimePoint{}) t = std::min(t, pacing_at_);
  return t;
}

void ConnectionImpl::Rearm() {
  if (terminated_) return;
  if (NextDeadline() < armed_) timer_.cancel();
}

Task<void> ConnectionImpl::TimerLoop([[maybe_unused]] std::shared_ptr<ConnectionImpl> self) {
  while (!terminated_) {
    armed_ = NextDeadline();
    timer_.expires_at(armed_ == TimePoint::max() ? asio::steady_timer::time_point::max() : armed_);
    auto [ec] = co_await timer_.async_wait(use_nothrow);
    (void)ec;
    armed_ = TimePoint::max();
    if (terminated_) break;
    if (Now() >= NextDeadline()) OnTimeout();
  }
}

void ConnectionImpl::OnTimeout() {
  TimePoint now = Now();
  if (closing_) {
    if (now >= close_deadline_) Terminate(err_);
    return;
  }
  if (now >= handshake_deadline_) {
    Terminate(Error(ErrHandshakeTimeout));
    return;
  }
  if (now >= idle_deadline_) {
    Terminate(Error(ErrIdleTimeout));
    return;
  }
  pacing_at_ = {};
  int sp;
  TimePoint ld = LossDeadline(sp);
  if (sp >= 0 && ld <= now) {
    Space& s = spaces_[sp];
    Recovery::Space& rs = recovery_[sp];
    if (rs.loss_time != TimePoint{} && rs.loss_time <= now) {
      ByteCount prior = recovery_.InFlight();
      std::vector<LostPacket> lost;
      DetectLost(sp, now, lost);
      for (const auto& l : lost) cc_->OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
      if (!lost.empty()) cc_->OnCongestionEventEx(prior, now, {}, lost);
    } else {
      // Probe: send the oldest unacknowledged data again (or a PING).
      recovery_.OnProbeTimeout();
      // Nothing acknowledged for three probe timeouts: a path that dropped
      // our size (losses in bursts under congestion leave some through).
      if (recovery_.PtoCount() >= kBlackHolePtos && max_packet_ > kBasePacket && complete_) MtuBlackHole(max_packet_);
      Probe(sp, 2);
      s.probes = 2;
      rs.last_ack_eliciting = now;
      // During the handshake the other level with data out goes along
      // (RFC 9002 section 6.2.4): a server whose first datagram was lost
      // has its Handshake data there, which its Initial alone does not
      // bring the client.
      for (int o = 0; o < 2; ++o)
        if (o != sp && sp < 2 && Probe(o, 2)) spaces_[o].probes = std::max(spaces_[o].probes, 1);
      if (auto again = path_.OnProbeTimeout()) {
        auto challenge = *again;
        control_.push_front(Encoded([&](Writer& w) { WritePath(w, frame::kPathChallenge, challenge); }));
      }
    }
  }
  if (now >= keepalive_at_) {
    ping_pending_ = true;
    keepalive_at_ = now + tc_.keep_alive_period;
  }
  ScheduleFlush();
}

void ConnectionImpl::TouchIdle(TimePoint now) {
  Duration idle = IdleTimeout();
  if (idle.count() <= 0) {
    idle_deadline_ = TimePoint::max();
    return;
  }
  idle_deadline_ = now + std::max(idle, 3 * Pto(2));
}

Duration ConnectionImpl::IdleTimeout() const {
  Duration ours = tc_.max_idle_timeout;
  Duration theirs = std::chrono::milliseconds(peer_params_ ? peer_params_->max_idle_timeout_ms : 0);
  if (ours.count() <= 0) return theirs;
  if (theirs.count() <= 0) return ours;
  return std::min(ours, theirs);
}

net::AddrPort ConnectionImpl::LocalAddr() const { return pc_->LocalAddr().ip; }

}  // namespace nimbra::quic::detail
