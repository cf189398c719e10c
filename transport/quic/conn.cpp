#include "transport/quic/conn.h"

#include <algorithm>

#include "common/task/spawn.h"
#include "component/tls/fingerprint.h"
#include "component/tls/server.h"
#include "component/tls/verify.h"
#include "component/tlsengine/client_handshake.h"
#include "component/tlsengine/server_handshake.h"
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

namespace te = tlsengine;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxCryptoBuffer = 64 * 1024;   // out-of-order CRYPTO bytes held per level
constexpr size_t kMaxStreamSendBuffer = 1 << 20;  // unacknowledged bytes a writer may queue per stream
constexpr size_t kMaxAckRanges = 32;
constexpr uint64_t kActiveCidLimit = 4;
constexpr size_t kMaxPendingControl = 256;
// Packets sent under one key before we move to the next (half of AES-GCM's
// confidentiality limit).
constexpr uint64_t kKeyUpdatePackets = uint64_t{1} << 22;
// The largest UDP payload we try: a 1,500-byte path (IPv4; IPv6 has 20
// bytes less). The smallest every QUIC path carries, and the search's
// granularity and tries per size.
constexpr size_t kMaxProbeSize = 1472, kMaxProbeSizeV6 = 1452, kBasePacket = 1200, kMtuStep = 16;
constexpr int kMtuTries = 3, kBlackHolePtos = 3;
constexpr Duration kInitialRtt = 333ms;
constexpr Duration kGranularity = 1ms;
constexpr Duration kMaxAckDelay = 25ms;
constexpr uint64_t kAckDelayExponent = 3;

int SpaceOf(te::Level l) {
  switch (l) {
    case te::Level::kInitial: return 0;
    case te::Level::kHandshake: return 1;
    default: return 2;
  }
}
te::Level LevelOf(int space) {
  return space == 0 ? te::Level::kInitial : space == 1 ? te::Level::kHandshake : te::Level::kApplication;
}

bool LocalStream(uint64_t id, bool server) { return (id & 1) == (server ? 1u : 0u); }

std::array<uint8_t, 16> RandomToken() {
  std::array<uint8_t, 16> t;
  te::RandomBytes(t.data(), t.size());
  return t;
}

Bytes Encoded(const std::function<void(Writer&)>& write) {
  uint8_t buf[64];
  Writer w(MutableView(buf, sizeof buf));
  write(w);
  return Bytes(buf, buf + w.Len());
}

}  // namespace

// --- Waiter ------------------------------------------------------------------

Task<bool> Waiter::Wait(net::TimePoint deadline) {
  // Another task already waits: keep its expiry (resetting it would cancel
  // that wait and the two would wake each other in turn).
  if (waiting_ == 0) t_.expires_at(deadline == net::kNoDeadline ? asio::steady_timer::time_point::max() : deadline);
  ++waiting_;
  auto [ec] = co_await t_.async_wait(use_nothrow);
  --waiting_;
  co_return ec == asio::error::operation_aborted || deadline == net::kNoDeadline || net::Clock::now() < deadline;
}

// --- construction --------------------------------------------------------------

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
  mtu_done_ = !tc_.path_mtu_discovery;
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
  if (tc_.ecn && batch_) ecn_ = Ecn::kTesting;
  for (Space& s : spaces_) s.crypto_in.Share(ranges_);
}

ConnectionImpl::~ConnectionImpl() = default;

