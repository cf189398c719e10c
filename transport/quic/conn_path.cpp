// The connection's side of its path: following a peer that moved, answering
// challenges from another path, and the path MTU search's probes and
// fallbacks (the state machines are in path.h).
#include "transport/quic/builder.h"
#include "transport/quic/conn_internal.h"

namespace nimbra::quic::detail {

void ConnectionImpl::RespondOnPath(const net::AddrPort& to, const std::array<uint8_t, 8>& data) {
  Space& s = spaces_[2];
  if (!s.tx) return;
  Bytes pkt(1500);
  // Within three times the datagram that asked: the address is anyone's
  // until it answers a challenge of ours.
  DatagramBuilder b(pkt.data(), SendBudget{std::min(pkt.size(), datagram_room_)});
  Writer w(b.Free());
  uint64_t pn = s.next_pn++;
  size_t pn_len = std::max<size_t>(2, PacketNumberLen(pn, recovery_[2].largest_acked));
  size_t pn_off = WriteShortHeader(w, dcid_.View(), pn, pn_len, key_phase_, false);
  size_t hdr = w.Len();
  WritePath(w, frame::kPathResponse, data);
  // Padded like every probe, as far as the budget goes.
  size_t want = std::min<size_t>(kMinInitialDatagram, datagram_room_);
  if (w.Len() + kTagLen < want) w.Zeros(want - w.Len() - kTagLen);
  size_t payload = w.Len() - hdr;
  w.Zeros(kTagLen);
  if (!w.Ok() || !b.Add({2, 0, pn_off, pn_len, payload, hdr + payload, pn, false, &*s.tx})) return;
  datagram_room_ -= b.Used();
  pkt.resize(b.Seal());
  task::Spawn(ex_, SendTo(pc_, std::move(pkt), to), "quic path response");
}

Task<void> ConnectionImpl::SendTo(net::PacketConnPtr pc, Bytes b, net::AddrPort to) {
  auto r = co_await pc->WriteTo(std::as_bytes(std::span(b)), to);
  (void)r;
}

void ConnectionImpl::OnPeerAddress(const net::AddrPort& from, bool probing) {
  if (probing) {
    // A probe from a new path is answered there (PATH_RESPONSE) but does
    // not move the connection.
    return;
  }
  peer_ = from;
  std::array<uint8_t, 8> challenge;
  te::RandomBytes(challenge.data(), challenge.size());
  path_.Moved(challenge);
  ecn_.NewPath();
  QueueControl(Encoded([&](Writer& w) { WritePath(w, frame::kPathChallenge, challenge); }));
  // A new path gets a connection ID of its own when the peer gave us one.
  auto next = peer_cids_.upper_bound(peer_cid_seq_);
  if (next != peer_cids_.end()) {
    uint64_t old = peer_cid_seq_;
    peer_cid_seq_ = next->first;
    dcid_ = next->second.cid;
    peer_cids_.erase(old);
    QueueControl(Encoded([&](Writer& w) { WriteMax(w, frame::kRetireConnectionId, old); }));
  }
}

void ConnectionImpl::SetPacketSize(size_t n) {
  if (n == max_packet_) return;
  max_packet_ = n;
  current_packet_ = n;
  // A smaller size lowers the sender's window floor with it.
  if (cc_) cc_->SetMaxDatagramSize(static_cast<ByteCount>(n));
}

void ConnectionImpl::OnMtuProbe(size_t size, bool acked) {
  if (size_t proven = mtu_.OnProbe(size, acked); proven > max_packet_) SetPacketSize(proven);
}

void ConnectionImpl::MtuBlackHole(size_t failed) {
  if (mtu_.BlackHole(max_packet_, failed)) SetPacketSize(kBasePacket);
}

size_t ConnectionImpl::BuildMtuProbe(TimePoint now) {
  size_t path_max = peer_.addr.is_v6() && !peer_.addr.to_v6().is_v4_mapped() ? kMaxProbeSizeV6 : kMaxProbeSize;
  size_t ceiling = std::min<size_t>({path_max, kOutSize, peer_params_ ? peer_params_->max_udp_payload_size : 0});
  size_t target = mtu_.NextProbe(ceiling, max_packet_);
  if (!target) return 0;
  Space& s = spaces_[2];
  if (!s.tx) return 0;
  uint64_t pn = s.next_pn;
  size_t pn_len = std::max<size_t>(2, PacketNumberLen(pn, recovery_[2].largest_acked));
  // Its own size is its budget: the search decides it, past the packet size.
  DatagramBuilder b(out_, SendBudget{target});
  Writer w(b.Free());
  size_t pn_off = WriteShortHeader(w, dcid_.View(), pn, pn_len, key_phase_, false);
  size_t hdr = w.Len();
  w.Varint(frame::kPing);
  w.Zeros(target - kTagLen - w.Len());
  size_t payload = w.Len() - hdr;
  w.Zeros(kTagLen);
  if (!w.Ok() || !b.Add({2, 0, pn_off, pn_len, payload, hdr + payload, pn, false, &*s.tx})) return 0;
  s.next_pn++;
  b.Seal();
  SentPacket sp;
  sp.time = now;
  sp.size = static_cast<uint32_t>(target);
  sp.ack_eliciting = true;
  sp.in_flight = true;
  sp.mtu_probe = true;
  recovery_[2].last_ack_eliciting = now;
  mtu_.ProbeSent(pn, target);
  OnPacketSentRecord(2, pn, std::move(sp));
  return target;
}

}  // namespace nimbra::quic::detail