bool ConnectionImpl::OnOurExecutor() const {
  auto* io = ex_.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

void ConnectionImpl::InstallSender(std::unique_ptr<SendAlgorithm> s) {
  if (!s) s = NewDefaultSender(static_cast<ByteCount>(max_packet_));
  s->SetRttStatsProvider(&rtt_);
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

static TransportParameters LocalParameters(const TransportConfig& tc, const ConnectionId& scid) {
  TransportParameters p;
  p.max_idle_timeout_ms = static_cast<uint64_t>(tc.max_idle_timeout.count());
  p.max_udp_payload_size = 1472;
  p.initial_max_data = tc.initial_connection_window;
  p.initial_max_stream_data_bidi_local = tc.initial_stream_window;
  p.initial_max_stream_data_bidi_remote = tc.initial_stream_window;
  p.initial_max_stream_data_uni = tc.initial_stream_window;
  p.initial_max_streams_bidi = tc.max_incoming_streams;
  p.initial_max_streams_uni = tc.max_incoming_uni_streams;
  p.active_connection_id_limit = kActiveCidLimit;
  p.initial_source_connection_id = scid;
  if (tc.enable_datagrams) p.max_datagram_frame_size = 65535;
  return p;
}

Result<> ConnectionImpl::StartClient() {
  const auto& cfg = role_.client;
  if (!cfg.tls) return Failf("quic: dial without a TLS configuration");
  CloseAtExit();
  odcid_ = ConnectionId::Random(8);
  dcid_ = odcid_;
  initial_scid_ = ConnectionId::Random(tc_.connection_id_length);
  our_cids_[0] = {initial_scid_, RandomToken()};
  next_cid_seq_ = 1;
  NIMBRA_TRY(auto tx, InitialKeys(version_, odcid_.View(), true));
  NIMBRA_TRY(auto rx, InitialKeys(version_, odcid_.View(), false));
  spaces_[0].tx = std::move(tx);
  spaces_[0].rx = std::move(rx);
  local_params_ = LocalParameters(tc_, initial_scid_);

  auto tcfg = cfg.tls;
  // QUIC runs TLS 1.3 only, and peers refuse a hello that offers older
  // versions at all.
  tls::Config hello_cfg = *tcfg;
  hello_cfg.MinVersion = te::kVersion13;
  hello_cfg.MaxVersion = te::kVersion13;
  NIMBRA_TRY(auto built, tls::BuildHello(tls::HelloIdentity{}, hello_cfg));
  te::ClientHello hello = std::move(built.hello);
  // QUIC forbids middlebox compatibility mode; tickets of TLS-over-TCP
  // sessions are not offered, only those of earlier QUIC connections.
  hello.session_id.clear();
  std::erase_if(hello.extensions, [](const te::Extension& e) {
    return e.type == te::ext::kPreSharedKey || e.type == te::ext::kEarlyData ||
           e.type == te::ext::kQuicTransportParameters;
  });
  hello.extensions.push_back({te::ext::kQuicTransportParameters, local_params_.Marshal()});
  std::shared_ptr<const te::ClientSession> resume;
  // With ECH the ticket would ride in the sealed inner hello, whose binder
  // is not filled in: ECH connections make full handshakes.
  const bool tickets = tcfg->ClientSessionCache && tcfg->EncryptedClientHelloConfigList.empty();
  if (tickets) {
    auto now = std::chrono::steady_clock::now();
    for (auto e = tcfg->ClientSessionCache->Take(SessionKey()); e; e = tcfg->ClientSessionCache->Take(SessionKey()))
      if (e->expires > now) {
        resume = std::move(e);
        break;
      }
  }
  std::optional<TransportParameters> remembered;
  if (resume) {
    if (!hello.Find(te::ext::kPskKeyExchangeModes)) hello.extensions.push_back({te::ext::kPskKeyExchangeModes, {1, 1}});
    // 0-RTT needs the server's limits of the ticket's connection (RFC 9000
    // section 7.4.1) and a ticket that allows it (RFC 9001 section 4.6.1).
    if (cfg.early_data && resume->max_early_data == 0xffffffff && !resume->carrier_state.empty()) {
      auto p = TransportParameters::Parse(resume->carrier_state, true);
      if (p) {
        remembered = std::move(*p);
        hello.extensions.push_back({te::ext::kEarlyData, {}});
      }
    }
    hello.extensions.push_back({te::ext::kPreSharedKey,
                                te::PskBody(resume->ticket, resume->ObfuscatedAge(std::chrono::steady_clock::now()),
                                            te::HashLen(resume->hash))});
  }

  te::ClientOptions o;
  o.server_name = tcfg->ServerName;
  o.quic = true;
  o.min_version = te::kVersion13;
  if (!tcfg->InsecureSkipVerify) {
    o.verify_certificate = [tcfg](const te::HandshakeInfo& info) {
      return tls::VerifyChain(*tcfg, info.peer_certificates, info.server_name);
    };
  }
  if (tcfg->VerifyConnection) {
    o.verify_connection = [tcfg](const te::HandshakeInfo& info) -> Result<> {
      tls::ConnectionState st;
      st.PeerCertificates = info.peer_certificates;
      st.ServerName = info.server_name.empty() ? tcfg->ServerName : info.server_name;
      st.NegotiatedProtocol = info.alpn;
      st.Version = info.version;
      st.CipherSuite = info.cipher_suite;
      return tcfg->VerifyConnection(st);
    };
  }
  if (tcfg->GetClientCertificate) {
    o.client_certificate = [tcfg](const std::vector<uint16_t>&) -> std::optional<te::CertifiedKey> {
      auto kp = tcfg->GetClientCertificate();
      if (!kp || kp->chain.empty() || !kp->key) return std::nullopt;
      return te::CertifiedKey{kp->chain, kp->key};
    };
  }
  o.accept_schemes = tcfg->AcceptSignatureSchemes;
  o.ech_config_list = tcfg->EncryptedClientHelloConfigList;
  o.resume = resume;
  o.early_data = remembered.has_value();
  if (tickets) o.on_session = [this](te::ClientSession s) { OnSession(std::move(s)); };
  tls_ = std::make_unique<te::ClientHandshake>(std::move(o), std::move(hello), std::move(built.shares));
  NIMBRA_TRY_VOID(tls_->Start());
  ApplyActions();
  if (early_tx_ && remembered) {
    // Streams opened before the server answers live by the remembered
    // limits until its own parameters arrive.
    early_offered_ = true;
    remembered_params_ = true;
    // The server takes 0-RTT only for the session's protocol.
    alpn_ = resume->alpn;
    peer_params_ = std::move(*remembered);
    conn_send_max_ = peer_params_->initial_max_data;
    peer_max_bidi_ = peer_params_->initial_max_streams_bidi;
    peer_max_uni_ = peer_params_->initial_max_streams_uni;
  } else {
    early_tx_.reset();
  }

  auto self = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  handshake_deadline_ = Now() + std::chrono::duration_cast<Duration>(tc_.handshake_timeout);
  reader_ = UdpReader::For(*pc_, ex_, tc_.udp_offload, tc_.ecn);
  task::Spawn(ex_, ReadLoop(self), "quic read");
  task::Spawn(ex_, TimerLoop(self), "quic timer");
  ScheduleFlush();
  return Ok();
}

Result<> ConnectionImpl::StartServer(ByteView dcid, ByteView odcid, ByteView client_scid, Hooks hooks,
                                     std::optional<ConnectionId> retry_scid) {
  const auto& cfg = role_.srv;
  if (!cfg.tls) return Failf("quic: listener without a TLS configuration");
  CloseAtExit();
  hooks_ = std::move(hooks);
  odcid_ = ConnectionId(odcid);
  dcid_ = ConnectionId(client_scid);
  peer_initial_scid_ = dcid_;
  retry_scid_ = retry_scid;
  if (retry_scid) address_validated_ = true;
  initial_scid_ = ConnectionId::Random(tc_.connection_id_length);
  our_cids_[0] = {initial_scid_, TokenFor(initial_scid_)};
  next_cid_seq_ = 1;
  if (hooks_.add_cid) hooks_.add_cid(initial_scid_);
  NIMBRA_TRY(auto tx, InitialKeys(version_, dcid, false));
  NIMBRA_TRY(auto rx, InitialKeys(version_, dcid, true));
  spaces_[0].tx = std::move(tx);
  spaces_[0].rx = std::move(rx);
  local_params_ = LocalParameters(tc_, initial_scid_);
  local_params_.original_destination_connection_id = odcid_;
  local_params_.stateless_reset_token = our_cids_[0].token;
  local_params_.retry_source_connection_id = retry_scid;

  te::ServerOptions o = tls::EngineServerOptions(*cfg.tls);
  o.quic = true;
  o.quic_transport_parameters = local_params_.Marshal();
  o.tickets = hooks_.tickets;
  if (cfg.allow_early_data && hooks_.early_data_guard) {
    o.max_early_data = 0xffffffff;
    o.early_data_guard = hooks_.early_data_guard;
    // 0-RTT of a ticket is taken only while every limit the client may
    // have used from it still holds (RFC 9000 section 7.4.1).
    Bytes ctx;
    te::Writer w(ctx);
    for (uint64_t v : {local_params_.initial_max_data, local_params_.initial_max_stream_data_bidi_local,
                       local_params_.initial_max_stream_data_bidi_remote, local_params_.initial_max_stream_data_uni,
                       local_params_.initial_max_streams_bidi, local_params_.initial_max_streams_uni,
                       local_params_.active_connection_id_limit, local_params_.max_datagram_frame_size}) {
      w.U32(static_cast<uint32_t>(v >> 32));
      w.U32(static_cast<uint32_t>(v));
    }
    for (const auto& p : cfg.tls->NextProtos) w.Prefixed(1, te::AsView(p));
    o.early_data_context = std::move(ctx);
  }
  auto st = std::make_unique<te::ServerHandshake>(std::move(o));
  server_tls_ = st.get();
  tls_ = std::move(st);
  NIMBRA_TRY_VOID(tls_->Start());

  auto self = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  handshake_deadline_ = Now() + std::chrono::duration_cast<Duration>(tc_.handshake_timeout);
  task::Spawn(ex_, TimerLoop(self), "quic timer");
  return Ok();
}

std::array<uint8_t, 16> ConnectionImpl::TokenFor(const ConnectionId& c) const {
  return hooks_.reset_token ? hooks_.reset_token(c) : RandomToken();
}

// --- receive path -----------------------------------------------------------------

Task<void> ConnectionImpl::ReadLoop(std::shared_ptr<ConnectionImpl> self) {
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
  if (from == peer_) path_received_ += len;  // after a move, this datagram counts for the new path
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
        if (te::ConstantEqual(tail, c.token)) {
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

uint64_t ConnectionImpl::ReceiveOneRttForTest(ByteView frames) {
  uint64_t pn = static_cast<uint64_t>(spaces_[2].largest_recv + 1);
  OnPayload(2, 3, pn, frames, Now());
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
    if (space < 2 || s.unacked_eliciting >= 2 || ecn_in_ == kEcnCe)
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
      std::copy(f.reset_token.begin(), f.reset_token.end(), pc.token.begin());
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
      uint64_t seq = next_cid_seq_++;
      auto cid = ConnectionId::Random(tc_.connection_id_length);
      OurCid c{cid, TokenFor(cid)};
      our_cids_[seq] = c;
      if (hooks_.add_cid) hooks_.add_cid(c.cid);
      QueueControl(Encoded([&](Writer& w) { WriteNewConnectionId(w, seq, 0, c.cid.View(), c.token); }));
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
      if (path_challenge_ && *path_challenge_ == f.path_data) {
        path_challenge_.reset();
        path_validated_ = true;
      }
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
  // Stream frames.
  uint64_t id = f.stream_id;
  bool uni = id & 2;
  bool local = LocalStream(id, server_);
  if (f.IsStream()) {
    if (uni && local) return violation(error::kStreamState, "STREAM on our unidirectional stream");
    // A frame refused for now ends the packet unacknowledged: the peer
    // sends it again.
    return OnStream(f) && !terminated_ && !closing_;
  }
  bool err = false;
  switch (f.type) {
    case frame::kResetStream: {
      if (uni && local) return violation(error::kStreamState, "RESET_STREAM on our unidirectional stream");
      auto s = GetOrOpenPeerStream(id, err);
      if (err) return false;
      if (!s || s->reset_received_) return true;
      if ((s->final_size_ && *s->final_size_ != f.final_size) || f.final_size < s->highest_)
        return violation(error::kFinalSize, "RESET_STREAM changes the final size");
      if (f.final_size > s->max_adv_) return violation(error::kFlowControl, "RESET_STREAM beyond the stream window");
      conn_recv_highest_ += f.final_size - s->highest_;
      if (conn_recv_highest_ > conn_recv_max_) return violation(error::kFlowControl, "connection window exceeded");
      s->highest_ = f.final_size;
      s->final_size_ = f.final_size;
      s->reset_received_ = f.error_code;
      // What the reader will never read is given back to the connection.
      ConsumeConnection(f.final_size - s->read_off_);
      s->read_off_ = f.final_size;
      s->in_.Clear();
      s->ready_.Clear();
      s->read_wait_.Notify();
      MaybeRemove(*s);
      return true;
    }
    case frame::kStopSending: {
      if (uni && !local) return violation(error::kStreamState, "STOP_SENDING on a receive-only stream");
      auto s = GetOrOpenPeerStream(id, err);
      if (err) return false;
      if (!s || s->stop_received_) return true;
      s->stop_received_ = f.error_code;
      if (!s->reset_sent_ && !s->fin_acked_) StreamCancelWrite(*s, f.error_code);
      s->write_wait_.Notify();
      return true;
    }
    case frame::kMaxStreamData: {
      if (uni && !local) return violation(error::kStreamState, "MAX_STREAM_DATA on a receive-only stream");
      auto s = GetOrOpenPeerStream(id, err);
      if (err) return false;
      if (s && f.maximum > s->peer_max_) {
        s->peer_max_ = f.maximum;
        if (s->HasData() && !s->queued_) {
          s->queued_ = true;
          sendable_.push_back(id);
        }
        ScheduleFlush();
      }
      return true;
    }
    default:
      break;
  }
  return true;
}

void ConnectionImpl::OnRetry(const Header& h, ByteView packet) {
  if (server_ || got_retry_ || got_server_packet_) return;
  auto tag = RetryIntegrityTag(version_, odcid_.View(), packet.first(packet.size() - kTagLen));
  if (!te::ConstantEqual(tag, packet.last(kTagLen))) return;
  if (h.token.empty()) return;
  got_retry_ = true;
  retry_scid_ = ConnectionId(h.scid);
  dcid_ = ConnectionId(h.scid);
  token_.assign(h.token.begin(), h.token.end());
  auto tx = InitialKeys(version_, dcid_.View(), true);
  auto rx = InitialKeys(version_, dcid_.View(), false);
  if (!tx || !rx) return;
  Space& s = spaces_[0];
  s.tx = std::move(*tx);
  s.rx = std::move(*rx);
  // Everything sent so far is sent again under the new keys.
  for (auto& [pn, pkt] : s.sent)
    if (pkt.in_flight) in_flight_ -= pkt.size;
  s.sent.clear();
  s.crypto_retx.Clear();
  s.crypto_sent = 0;
  s.loss_time = {};
  pto_count_ = 0;
}

void ConnectionImpl::RespondOnPath(const net::AddrPort& to, const std::array<uint8_t, 8>& data) {
  Space& s = spaces_[2];
  if (!s.tx) return;
  Bytes pkt(1500);
  Writer w(pkt);
  uint64_t pn = s.next_pn++;
  size_t pn_len = std::max<size_t>(2, PacketNumberLen(pn, s.largest_acked));
  size_t pn_off = WriteShortHeader(w, dcid_.View(), pn, pn_len, key_phase_, false);
  size_t hdr = w.Len();
  WritePath(w, frame::kPathResponse, data);
  // Padded like every probe, within three times the datagram that asked:
  // the address is anyone's until it answers a challenge of ours.
  size_t want = std::min<size_t>(kMinInitialDatagram, datagram_room_);
  if (w.Len() + kTagLen < want) w.Zeros(want - w.Len() - kTagLen);
  size_t payload = w.Len() - hdr;
  w.Zeros(kTagLen);
  if (!w.Ok() || w.Len() > datagram_room_) return;
  datagram_room_ -= w.Len();
  s.tx->packet.Seal(pn, ByteView(pkt.data(), hdr), pkt.data() + hdr, payload);
  ProtectHeader(s.tx->header, pkt.data(), w.Len(), pn_off, pn_len);
  pkt.resize(w.Len());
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
  path_received_ = 0;
  path_sent_ = 0;
  path_validated_ = false;
  // The new path's ECN is tested afresh.
  if (ecn_ != Ecn::kOff) {
    ecn_ = Ecn::kTesting;
    ecn_testing_sent_ = ecn_testing_recorded_ = ecn_testing_lost_ = 0;
  }
  std::array<uint8_t, 8> challenge;
  te::RandomBytes(challenge.data(), challenge.size());
  path_challenge_ = challenge;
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

void ConnectionImpl::OnCrypto(int space, const Frame& f) {
  Space& s = spaces_[space];
  uint64_t end = f.offset + f.data.size();
  if (end <= s.crypto_read) return;  // a copy of what was read
  if (!tls_) {
    // A server's handshake is over and its engine gone: a client has no
    // message left to send it (a KeyUpdate is refused in QUIC, RFC 9001
    // section 6).
    CloseWith(error::kCryptoBase + te::kUnexpectedMessage, false, f.type, "unexpected post-handshake message",
              Error::New("quic: CRYPTO data after the handshake"));
    return;
  }
  if (end - s.crypto_read > kMaxCryptoBuffer) {
    CloseWith(error::kCryptoBufferExceeded, false, f.type, "CRYPTO data too far ahead",
              Error::New("quic: CRYPTO buffer exceeded"));
    return;
  }
  if (f.offset > s.crypto_read) {
    if (s.crypto_in.Insert(s.crypto_read, f.offset, f.data) == Reassembly::Put::kTooMany)
      CloseWith(error::kCryptoBufferExceeded, false, f.type, "CRYPTO data in too many pieces",
                Error::New("quic: CRYPTO buffer exceeded"));
    return;
  }
  ByteView d = f.data.subspan(static_cast<size_t>(s.crypto_read - f.offset));
  s.crypto_read = end;
  if (s.crypto_in.Empty()) {
    DriveTls(space, d);
    return;
  }
  // Whatever waited behind this frame follows it.
  Bytes data(d.begin(), d.end());
  s.crypto_read = s.crypto_in.Drain(s.crypto_read, [&](ByteView more) { data.insert(data.end(), more.begin(), more.end()); });
  DriveTls(space, data);
}

void ConnectionImpl::DriveTls(int space, ByteView data) {
  auto r = tls_->Provide(LevelOf(space), data);
  if (!r) {
    uint8_t alert = tls_->FailureAlert();
    ApplyActions();
    CloseWith(error::kCryptoBase + alert, false, frame::kCrypto, te::AlertText(alert),
              Error(r.error()).Wrap("quic handshake"));
    return;
  }
  ApplyActions();
  if (ticket_violation_) {
    CloseWith(error::kProtocolViolation, false, frame::kCrypto, "NewSessionTicket early_data other than 0xffffffff",
              Error::New("quic: the server's ticket announces a bad max_early_data"));
    return;
  }
  if (!peer_params_ || (remembered_params_ && !tls_->Info().quic_transport_parameters.empty())) {
    ByteView raw;
    bool have = false;
    if (server_) {
      if (const auto* e = server_tls_->Hello().Find(te::ext::kQuicTransportParameters)) {
        raw = e->body;
        have = true;
      }
    } else if (!tls_->Info().quic_transport_parameters.empty()) {
      raw = tls_->Info().quic_transport_parameters;
      have = true;
    }
    if (have && !OnTransportParameters(raw)) return;
  }
  if (tls_->Done() && !complete_) OnHandshakeComplete();
  // What the server's engine holds past this point (the client's hello,
  // the transcript, secrets) serves no one: its ticket is queued, its keys
  // installed and what users read of it copied.
  if (server_ && complete_ && !closing_) {
    server_tls_ = nullptr;
    tls_.reset();
  }
}

bool ConnectionImpl::OnTransportParameters(ByteView raw) {
  auto p = TransportParameters::Parse(raw, !server_);
  auto bad = [&](const std::string& why) {
    CloseWith(error::kTransportParameter, false, frame::kCrypto, why, Error::Format("quic: {}", why));
    return false;
  };
  if (!p) return bad(p.error().Message());
  if (!p->initial_source_connection_id || !(*p->initial_source_connection_id == peer_initial_scid_))
    return bad("initial_source_connection_id does not match");
  if (!server_) {
    if (!p->original_destination_connection_id || !(*p->original_destination_connection_id == odcid_))
      return bad("original_destination_connection_id does not match");
    if (got_retry_ != p->retry_source_connection_id.has_value() ||
        (got_retry_ && !(*p->retry_source_connection_id == *retry_scid_)))
      return bad("retry_source_connection_id does not match");
  }
  if (remembered_params_) {
    remembered_params_ = false;
    const auto& r = *peer_params_;
    // A server that takes our 0-RTT may not lower what we used of it.
    if (tls_->Info().early_data_accepted &&
        (p->initial_max_data < r.initial_max_data ||
         p->initial_max_stream_data_bidi_local < r.initial_max_stream_data_bidi_local ||
         p->initial_max_stream_data_bidi_remote < r.initial_max_stream_data_bidi_remote ||
         p->initial_max_stream_data_uni < r.initial_max_stream_data_uni ||
         p->initial_max_streams_bidi < r.initial_max_streams_bidi ||
         p->initial_max_streams_uni < r.initial_max_streams_uni ||
         p->active_connection_id_limit < r.active_connection_id_limit ||
         p->max_datagram_frame_size < r.max_datagram_frame_size)) {
      CloseWith(error::kProtocolViolation, false, frame::kCrypto, "0-RTT accepted with lower limits",
                Error::New("quic: the server lowered the limits of its accepted 0-RTT"));
      return false;
    }
    for (auto& [id, st] : streams_)
      if (st->local_) st->peer_max_ = (id & 2) ? p->initial_max_stream_data_uni : p->initial_max_stream_data_bidi_remote;
  }
  peer_params_ = std::move(*p);
  const auto& pp = *peer_params_;
  conn_send_max_ = pp.initial_max_data;
  peer_max_bidi_ = pp.initial_max_streams_bidi;
  peer_max_uni_ = pp.initial_max_streams_uni;
  max_packet_ = std::min<size_t>(max_packet_, pp.max_udp_payload_size);
  current_packet_ = max_packet_;
  rtt_.max_ack_delay = std::chrono::milliseconds(pp.max_ack_delay_ms);
  PeerCid first;
  first.cid = dcid_;
  if (pp.stateless_reset_token) first.token = *pp.stateless_reset_token;
  peer_cids_[0] = first;
  open_wait_.Notify();
  return true;
}

void ConnectionImpl::ApplyActions() {
  for (auto& a : tls_->TakeActions()) {
    switch (a.kind) {
      case te::Action::Kind::kSend: {
        if (a.level == te::Level::kEarly) break;
        Space& s = spaces_[SpaceOf(a.level)];
        s.crypto_out.insert(s.crypto_out.end(), a.data.begin(), a.data.end());
        break;
      }
      case te::Action::Kind::kWriteKeys:
      case te::Action::Kind::kReadKeys: {
        if (a.level == te::Level::kInitial) break;
        auto k = DirectionKeys::FromSecret(a.keys.suite.cipher, a.keys.suite.hash, a.keys.secret, version_);
        if (!k) {
          CloseWith(error::kInternal, false, 0, "key setup failed", k.error());
          return;
        }
        if (a.level == te::Level::kEarly) {
          (a.kind == te::Action::Kind::kWriteKeys ? early_tx_ : early_rx_) = std::move(*k);
          if (server_) early_used_ = true;
          break;
        }
        Space& s = spaces_[SpaceOf(a.level)];
        if (a.kind == te::Action::Kind::kWriteKeys) {
          s.tx = std::move(*k);
        } else {
          if (SpaceOf(a.level) == 2) {
            auto n = k->packet.Next();
            if (n) next_rx_ = std::move(*n);
          }
          s.rx = std::move(*k);
        }
        break;
      }
      case te::Action::Kind::kChangeCipherSpec:
        break;
    }
  }
}

void ConnectionImpl::OnHandshakeComplete() {
  if (!peer_params_) {
    CloseWith(error::kCryptoBase + te::kMissingExtension, false, 0, "missing transport parameters",
              Error::New("quic: peer sent no transport parameters"));
    return;
  }
  complete_ = true;
  const auto& info = tls_->Info();
  if (!server_) EndEarlyData(info.early_data_accepted);
  {
    // A client that dialled with 0-RTT may be reading these already.
    std::lock_guard l(state_mu_);
    alpn_ = info.alpn;
    tls_state_.PeerCertificates = info.peer_certificates;
    tls_state_.ServerName = info.server_name.empty() && !server_ ? role_.client.tls->ServerName : info.server_name;
    tls_state_.NegotiatedProtocol = info.alpn;
    tls_state_.Version = info.version;
    tls_state_.CipherSuite = info.cipher_suite;
    tls_state_.KeyShareGroup = info.group;
    tls_state_.HandshakeComplete = true;
    tls_state_.DidResume = info.did_resume;
    tls_state_.ECHAccepted = info.ech_accepted;
    if (info.exporter.Ready())
      tls_state_.ExportKeyingMaterial = [e = info.exporter](std::string_view label, std::span<const uint8_t> context,
                                                            size_t length) { return e.Export(label, context, length); };
  }
  handshake_deadline_ = TimePoint::max();
  if (server_) {
    confirmed_ = true;
    address_validated_ = true;
    handshake_done_pending_ = true;
    DiscardSpace(1);
  }
  // Spare connection IDs for the peer to move to.
  uint64_t n = std::min(peer_params_->active_connection_id_limit, kActiveCidLimit);
  while (our_cids_.size() < n) {
    uint64_t seq = next_cid_seq_++;
    auto cid = ConnectionId::Random(tc_.connection_id_length);
    OurCid c{cid, TokenFor(cid)};
    our_cids_[seq] = c;
    if (hooks_.add_cid) hooks_.add_cid(c.cid);
    QueueControl(Encoded([&](Writer& w) { WriteNewConnectionId(w, seq, 0, c.cid.View(), c.token); }));
  }
  if (tc_.keep_alive_period.count() > 0) keepalive_at_ = Now() + tc_.keep_alive_period;
  state_wait_.Notify();
  open_wait_.Notify();
  if (server_ && hooks_.on_ready) hooks_.on_ready();
}

void ConnectionImpl::DiscardSpace(int i) {
  Space& s = spaces_[i];
  if (s.discarded) return;
  for (auto& [pn, p] : s.sent)
    if (p.in_flight) in_flight_ -= p.size;
  s.sent.clear();
  s.tx.reset();
  s.rx.reset();
  s.discarded = true;
  s.loss_time = {};
  s.ack_needed = false;
  s.crypto_retx.Clear();
  s.crypto_in.Clear();
  // The flight of a discarded level is never sent again (a server's
  // certificate chain, held for as long as the connection otherwise).
  Bytes().swap(s.crypto_out);
  s.crypto_sent = 0;
  pto_count_ = 0;
}

// --- acknowledgements and loss -----------------------------------------------------------

void ConnectionImpl::OnAck(int space, const Frame& f) {
  Space& s = spaces_[space];
  if (f.largest >= s.next_pn) {
    CloseWith(error::kProtocolViolation, false, f.type, "ACK of a packet never sent",
              Error::New("quic: peer acknowledged a packet never sent"));
    return;
  }
  TimePoint now = Now();
  ByteCount prior = in_flight_;
  // Scratch kept across ACKs: no allocation per ACK once warm.
  std::vector<AckedPacket>& acked = acked_scratch_;
  acked.clear();
  bool largest_new = false, eliciting = false;
  const bool raises = static_cast<int64_t>(f.largest) > s.largest_acked;
  uint64_t newly_marked = 0;
  TimePoint largest_time{};
  AckRanges(f, [&](uint64_t lo, uint64_t hi) {
    for (auto it = s.sent.lower_bound(lo); it != s.sent.end() && it->first <= hi;) {
      SentPacket& p = it->second;
      if (it->first == f.largest) {
        largest_new = true;
        largest_time = p.time;
      }
      eliciting |= p.ack_eliciting;
      newly_marked += p.ecn;
      if (p.mtu_probe) OnMtuProbe(p.size, true);
      if (p.in_flight) {
        in_flight_ -= p.size;
        acked.push_back({static_cast<PacketNumber>(it->first), p.size, TimePoint{}});
      }
      OnAcked(p);
      RecycleFrames(std::move(p.frames));
      it = s.sent.erase(it);
    }
  });
  if (terminated_) return;
  s.largest_acked = std::max<int64_t>(s.largest_acked, static_cast<int64_t>(f.largest));
  if (space == 2 && update_unacked_ && f.largest >= phase_first_pn_) update_unacked_ = false;
  if (largest_new && eliciting) {
    Duration delay{0};
    if (space == 2) {
      uint64_t exp = peer_params_ ? peer_params_->ack_delay_exponent : 3;
      uint64_t us = f.ack_delay < (uint64_t{1} << 40) ? f.ack_delay << exp : 0;
      delay = std::chrono::microseconds(us);
    }
    UpdateRtt(now - largest_time, delay);
    cc_->MaybeExitSlowStart();
  }
  if (raises) ValidateEcn(space, f, newly_marked, prior);
  std::vector<LostPacket>& lost = lost_scratch_;
  lost.clear();
  DetectLost(space, now, lost);
  for (const auto& l : lost) cc_->OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
  for (const auto& a : acked) cc_->OnPacketAcked(a.packet_number, a.bytes_acked, prior, now);
  if (!acked.empty() || !lost.empty()) cc_->OnCongestionEventEx(prior, now, acked, lost);
  if (!acked.empty()) pto_count_ = 0;
  ScheduleFlush();
}

uint8_t ConnectionImpl::EcnMark() const {
  return ecn_ == Ecn::kTesting || ecn_ == Ecn::kCapable ? kEct0 : kNotEct;
}

void ConnectionImpl::ValidateEcn(int space, const Frame& f, uint64_t newly_marked, ByteCount prior) {
  if (ecn_ == Ecn::kOff || ecn_ == Ecn::kFailed) return;
  Space& s = spaces_[space];
  if (f.type != frame::kAckEcn) {
    // Marked packets acknowledged without counts: the marks were lost on
    // the way or the peer does not read them.
    if (newly_marked) ecn_ = Ecn::kFailed;
    return;
  }
  const uint64_t got[3] = {f.ect0, f.ect1, f.ce};
  for (int i = 0; i < 3; ++i)
    if (got[i] < s.peer_ecn[i]) {
      ecn_ = Ecn::kFailed;
      return;
    }
  uint64_t ect0 = f.ect0 - s.peer_ecn[0], ect1 = f.ect1 - s.peer_ecn[1], ce = f.ce - s.peer_ecn[2];
  std::copy(std::begin(got), std::end(got), s.peer_ecn);
  // We never send ECT(1); fewer ECT(0) and CE than marked packets newly
  // acknowledged means a device rewrote them; more than we ever marked is
  // a peer that miscounts.
  if (ect1 || ect0 + ce < newly_marked || f.ect0 + f.ce > s.ecn_marked) {
    ecn_ = Ecn::kFailed;
    return;
  }
  if (newly_marked && ecn_ != Ecn::kCapable) ecn_ = Ecn::kCapable;
  if (ce) {
    ce_events_++;
    cc_->OnCongestionEvent(static_cast<PacketNumber>(f.largest), 0, prior);
  }
}

void ConnectionImpl::UpdateRtt(Duration latest, Duration ack_delay) {
  rtt_.latest_rtt = latest;
  if (!rtt_.has_sample()) {
    rtt_.min_rtt = latest;
    rtt_.smoothed_rtt = std::max<Duration>(latest, Duration{1});
    rtt_.mean_deviation = latest / 2;
    return;
  }
  rtt_.min_rtt = std::min(rtt_.min_rtt, latest);
  if (confirmed_) ack_delay = std::min(ack_delay, rtt_.max_ack_delay);
  Duration adjusted = latest >= rtt_.min_rtt + ack_delay ? latest - ack_delay : latest;
  // rttvar from the old smoothed value first (RFC 6298's order, as RFC 9002's
  // pseudocode has it).
  Duration diff = rtt_.smoothed_rtt > adjusted ? rtt_.smoothed_rtt - adjusted : adjusted - rtt_.smoothed_rtt;
  rtt_.mean_deviation = (3 * rtt_.mean_deviation + diff) / 4;
  rtt_.smoothed_rtt = std::max<Duration>((7 * rtt_.smoothed_rtt + adjusted) / 8, Duration{1});
}

void ConnectionImpl::DetectLost(int space, TimePoint now, std::vector<LostPacket>& lost) {
  Space& s = spaces_[space];
  s.loss_time = {};
  if (s.largest_acked < 0) return;
  Duration srtt = rtt_.has_sample() ? rtt_.smoothed_rtt : kInitialRtt;
  Duration delay = std::max<Duration>(std::max(srtt, rtt_.latest_rtt) * 9 / 8, kGranularity);
  TimePoint lost_before = now - delay;
  uint64_t largest = static_cast<uint64_t>(s.largest_acked);
  for (auto it = s.sent.begin(); it != s.sent.end() && it->first <= largest;) {
    SentPacket& p = it->second;
    if (p.time <= lost_before || largest >= it->first + 3) {
      if (p.mtu_probe) {
        // Its loss says the size may be too large, nothing about congestion.
        in_flight_ -= p.size;
        size_t size = p.size;
        it = s.sent.erase(it);
        OnMtuProbe(size, false);
        continue;
      }
      if (p.in_flight) {
        in_flight_ -= p.size;
        lost.push_back({static_cast<PacketNumber>(it->first), p.size});
      }
      // Every packet marked while testing lost: the marks may be what a
      // device on the path drops.
      if (p.ecn && (ecn_ == Ecn::kTesting || ecn_ == Ecn::kUnknown) && ++ecn_testing_lost_ >= ecn_testing_recorded_ &&
          ecn_testing_sent_ >= kEcnTestingPackets)
        ecn_ = Ecn::kFailed;
      OnLost(p);
      RecycleFrames(std::move(p.frames));
      it = s.sent.erase(it);
    } else {
      TimePoint t = p.time + delay;
      if (s.loss_time == TimePoint{} || t < s.loss_time) s.loss_time = t;
      ++it;
    }
  }
}

void ConnectionImpl::OnLost(SentPacket& p) {
  for (auto& r : p.frames) {
    switch (r.kind) {
      case Retx::kCrypto:
        if (!spaces_[r.id].discarded) spaces_[r.id].crypto_retx.Add(r.offset, r.offset + r.len);
        break;
      case Retx::kStream: {
        auto it = streams_.find(r.id);
        if (it == streams_.end()) break;
        StreamImpl& s = *it->second;
        if (s.reset_sent_) break;
        uint64_t lo = std::max(r.offset, s.out_base_);
        if (lo < r.offset + r.len) s.retx_.Add(lo, r.offset + r.len);
        if (r.fin && !s.fin_acked_) s.fin_sent_ = false;
        if (!s.queued_) {
          s.queued_ = true;
          sendable_.push_back(r.id);
        }
        break;
      }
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
      spaces_[r.id].crypto_retx.Remove(r.offset, r.offset + r.len);
      continue;
    }
    if (r.kind != Retx::kStream) continue;
    auto it = streams_.find(r.id);
    if (it == streams_.end()) continue;
    auto s = it->second;
    s->acked_.Add(r.offset, r.offset + r.len);
    s->retx_.Remove(r.offset, r.offset + r.len);
    if (r.fin) s->fin_acked_ = true;
    while (!s->acked_.Empty() && s->acked_.Front().first <= s->out_base_) {
      auto [lo, hi] = s->acked_.Front();
      s->acked_.PopFront();
      if (hi > s->out_base_) {
        s->out_.Drop(hi - s->out_base_);
        s->out_base_ = hi;
      }
    }
    s->write_wait_.Notify();
    MaybeRemove(*s);
  }
}

Duration ConnectionImpl::Pto(int space) const {
  Duration srtt = rtt_.has_sample() ? rtt_.smoothed_rtt : kInitialRtt;
  Duration var = rtt_.has_sample() ? rtt_.mean_deviation : kInitialRtt / 2;
  Duration pto = srtt + std::max<Duration>(4 * var, kGranularity);
  if (space == 2) pto += rtt_.max_ack_delay;
  return pto;
}

TimePoint ConnectionImpl::LossDeadline(int& space) const {
  TimePoint best = TimePoint::max();
  space = -1;
  for (int i = 0; i < 3; ++i) {
    const Space& s = spaces_[i];
    if (s.discarded || s.loss_time == TimePoint{}) continue;
    if (s.loss_time < best) {
      best = s.loss_time;
      space = i;
    }
  }
  if (space >= 0) return best;
  // A server that may not send more before the client proves its address
  // arms no probe timer.
  if (server_ && !address_validated_ && AmplificationRoom() < 64) return TimePoint::max();
  bool any = false;
  for (int i = 0; i < 3; ++i) {
    const Space& s = spaces_[i];
    if (s.discarded || !s.tx) continue;
    if (i == 2 && !complete_) continue;
    bool eliciting = std::any_of(s.sent.begin(), s.sent.end(), [](const auto& kv) { return kv.second.ack_eliciting; });
    if (!eliciting) continue;
    any = true;
    TimePoint t = s.last_ack_eliciting + Pto(i) * (1 << std::min(pto_count_, 16));
    if (t < best) {
      best = t;
      space = i;
    }
  }
  if (!any && !server_ && !complete_) {
    // The client keeps probing until the server can answer (RFC 9002 6.2.2.1).
    space = spaces_[1].tx ? 1 : 0;
    TimePoint from = spaces_[space].last_ack_eliciting != TimePoint{} ? spaces_[space].last_ack_eliciting : Now();
    best = from + Pto(space) * (1 << std::min(pto_count_, 16));
  }
  return best;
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

Task<void> ConnectionImpl::TimerLoop(std::shared_ptr<ConnectionImpl> self) {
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
    if (s.loss_time != TimePoint{} && s.loss_time <= now) {
      ByteCount prior = in_flight_;
      std::vector<LostPacket> lost;
      DetectLost(sp, now, lost);
      for (const auto& l : lost) cc_->OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
      if (!lost.empty()) cc_->OnCongestionEventEx(prior, now, {}, lost);
    } else {
      // Probe: send the oldest unacknowledged data again (or a PING).
      pto_count_++;
      // Nothing acknowledged for three probe timeouts: a path that dropped
      // our size (losses in bursts under congestion leave some through).
      if (pto_count_ >= kBlackHolePtos && max_packet_ > kBasePacket && complete_) MtuBlackHole(max_packet_);
      int copies = 0;
      for (auto& [pn, p] : s.sent) {
        if (!p.ack_eliciting) continue;
        SentPacket copy;
        for (const auto& r : p.frames) copy.frames.push_back(r);
        OnLost(copy);
        if (++copies == 2) break;
      }
      s.probes = 2;
      s.last_ack_eliciting = now;
      if (!path_validated_ && path_challenge_) {
        path_probe_ = true;
        auto challenge = *path_challenge_;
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

// --- sending ----------------------------------------------------------------------------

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

Task<void> ConnectionImpl::Flush(std::shared_ptr<ConnectionImpl> self) {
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
          path_sent_ += n;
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
      path_sent_ += n;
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
  size_t limit = std::min<size_t>(max_packet_, kOutSize);
  if (server_ && !address_validated_) {
    limit = std::min<size_t>(limit, AmplificationRoom());
    if (!limit) return 0;
  }
  if (!path_validated_) {
    // Until the new path answers our challenge it gets three times what
    // came from it.
    uint64_t allowance = 3 * path_received_;
    if (path_sent_ + 64 > allowance) {
      // A lost challenge must not leave both ends waiting: one small
      // probe per probe timeout goes out regardless.
      if (!path_probe_) return 0;
      path_probe_ = false;
      limit = std::min<size_t>(limit, 64);
    } else {
      limit = std::min<size_t>(limit, allowance - path_sent_);
    }
  }
  if (!close_frame_ && confirmed_ && !mtu_done_ && !mtu_probe_pn_ && path_validated_ && (!server_ || address_validated_) &&
      cc_->CanSend(in_flight_)) {
    // Probes go unmarked: their loss must not count against ECN.
    built_ecn_ = 0;
    built_probe_ = true;
    if (size_t n = BuildMtuProbe(now)) return n;
  }
  built_probe_ = false;
  struct Built {
    int space;
    size_t start, pn_offset, pn_len, payload, payload_end;
    uint64_t pn;
    bool long_header;
    DirectionKeys* keys;
  };
  Built built[3];
  int count = 0;
  size_t pos = 0;
  bool has_initial = false, initial_eliciting = false;
  MaybeUpdateKeys();
  // With nothing in flight no acknowledgement will come to open a window:
  // a sender that still says no would stall the connection for good.
  bool congestion_ok = cc_->CanSend(in_flight_) || in_flight_ <= 0;
  bool pacing_ok = cc_->HasPacingBudget(now);
  const uint8_t mark = EcnMark();
  built_ecn_ = mark;
  std::vector<Retx> retx = TakeFrames();
  for (int i = 0; i < 3; ++i) {
    Space& s = spaces_[i];
    // The client sends 1-RTT once its handshake completes; before that,
    // application data goes as 0-RTT when a ticket allowed it.
    bool zero_rtt = i == 2 && !server_ && !complete_;
    if (zero_rtt ? !CanSendEarly() || close_frame_ : s.discarded || !s.tx) continue;
    if (!HasSomethingToSend(i)) continue;
    if (limit < pos + 64) break;
    // A server's ack-eliciting Initial is padded to 1200 bytes: one that
    // the allowance cannot pay for in full is not built (an acknowledgement
    // or a close, which need no padding, still may be).
    bool initial_fits = i != 0 || !server_ || limit >= kMinInitialDatagram;
    size_t room = limit - pos;
    uint64_t pn = s.next_pn;
    size_t pn_len = PacketNumberLen(pn, s.largest_acked);
    if (pn_len < 2) pn_len = 2;
    Writer hw(MutableView(out_ + pos, room));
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
    // Probes and handshake data go regardless of the window; application
    // data waits for the window and the pacer.
    bool may_elicit = ((congestion_ok && (pacing_ok || i < 2)) || s.probes > 0 || i < 2) && initial_fits;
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
    s.next_pn++;
    SentPacket sp;
    sp.time = now;
    sp.ack_eliciting = eliciting;
    sp.in_flight = eliciting;
    sp.ecn = mark != 0;
    if (mark) {
      s.ecn_marked++;
      if (ecn_ == Ecn::kTesting && ++ecn_testing_sent_ >= kEcnTestingPackets) ecn_ = Ecn::kUnknown;
    }
    sp.frames = std::move(retx);
    retx = TakeFrames();
    size_t payload = w.Len();
    built[count++] = {i, pos, pos + pn_off, pn_len, payload, hdr_end + payload, pn, lh, zero_rtt ? &*early_tx_ : &*s.tx};
    sp.size = static_cast<uint32_t>(hdr_end + payload + kTagLen - pos);
    if (i == 0) {
      has_initial = true;
      initial_eliciting |= eliciting;
    }
    if (eliciting) {
      s.last_ack_eliciting = now;
      if (!eliciting_since_recv_) {
        eliciting_since_recv_ = true;
        TouchIdle(now);
      }
    }
    OnPacketSentRecord(i, pn, std::move(sp));
    pos = hdr_end + payload + kTagLen;
    // The client leaves the Initial level once it sends at Handshake level.
    if (i == 1 && !server_ && !spaces_[0].discarded) {
      // Seal what is built before the Initial keys go.
      break;
    }
  }
  RecycleFrames(std::move(retx));
  if (!count) {
    if (!pacing_ok && HasSomethingToSend(2)) {
      // The pacer's time, but always ahead: "now" while it refuses the
      // budget would leave no timer to try again.
      TimePoint t = cc_->TimeUntilSend(in_flight_);
      pacing_at_ = t > now ? t : now + kGranularity;
    }
    return 0;
  }
  // Datagrams with Initial packets are padded to 1200 bytes (the client's
  // always; the server's when they elicit an acknowledgement).
  if (has_initial && (!server_ || initial_eliciting) && pos < kMinInitialDatagram) {
    size_t add = kMinInitialDatagram - pos;
    if (pos + add <= kOutSize && (!server_ || pos + add <= limit)) {
      Built& last = built[count - 1];
      std::memset(out_ + last.payload_end, 0, add);
      last.payload += add;
      last.payload_end += add;
      pos += add;
      auto& sent = spaces_[last.space].sent;
      auto it = sent.find(last.pn);
      if (it != sent.end()) {
        it->second.size += static_cast<uint32_t>(add);
        if (!it->second.in_flight) {
          it->second.in_flight = true;
          in_flight_ += it->second.size;
        } else {
          in_flight_ += static_cast<ByteCount>(add);
        }
      }
    }
  }
  for (int k = 0; k < count; ++k) {
    Built& b = built[k];
    uint8_t* start = out_ + b.start;
    size_t pn_rel = b.pn_offset - b.start;
    if (b.long_header) FinishLongHeader(start, pn_rel, b.pn_len, b.payload + kTagLen);
    size_t hdr = pn_rel + b.pn_len;
    b.keys->packet.Seal(b.pn, ByteView(start, hdr), start + hdr, b.payload);
    ProtectHeader(b.keys->header, start, hdr + b.payload + kTagLen, pn_rel, b.pn_len);
  }
  if (!server_ && !spaces_[0].discarded && std::any_of(built, built + count, [](const Built& b) { return b.space == 1; }))
    DiscardSpace(0);
  return pos;
}

void ConnectionImpl::SetPacketSize(size_t n) {
  if (n == max_packet_) return;
  max_packet_ = n;
  current_packet_ = n;
  // A smaller size lowers the sender's window floor with it.
  if (cc_) cc_->SetMaxDatagramSize(static_cast<ByteCount>(n));
}

void ConnectionImpl::OnMtuProbe(size_t size, bool acked) {
  if (!mtu_probe_pn_ || size != mtu_probe_size_) return;  // one from before a fallback
  mtu_probe_pn_.reset();
  if (acked) {
    mtu_lo_ = std::max(mtu_lo_, size);
    mtu_tries_ = 0;
    if (size > max_packet_) SetPacketSize(size);
  } else if (++mtu_tries_ >= kMtuTries) {
    mtu_hi_ = size - 1;
    mtu_tries_ = 0;
  }
  if (mtu_hi_ < mtu_lo_ + kMtuStep) mtu_done_ = true;
}

void ConnectionImpl::MtuBlackHole(size_t failed) {
  if (max_packet_ <= kBasePacket || failed <= kBasePacket) return;
  mtu_fallbacks_++;
  SetPacketSize(kBasePacket);
  mtu_lo_ = kBasePacket;
  mtu_hi_ = failed - 1;
  mtu_tries_ = 0;
  mtu_probe_pn_.reset();
  mtu_done_ = !tc_.path_mtu_discovery || mtu_hi_ < mtu_lo_ + kMtuStep;
}

size_t ConnectionImpl::BuildMtuProbe(TimePoint now) {
  if (mtu_hi_ == 0) {
    size_t path_max = peer_.addr.is_v6() && !peer_.addr.to_v6().is_v4_mapped() ? kMaxProbeSizeV6 : kMaxProbeSize;
    mtu_hi_ = std::min<size_t>({path_max, kOutSize, peer_params_ ? peer_params_->max_udp_payload_size : 0});
    mtu_lo_ = max_packet_;
  }
  if (mtu_hi_ < mtu_lo_ + kMtuStep) {
    mtu_done_ = true;
    return 0;
  }
  // The top of the range first (most paths carry it), then halves; a size
  // that was lost is tried again before it counts as refused.
  size_t target = mtu_tries_ > 0 ? mtu_probe_size_ : mtu_probe_size_ == 0 ? mtu_hi_ : (mtu_lo_ + mtu_hi_ + 1) / 2;
  Space& s = spaces_[2];
  if (!s.tx) return 0;
  uint64_t pn = s.next_pn;
  size_t pn_len = std::max<size_t>(2, PacketNumberLen(pn, s.largest_acked));
  Writer w(MutableView(out_, target));
  size_t pn_off = WriteShortHeader(w, dcid_.View(), pn, pn_len, key_phase_, false);
  size_t hdr = w.Len();
  w.Varint(frame::kPing);
  w.Zeros(target - kTagLen - w.Len());
  size_t payload = w.Len() - hdr;
  w.Zeros(kTagLen);
  if (!w.Ok()) return 0;
  s.next_pn++;
  s.tx->packet.Seal(pn, ByteView(out_, hdr), out_ + hdr, payload);
  ProtectHeader(s.tx->header, out_, target, pn_off, pn_len);
  SentPacket sp;
  sp.time = now;
  sp.size = static_cast<uint32_t>(target);
  sp.ack_eliciting = true;
  sp.in_flight = true;
  sp.mtu_probe = true;
  s.last_ack_eliciting = now;
  mtu_probe_pn_ = pn;
  mtu_probe_size_ = target;
  OnPacketSentRecord(2, pn, std::move(sp));
  return target;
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

std::vector<Retx> ConnectionImpl::TakeFrames() {
  if (spare_frames_.empty()) return {};
  std::vector<Retx> v = std::move(spare_frames_.back());
  spare_frames_.pop_back();
  return v;
}

void ConnectionImpl::RecycleFrames(std::vector<Retx>&& v) {
  // A few dozen lists cover a window's worth of acknowledgements per ACK.
  if (v.capacity() == 0 || spare_frames_.size() >= 64) return;
  v.clear();
  spare_frames_.push_back(std::move(v));
}

void ConnectionImpl::OnPacketSentRecord(int space, uint64_t pn, SentPacket sp) {
  if (space == 2) sent_in_phase_++;
  // The sender is told what was in flight before this packet.
  ByteCount prior = in_flight_;
  if (sp.in_flight) in_flight_ += sp.size;
  cc_->OnPacketSent(sp.time, prior, static_cast<PacketNumber>(pn), sp.size, sp.ack_eliciting);
  if (sp.ack_eliciting && tc_.keep_alive_period.count() > 0 && complete_)
    keepalive_at_ = sp.time + tc_.keep_alive_period;
  // Packets that carry nothing to resend or count are not remembered,
  // except ACK-only ones of the level's largest (for loss detection order).
  if (!sp.ack_eliciting && !sp.in_flight) return;
  if (sp.ecn && (ecn_ == Ecn::kTesting || ecn_ == Ecn::kUnknown)) ecn_testing_recorded_++;
  spaces_[space].sent.emplace(pn, std::move(sp));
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
  // Streams in turn; one that still has data after its frame goes to the back.
  size_t visits = sendable_.size();
  while (visits-- > 0 && !sendable_.empty() && w.Left() > 24) {
    uint64_t id = sendable_.front();
    sendable_.pop_front();
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    StreamImpl& s = *it->second;
    s.queued_ = false;
    if (s.reset_sent_) continue;
    uint64_t write_end = s.out_base_ + s.out_.Size();
    bool wrote = false;
    while (w.Left() > 24) {
      uint64_t off, len;
      bool fin = false;
      if (!s.retx_.Empty()) {
        auto [lo, hi] = s.retx_.Front();
        off = std::max(lo, s.out_base_);
        if (off >= hi) {
          s.retx_.PopFront();
          continue;
        }
        len = std::min<uint64_t>(hi - off, w.Left() - StreamHeaderLen(id, off, hi - off));
        s.retx_.Remove(off, off + len);
        fin = s.fin_queued_ && s.fin_sent_ && off + len == write_end;
      } else {
        off = s.sent_end_;
        uint64_t avail = write_end - off;
        uint64_t credit = std::min(s.peer_max_ > off ? s.peer_max_ - off : 0,
                                   conn_send_max_ > conn_sent_ ? conn_send_max_ - conn_sent_ : 0);
        len = std::min({avail, credit, static_cast<uint64_t>(w.Left() - StreamHeaderLen(id, off, avail))});
        fin = s.fin_queued_ && !s.fin_sent_ && off + len == write_end;
        if (len == 0 && !fin) break;
        s.sent_end_ += len;
        conn_sent_ += len;
        if (fin) s.fin_sent_ = true;
      }
      WriteStreamHeader(w, id, off, static_cast<size_t>(len), fin);
      // The queue holds bytes from out_base_ on.
      w.Put(ByteView(s.out_.Data() + (off - s.out_base_), len));
      retx.push_back({Retx::kStream, fin, id, off, len, {}});
      eliciting = wrote = true;
      if (s.sent_end_ == write_end && s.retx_.Empty()) break;
    }
    (void)wrote;
    if (s.HasData() && !s.queued_) {
      // Blocked by flow control: wait for MAX_STREAM_DATA / MAX_DATA.
      bool blocked = s.retx_.Empty() && !(s.fin_queued_ && !s.fin_sent_ && s.sent_end_ == write_end) &&
                     (s.sent_end_ >= s.peer_max_ || conn_sent_ >= conn_send_max_);
      if (!blocked) {
        s.queued_ = true;
        sendable_.push_back(id);
      }
    }
    if (s.out_.Size() < kMaxStreamSendBuffer) s.write_wait_.Notify();
  }
  return true;
}

// --- streams --------------------------------------------------------------------------

std::shared_ptr<StreamImpl> ConnectionImpl::NewStream(uint64_t id) {
  auto s = std::make_shared<StreamImpl>(*this, id);
  bool local = LocalStream(id, server_);
  bool uni = id & 2;
  s->local_ = local;
  s->can_send_ = !uni || local;
  s->can_recv_ = !uni || !local;
  if (peer_params_) {
    const auto& p = *peer_params_;
    s->peer_max_ = uni ? p.initial_max_stream_data_uni
                       : (local ? p.initial_max_stream_data_bidi_remote : p.initial_max_stream_data_bidi_local);
  }
  s->window_ = tc_.initial_stream_window;
  s->max_adv_ = s->window_;
  streams_[id] = s;
  return s;
}

std::shared_ptr<StreamImpl> ConnectionImpl::GetOrOpenPeerStream(uint64_t id, bool& err) {
  err = false;
  if (auto it = streams_.find(id); it != streams_.end()) return it->second;
  bool uni = id & 2;
  uint64_t idx = id >> 2;
  if (LocalStream(id, server_)) {
    uint64_t opened = uni ? local_uni_opened_ : local_bidi_opened_;
    if (idx < opened) return nullptr;  // closed already
    CloseWith(error::kStreamState, false, 0, "frame for a stream we never opened",
              Error::New("quic: peer used a stream we never opened"));
    err = true;
    return nullptr;
  }
  uint64_t& opened = uni ? remote_uni_opened_ : remote_bidi_opened_;
  if (idx < opened) return nullptr;
  uint64_t limit = uni ? our_max_uni_ : our_max_bidi_;
  if (idx >= limit) {
    CloseWith(error::kStreamLimit, false, 0, "stream limit exceeded", Error::New("quic: peer exceeded the stream limit"));
    err = true;
    return nullptr;
  }
  std::shared_ptr<StreamImpl> last;
  // Opening a stream opens every lower one of its type.
  for (uint64_t i = opened; i <= idx; ++i) {
    last = NewStream((i << 2) | (id & 3));
    (uni ? accept_uni_ : accept_bidi_).push_back(last);
  }
  opened = idx + 1;
  (uni ? accept_uni_wait_ : accept_bidi_wait_).Notify();
  return last;
}

bool ConnectionImpl::OnStream(const Frame& f) {
  bool err = false;
  auto s = GetOrOpenPeerStream(f.stream_id, err);
  if (!s) return true;
  auto fail = [&](uint64_t code, const char* why) {
    CloseWith(code, false, f.type, why, Error::Format("quic: {}", why));
    return true;
  };
  uint64_t end = f.offset + f.data.size();
  if (s->final_size_ && (end > *s->final_size_ || (f.fin && end != *s->final_size_)))
    return fail(error::kFinalSize, "data beyond the final size");
  if (f.fin && end < s->highest_) return fail(error::kFinalSize, "final size below data received");
  if (end > s->max_adv_) return fail(error::kFlowControl, "stream window exceeded");
  if (end > s->highest_) {
    conn_recv_highest_ += end - s->highest_;
    s->highest_ = end;
    if (conn_recv_highest_ > conn_recv_max_) return fail(error::kFlowControl, "connection window exceeded");
  }
  if (f.fin) s->final_size_ = end;
  if (s->reset_received_ || s->stop_sent_) {
    // Nobody will read it; the connection gets its credit back.
    if (end > s->read_off_) {
      ConsumeConnection(end - s->read_off_);
      s->read_off_ = end;
      s->recv_off_ = end;
    }
    MaybeRemove(*s);
    return true;
  }
  if (end > s->recv_off_ && !f.data.empty()) {
    if (f.offset <= s->recv_off_) {
      ByteView d = f.data.subspan(static_cast<size_t>(s->recv_off_ - f.offset));
      s->ready_.Append(d.data(), d.size());
      s->recv_off_ = s->in_.Drain(end, [&](ByteView more) { s->ready_.Append(more.data(), more.size()); });
    } else if (s->in_.Insert(s->recv_off_, f.offset, f.data) == Reassembly::Put::kTooMany) {
      return false;
    }
  }
  s->read_wait_.Notify();
  return true;
}

size_t ConnectionImpl::ReassemblyFootprint() const {
  size_t n = 0;
  for (const Space& s : spaces_) n += s.crypto_in.Footprint();
  for (const auto& [id, s] : streams_) n += s->in_.Footprint();
  return n;
}

void ConnectionImpl::ConsumeConnection(uint64_t n) {
  conn_consumed_ += n;
  if (conn_recv_max_ - conn_consumed_ < conn_window_ / 2) {
    TimePoint now = Now();
    // Auto-tuning: a window used up within two round trips is doubled.
    if (conn_window_at_ != TimePoint{} && rtt_.has_sample() && now - conn_window_at_ < 2 * rtt_.smoothed_rtt)
      conn_window_ = std::min<uint64_t>(conn_window_ * 2, tc_.max_connection_window);
    conn_window_at_ = now;
    conn_recv_max_ = conn_consumed_ + conn_window_;
    QueueControl(Encoded([&](Writer& w) { WriteMax(w, frame::kMaxData, conn_recv_max_); }));
  }
}

void ConnectionImpl::MaybeRemove(StreamImpl& s) {
  if (!s.SendDone() || !s.RecvDone()) return;
  auto it = streams_.find(s.id_);
  if (it == streams_.end()) return;
  auto keep = it->second;
  streams_.erase(it);
  if (s.local_) return;
  bool uni = s.id_ & 2;
  uint64_t& closed = uni ? remote_uni_closed_ : remote_bidi_closed_;
  uint64_t& max = uni ? our_max_uni_ : our_max_bidi_;
  uint64_t limit = uni ? tc_.max_incoming_uni_streams : tc_.max_incoming_streams;
  closed++;
  if (closed + limit > max && (closed + limit - max) * 2 >= limit) {
    max = closed + limit;
    uint64_t type = uni ? frame::kMaxStreamsUni : frame::kMaxStreamsBidi;
    uint64_t value = max;
    QueueControl(Encoded([&](Writer& w) { WriteMax(w, type, value); }));
  }
}

Task<Result<StreamPtr>> ConnectionImpl::Open(bool bidi) {
  while (true) {
    if (terminated_ || closing_) co_return Fail(err_);
    if (complete_ || CanSendEarly()) {
      uint64_t& opened = bidi ? local_bidi_opened_ : local_uni_opened_;
      uint64_t max = bidi ? peer_max_bidi_ : peer_max_uni_;
      if (opened < max) {
        uint64_t id = (opened << 2) | (server_ ? 1 : 0) | (bidi ? 0 : 2);
        opened++;
        co_return StreamPtr(std::make_shared<StreamHandle>(Self(), NewStream(id)));
      }
    }
    co_await open_wait_.Wait();
  }
}

Task<Result<StreamPtr>> ConnectionImpl::Accept(bool bidi) {
  auto& q = bidi ? accept_bidi_ : accept_uni_;
  auto& w = bidi ? accept_bidi_wait_ : accept_uni_wait_;
  while (true) {
    if (!q.empty()) {
      auto s = std::move(q.front());
      q.pop_front();
      co_return StreamPtr(std::make_shared<StreamHandle>(Self(), std::move(s)));
    }
    if (terminated_ || closing_) co_return Fail(err_);
    co_await w.Wait();
  }
}

template <typename T>
static Task<T> OnExecutor(ConnectionImpl& c, Task<T> t) {
  if (c.OnOurExecutor()) co_return co_await std::move(t);
  co_return co_await asio::co_spawn(c.GetExecutor(), std::move(t), asio::use_awaitable);
}

Task<Result<StreamPtr>> ConnectionImpl::OpenStream() { return OnExecutor(*this, Open(true)); }
Task<Result<StreamPtr>> ConnectionImpl::OpenUniStream() { return OnExecutor(*this, Open(false)); }
Task<Result<StreamPtr>> ConnectionImpl::AcceptStream() { return OnExecutor(*this, Accept(true)); }
Task<Result<StreamPtr>> ConnectionImpl::AcceptUniStream() { return OnExecutor(*this, Accept(false)); }

Task<Result<size_t>> ConnectionImpl::StreamRead(std::shared_ptr<StreamImpl> s, net::MutableBytes buf) {
  if (!s->can_recv_) co_return Fail(Error(ErrNotSupported).Wrap("quic: read on a send-only stream"));
  while (true) {
    if (s->app_closed_) co_return Fail(ErrClosed);
    if (s->reset_received_) co_return Fail(Error(ErrStreamReset).Wrap(fmt::format("code {:#x}", *s->reset_received_)));
    if (!s->ready_.Empty()) {
      size_t n = std::min(buf.size(), s->ready_.Size());
      std::memcpy(buf.data(), s->ready_.Data(), n);
      s->ready_.Drop(n);
      s->read_off_ += n;
      ConsumeConnection(n);
      if (!s->final_size_ && s->max_adv_ - s->read_off_ < s->window_ / 2) {
        TimePoint now = Now();
        if (s->window_at_ != TimePoint{} && rtt_.has_sample() && now - s->window_at_ < 2 * rtt_.smoothed_rtt)
          s->window_ = std::min<uint64_t>(s->window_ * 2, tc_.max_stream_window);
        s->window_at_ = now;
        s->max_adv_ = s->read_off_ + s->window_;
        uint64_t id = s->id_, v = s->max_adv_;
        QueueControl(Encoded([&](Writer& w) { WriteMaxStreamData(w, id, v); }));
      }
      if (s->final_size_ && s->read_off_ == *s->final_size_) {
        s->fin_read_ = true;
        MaybeRemove(*s);
      }
      co_return n;
    }
    if (s->final_size_ && s->read_off_ == *s->final_size_) {
      s->fin_read_ = true;
      MaybeRemove(*s);
      co_return Fail(ErrEOF);
    }
    if (terminated_ || closing_) co_return Fail(err_);
    auto deadline = net::TimePoint(net::TimePoint::duration(s->read_deadline_.load()));
    if (deadline != net::kNoDeadline && net::Clock::now() >= deadline) co_return Fail(ErrTimeout);
    co_await s->read_wait_.Wait(deadline);
  }
}

Task<Result<size_t>> ConnectionImpl::StreamWrite(std::shared_ptr<StreamImpl> s, net::ConstBytes buf) {
  if (!s->can_send_) co_return Fail(Error(ErrNotSupported).Wrap("quic: write on a receive-only stream"));
  size_t done = 0;
  while (done < buf.size()) {
    if (s->app_closed_ || s->fin_queued_) co_return Fail(ErrClosed);
    if (s->stop_received_) co_return Fail(Error(ErrStreamStopped).Wrap(fmt::format("code {:#x}", *s->stop_received_)));
    if (s->reset_sent_) co_return Fail(ErrClosed);
    if (terminated_ || closing_) co_return Fail(err_);
    size_t room = kMaxStreamSendBuffer > s->out_.Size() ? kMaxStreamSendBuffer - s->out_.Size() : 0;
    if (room) {
      size_t n = std::min(room, buf.size() - done);
      s->out_.Append(reinterpret_cast<const uint8_t*>(buf.data()) + done, n);
      done += n;
      if (!s->queued_) {
        s->queued_ = true;
        sendable_.push_back(s->id_);
      }
      ScheduleFlush();
      continue;
    }
    auto deadline = net::TimePoint(net::TimePoint::duration(s->write_deadline_.load()));
    if (deadline != net::kNoDeadline && net::Clock::now() >= deadline) co_return Fail(ErrTimeout);
    co_await s->write_wait_.Wait(deadline);
  }
  co_return done;
}

void ConnectionImpl::StreamCloseWrite(StreamImpl& s) {
  if (!s.can_send_ || s.fin_queued_ || s.reset_sent_) return;
  s.fin_queued_ = true;
  if (!s.queued_) {
    s.queued_ = true;
    sendable_.push_back(s.id_);
  }
  ScheduleFlush();
}

void ConnectionImpl::StreamCancelWrite(StreamImpl& s, uint64_t code) {
  if (!s.can_send_ || s.reset_sent_ || s.fin_acked_) return;
  s.reset_sent_ = true;
  s.out_.Clear();
  s.retx_.Clear();
  uint64_t id = s.id_, size = s.sent_end_;
  QueueControl(Encoded([&](Writer& w) { WriteResetStream(w, id, code, size); }));
  s.write_wait_.Notify();
  MaybeRemove(s);
}

void ConnectionImpl::StreamCancelRead(StreamImpl& s, uint64_t code) {
  if (!s.can_recv_ || s.RecvDone()) return;
  s.stop_sent_ = true;
  uint64_t id = s.id_;
  QueueControl(Encoded([&](Writer& w) { WriteStopSending(w, id, code); }));
  // Buffered bytes nobody reads go back to the connection's window.
  if (s.highest_ > s.read_off_) {
    ConsumeConnection(s.highest_ - s.read_off_);
    s.read_off_ = s.highest_;
  }
  s.ready_.Clear();
  s.in_.Clear();
  s.read_wait_.Notify();
  MaybeRemove(s);
}

void ConnectionImpl::StreamClose(StreamImpl& s) {
  s.app_closed_ = true;
  StreamCloseWrite(s);
  if (s.can_recv_ && !s.RecvDone()) StreamCancelRead(s, 0);
  s.read_wait_.Notify();
  s.write_wait_.Notify();
  MaybeRemove(s);
}

// --- datagrams -----------------------------------------------------------------------

size_t ConnectionImpl::MaxDatagramSize() const {
  if (!tc_.enable_datagrams || !peer_params_ || peer_params_->max_datagram_frame_size == 0) return 0;
  size_t by_peer = peer_params_->max_datagram_frame_size > 3 ? peer_params_->max_datagram_frame_size - 3 : 0;
  size_t overhead = 1 + kMaxCidLen + 4 + kTagLen + 3;
  size_t by_packet = max_packet_ > overhead ? max_packet_ - overhead : 0;
  return std::min(by_peer, by_packet);
}

Task<Result<>> ConnectionImpl::SendDatagram(net::ConstBytes data) {
  std::array<net::ConstBytes, 1> one{data};
  co_return co_await SendDatagrams(one);
}

Task<Result<>> ConnectionImpl::SendDatagrams(std::span<const net::ConstBytes> group) {
  std::vector<Bytes> copies;
  copies.reserve(group.size());
  for (net::ConstBytes d : group) {
    const auto* p = reinterpret_cast<const uint8_t*>(d.data());
    copies.emplace_back(p, p + d.size());
  }
  auto self = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  co_return co_await OnExecutor(*this, QueueDatagrams(self, std::move(copies)));
}

Task<Result<>> ConnectionImpl::QueueDatagrams(std::shared_ptr<ConnectionImpl> c, std::vector<Bytes> group) {
  if (c->terminated_ || c->closing_) co_return Fail(c->err_);
  if (!c->complete_) {
    while (!c->complete_ && !c->terminated_) co_await c->state_wait_.Wait();
    if (c->terminated_) co_return Fail(c->err_);
  }
  if (!c->tc_.enable_datagrams || !c->peer_params_ || c->peer_params_->max_datagram_frame_size == 0)
    co_return Fail(ErrDatagramsDisabled);
  for (const Bytes& b : group)
    if (b.size() > c->MaxDatagramSize()) co_return Fail(ErrDatagramTooLarge);
  // A full queue loses the group as the network would lose a datagram, and
  // before any of it left: a part of a group would only be dropped later by
  // the receiver, after costing the path its bytes.
  if (!c->dgram_out_.PushGroup(std::span(group))) {
    c->dgram_groups_dropped_++;
    co_return Ok();
  }
  c->ScheduleFlush();
  co_return Ok();
}

Task<Result<pool::Buffer>> ConnectionImpl::ReceiveDatagram() {
  auto self = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  co_return co_await OnExecutor(*this, NextDatagram(self));
}

Task<Result<pool::Buffer>> ConnectionImpl::NextDatagram(std::shared_ptr<ConnectionImpl> c) {
  while (true) {
    if (!c->dgram_in_.empty()) {
      pool::Buffer b = std::move(c->dgram_in_.front());
      c->dgram_in_.pop_front();
      co_return b;
    }
    if (c->terminated_ || c->closing_) co_return Fail(c->err_);
    co_await c->dgram_wait_.Wait();
  }
}

// --- closing ---------------------------------------------------------------------------

Result<> ConnectionImpl::CloseWithError(uint64_t code, std::string_view reason) {
  auto self = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  asio::dispatch(ex_, [self, code, r = std::string(reason)] {
    self->CloseWith(code, true, 0, r, Error(ErrLocallyClosed));
  });
  return Ok();
}

void ConnectionImpl::Abort(Error e) {
  auto self = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  asio::dispatch(ex_, [self, e = std::move(e)] { self->CloseWith(error::kNoError, true, 0, "", e); });
}

void ConnectionImpl::CloseWith(uint64_t code, bool app, uint64_t frame_type, std::string reason, Error err) {
  if (closing_ || terminated_) return;
  closing_ = true;
  err_ = std::move(err);
  close_frame_ = std::make_tuple(code, app, frame_type, std::move(reason));
  auto self = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  WakeAll();
  task::Spawn(ex_, SendCloseAndEnd(self), "quic close");
}

void ConnectionImpl::WakeAll() {
  // The connection is done for its users.
  for (auto& [id, s] : streams_) {
    s->read_wait_.Notify();
    s->write_wait_.Notify();
  }
  accept_bidi_wait_.Notify();
  accept_uni_wait_.Notify();
  open_wait_.Notify();
  dgram_wait_.Notify();
  state_wait_.Notify();
}

Duration ConnectionImpl::ClosePeriod() const {
  int level = complete_ ? 2 : spaces_[1].tx && !spaces_[1].discarded ? 1 : 0;
  return 3 * Pto(level);
}

void ConnectionImpl::Drain(Error err) {
  if (terminated_) return;
  if (closing_) {
    // Our close crossed the peer's: nothing more to answer.
    draining_ = true;
    return;
  }
  closing_ = true;
  draining_ = true;
  close_done_ = true;
  err_ = std::move(err);
  close_deadline_ = Now() + ClosePeriod();
  WakeAll();
  ReleaseForClose();
  Rearm();
}

ConnectionImpl::Held ConnectionImpl::HeldState() const {
  Held h;
  h.streams = streams_.size() + accept_bidi_.size() + accept_uni_.size();
  for (const Space& s : spaces_) {
    h.sent += s.sent.size();
    h.crypto += s.crypto_out.size() + s.crypto_in.Held();
    h.keys += s.tx.has_value() + s.rx.has_value();
  }
  h.keys += next_rx_.has_value() + early_tx_.has_value() + early_rx_.has_value();
  h.tls = tls_ != nullptr;
  h.cc = cc_ != nullptr;
  return h;
}

void ConnectionImpl::ReleaseForClose() {
  // A stream a user still holds keeps what arrived in order for its reader;
  // everything else about it is over.
  for (auto& [id, st] : streams_) {
    st->out_.Clear();
    st->retx_.Clear();
    st->acked_.Clear();
    st->in_.Clear();
  }
  streams_.clear();
  accept_bidi_.clear();
  accept_uni_.clear();
  decltype(sendable_)().swap(sendable_);
  decltype(control_)().swap(control_);
  dgram_out_.clear();
  for (int i = 0; i < 3; ++i) {
    DiscardSpace(i);
    spaces_[i].received.Clear();
    spaces_[i].probes = 0;
  }
  in_flight_ = 0;
  next_rx_.reset();
  early_tx_.reset();
  early_rx_.reset();
  server_tls_ = nullptr;
  tls_.reset();
  cc_.reset();
  // A send in progress still writes from the batch; the next release (at
  // the end) takes it.
  if (batch_ && !flushing_) {
    batch_->Close();
    batch_.reset();
  }
  decltype(spare_frames_)().swap(spare_frames_);
  decltype(acked_scratch_)().swap(acked_scratch_);
  decltype(lost_scratch_)().swap(lost_scratch_);
  Bytes().swap(token_);
  path_challenge_.reset();
  path_response_.reset();
  mtu_probe_pn_.reset();
}

void ConnectionImpl::OnDatagramWhileClosed(size_t len, const net::AddrPort& from) {
  closed_received_++;
  if (!(from == peer_)) return;
  bytes_received_ += len;
  if (draining_ || close_datagram_.empty()) return;
  // The same close again, to the 1st, 2nd, 4th, 8th ... datagram: a peer
  // that keeps sending cannot make us send at its rate.
  if (++closed_from_peer_ < next_close_answer_) return;
  next_close_answer_ *= 2;
  // An address not yet proven gets no more than three times what it sent.
  if (server_ && !address_validated_ && AmplificationRoom() < close_datagram_.size()) return;
  close_answers_++;
  bytes_sent_ += close_datagram_.size();
  task::Spawn(ex_, SendTo(pc_, close_datagram_, peer_), "quic close again");
}

// Registered from the first packet on, so that a dial still in its handshake
// and a server's connection are told as well as an established client.
void ConnectionImpl::CloseAtExit() {
  std::weak_ptr<ConnectionImpl> weak = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  exit_ = task::CloseBeforeExit(ex_, [weak] { return CloseForExit(weak); });
}

Task<void> ConnectionImpl::CloseForExit(std::weak_ptr<ConnectionImpl> weak) {
  auto c = weak.lock();
  if (!c) co_return;
  if (!c->closing_ && !c->terminated_) c->CloseWith(0, true, 0, "", Error(ErrLocallyClosed));
  // Until the close went out; the owner's own close may have sent it already.
  while (!c->close_done_ && !c->terminated_) co_await c->state_wait_.Wait();
}

Task<void> ConnectionImpl::SendCloseAndEnd(std::shared_ptr<ConnectionImpl> c) {
  // One CONNECTION_CLOSE at every level the peer may be reading.
  for (int i = 0; i < 3; ++i) {
    if (!c->spaces_[i].tx || c->spaces_[i].discarded) continue;
    c->spaces_[i].ack_needed = false;
  }
  while (c->flushing_) {
    asio::steady_timer t(c->ex_);
    t.expires_after(1ms);
    auto [ec] = co_await t.async_wait(use_nothrow);
    (void)ec;
  }
  c->closing_ = false;
  c->control_.clear();
  c->sendable_.clear();
  c->dgram_out_.clear();
  // The Finished kept below goes at Handshake level, so the Initial keys go
  // now (RFC 9001 section 4.9.1) and the close rides in the same datagram.
  if (!c->server_ && c->complete_ && !c->spaces_[0].discarded) c->DiscardSpace(0);
  for (int i = 0; i < 3; ++i) {
    Space& s = c->spaces_[i];
    s.probes = 1;
    // A client that completed its handshake but closes before its Finished
    // left (or was acknowledged) sends it along: without it the server never
    // completes the handshake, and 0-RTT it took is never confirmed.
    if (i == 1 && !c->server_ && c->complete_) continue;
    s.crypto_retx.Clear();
    s.crypto_sent = s.crypto_out.size();
  }
  size_t n = c->BuildDatagram(c->Now());
  c->closing_ = true;
  if (!n || c->draining_) {
    c->close_done_ = true;
    c->Terminate(c->err_);
    co_return;
  }
  c->close_datagram_.assign(c->out_, c->out_ + n);
  c->bytes_sent_ += n;
  c->path_sent_ += n;
  c->close_deadline_ = c->Now() + c->ClosePeriod();
  c->ReleaseForClose();
  c->Rearm();
  auto r = co_await c->pc_->WriteTo(std::as_bytes(std::span(c->close_datagram_.data(), n)), c->peer_);
  (void)r;
  c->close_done_ = true;
  c->state_wait_.Notify();
}

void ConnectionImpl::Terminate(Error err) {
  if (terminated_) return;
  terminated_ = true;
  exit_.Reset();
  if (!closing_) err_ = std::move(err);
  closing_ = true;
  timer_.cancel();
  if (batch_) batch_->Close();
  if (reader_) reader_->Close();
  for (auto& [id, s] : streams_) {
    s->read_wait_.Notify();
    s->write_wait_.Notify();
  }
  // Users may hold the connection a while yet: nothing of it is of use.
  ReleaseForClose();
  accept_bidi_wait_.Notify();
  accept_uni_wait_.Notify();
  open_wait_.Notify();
  dgram_wait_.Notify();
  state_wait_.Notify();
  if (hooks_.on_closed) hooks_.on_closed();
  if (owns_pc_) (void)pc_->Close();
}

Task<Result<>> ConnectionImpl::WaitHandshake(net::TimePoint deadline, bool early) {
  while (true) {
    if (complete_ || (early && CanSendEarly())) co_return Ok();
    if (terminated_ || closing_) co_return Fail(err_);
    co_await state_wait_.Wait(deadline);
    if (deadline != net::kNoDeadline && net::Clock::now() >= deadline && !complete_) co_return Fail(ErrHandshakeTimeout);
  }
}

Task<Result<>> ConnectionImpl::HandshakeComplete() {
  auto self = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  co_return co_await OnExecutor(*this, self->WaitHandshake(net::kNoDeadline));
}

std::string ConnectionImpl::SessionKey() const {
  const auto& t = *role_.client.tls;
  std::string k = "quic " + peer_.String() + " " + t.ServerName;
  for (const auto& p : t.NextProtos) k += " " + p;
  return k;
}

void ConnectionImpl::OnSession(te::ClientSession s) {
  // RFC 9001 section 4.6.1: early data in QUIC is 0xffffffff or nothing.
  if (s.max_early_data != 0 && s.max_early_data != 0xffffffff) {
    ticket_violation_ = true;
    return;
  }
  if (!peer_params_ || remembered_params_) return;
  s.carrier_state = tls_->Info().quic_transport_parameters;
  role_.client.tls->ClientSessionCache->Put(SessionKey(), std::make_shared<const te::ClientSession>(std::move(s)));
}

void ConnectionImpl::EndEarlyData(bool accepted) {
  early_tx_.reset();
  if (!early_offered_) return;
  early_used_ = accepted;
  if (accepted) return;
  // Refused: what went as 0-RTT goes again as 1-RTT.
  Space& s = spaces_[2];
  for (auto& [pn, p] : s.sent) {
    if (p.in_flight) in_flight_ -= p.size;
    OnLost(p);
  }
  s.sent.clear();
  ScheduleFlush();
}

Task<Error> ConnectionImpl::Done() {
  auto self = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  co_return co_await OnExecutor(*this, WaitDone(self));
}

Task<Error> ConnectionImpl::WaitDone(std::shared_ptr<ConnectionImpl> c) {
  while (!c->terminated_ && !c->close_done_) co_await c->state_wait_.Wait();
  co_return c->err_;
}

std::string ConnectionImpl::Alpn() const {
  std::lock_guard l(state_mu_);
  return alpn_;
}

tls::ConnectionState ConnectionImpl::TlsState() const {
  std::lock_guard l(state_mu_);
  return tls_state_;
}
net::AddrPort ConnectionImpl::LocalAddr() const { return pc_->LocalAddr().ip; }

// --- StreamImpl -------------------------------------------------------------------------

StreamImpl::StreamImpl(ConnectionImpl& c, uint64_t id)
    : conn_(&c), id_(id), read_wait_(c.GetExecutor()), write_wait_(c.GetExecutor()), in_(kMaxStreamRanges, c.ranges_) {}

Task<Result<size_t>> StreamImpl::Read(net::MutableBytes buf) {
  auto self = std::static_pointer_cast<StreamImpl>(shared_from_this());
  auto conn = conn_->Self();
  co_return co_await OnExecutor(*conn, conn->StreamRead(self, buf));
}

Task<Result<size_t>> StreamImpl::Write(net::ConstBytes buf) {
  auto self = std::static_pointer_cast<StreamImpl>(shared_from_this());
  auto conn = conn_->Self();
  co_return co_await OnExecutor(*conn, conn->StreamWrite(self, buf));
}

Result<> StreamImpl::Close() {
  auto self = std::static_pointer_cast<StreamImpl>(shared_from_this());
  asio::dispatch(conn_->GetExecutor(), [self, conn = conn_->Self()] { conn->StreamClose(*self); });
  return Ok();
}

Result<> StreamImpl::CloseWrite() {
  auto self = std::static_pointer_cast<StreamImpl>(shared_from_this());
  asio::dispatch(conn_->GetExecutor(), [self, conn = conn_->Self()] { conn->StreamCloseWrite(*self); });
  return Ok();
}

void StreamImpl::CancelWrite(uint64_t code) {
  auto self = std::static_pointer_cast<StreamImpl>(shared_from_this());
  asio::dispatch(conn_->GetExecutor(), [self, code, conn = conn_->Self()] { conn->StreamCancelWrite(*self, code); });
}

void StreamImpl::CancelRead(uint64_t code) {
  auto self = std::static_pointer_cast<StreamImpl>(shared_from_this());
  asio::dispatch(conn_->GetExecutor(), [self, code, conn = conn_->Self()] { conn->StreamCancelRead(*self, code); });
}

Result<> StreamImpl::SetReadDeadline(net::TimePoint t) {
  read_deadline_ = t.time_since_epoch().count();
  auto self = std::static_pointer_cast<StreamImpl>(shared_from_this());
  asio::post(conn_->GetExecutor(), [self] { self->read_wait_.Notify(); });
  return Ok();
}

Result<> StreamImpl::SetWriteDeadline(net::TimePoint t) {
  write_deadline_ = t.time_since_epoch().count();
  auto self = std::static_pointer_cast<StreamImpl>(shared_from_this());
  asio::post(conn_->GetExecutor(), [self] { self->write_wait_.Notify(); });
  return Ok();
}

}  // namespace nimbra::quic::detail
