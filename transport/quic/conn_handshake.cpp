// The connection's handshake: the TLS machine over CRYPTO frames, keys per
// level, transport parameters both ways, Retry, session tickets and 0-RTT.
#include "component/tls/fingerprint.h"
#include "component/tls/server.h"
#include "component/tls/verify.h"
#include "transport/quic/conn_internal.h"

namespace nimbra::quic::detail {

// Builds what this side announces to its peer. The same stream window serves all three stream
// kinds, and the datagram limit is left unset when datagrams are off, which tells the peer not to
// send any.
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

// Prepares Initial keys and the ClientHello, starts the TLS engine and queues its first flight.
// The read and timer loops are spawned last, so a failure on the way returns before either is
// running.
Result<> ConnectionImpl::StartClient() {
  const auto& cfg = role_.client;
  if (!cfg.tls) return Failf("quic: dial without a TLS configuration");
  CloseAtExit();
  // The Initial keys of both sides come from this random ID. odcid_ keeps the first choice for
  // later checks, while dcid_ follows what the server asks for, as after a Retry.
  odcid_ = ConnectionId::Random(8);
  dcid_ = odcid_;
  initial_scid_ = ConnectionId::Random(tc_.connection_id_length);
  our_cids_[0] = {initial_scid_, RandomToken()};
  next_cid_seq_ = 1;
  // The flag picks the direction: true gives the keys for what the client sends, so a client
  // writes with true and reads with false. StartServer does the reverse.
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
  // Transport parameters belong to this one connection, since they carry its source connection ID,
  // so they are added here after any from the builder were erased.
  hello.extensions.push_back({te::ext::kQuicTransportParameters, local_params_.Marshal()});
  std::shared_ptr<const te::ClientSession> resume;
  // With ECH the ticket would ride in the sealed inner hello, whose binder
  // is not filled in: ECH connections make full handshakes.
  const bool tickets = tcfg->ClientSessionCache && tcfg->EncryptedClientHelloConfigList.empty();
  if (tickets) {
    auto now = std::chrono::steady_clock::now();
    // Expired tickets are passed over until a fresh one turns up or the cache has no more for this
    // key. Without a ticket the handshake is a full one.
    for (auto e = tcfg->ClientSessionCache->Take(SessionKey()); e; e = tcfg->ClientSessionCache->Take(SessionKey()))
      if (e->expires > now) {
        resume = std::move(e);
        break;
      }
  }
  std::optional<TransportParameters> remembered;
  if (resume) {
    // A ticket may only be offered along with the key exchange modes. The body is a list length of
    // 1 followed by mode 1, a PSK together with a fresh key exchange.
    if (!hello.Find(te::ext::kPskKeyExchangeModes)) hello.extensions.push_back({te::ext::kPskKeyExchangeModes, {1, 1}});
    // 0-RTT needs the server's limits of the ticket's connection (RFC 9000
    // section 7.4.1) and a ticket that allows it (RFC 9001 section 4.6.1).
    if (cfg.early_data && resume->max_early_data == 0xffffffff && !resume->carrier_state.empty()) {
      // carrier_state holds the server's raw parameters as OnSession saved them, hence the same
      // flag a client passes for a server's parameters. If they do not parse, the ticket is still
      // offered, only without 0-RTT.
      auto p = TransportParameters::Parse(resume->carrier_state, true);
      if (p) {
        remembered = std::move(*p);
        hello.extensions.push_back({te::ext::kEarlyData, {}});
      }
    }
    // TLS 1.3 requires pre_shared_key to be the last extension of the hello, so nothing may be
    // appended after this. The body is sized by the ticket's hash.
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
      // An incomplete key pair counts as having no certificate: the engine is handed nothing
      // rather than a chain it could not sign for.
      if (!kp || kp->chain.empty() || !kp->key) return std::nullopt;
      return te::CertifiedKey{kp->chain, kp->key};
    };
  }
  o.accept_schemes = tcfg->AcceptSignatureSchemes;
  o.ech_config_list = tcfg->EncryptedClientHelloConfigList;
  o.resume = resume;
  o.early_data = remembered.has_value();
  // The callback lives in the engine that tls_ owns, so it takes a plain pointer. A shared_ptr
  // here would make the connection keep itself alive.
  if (tickets) o.on_session = [this](te::ClientSession s) { OnSession(std::move(s)); };
  tls_ = std::make_unique<te::ClientHandshake>(std::move(o), std::move(hello), std::move(built.shares));
  NIMBRA_TRY_VOID(tls_->Start());
  // Moves the ClientHello into the Initial level's crypto_out and, when early data is offered,
  // installs early_tx_, which the next test relies on.
  ApplyActions();
  if (early_tx_ && remembered) {
    // Streams opened before the server answers live by the remembered
    // limits until its own parameters arrive.
    early_offered_ = true;
    // Marks peer_params_ as borrowed from the old connection. DriveTls then still looks for the
    // server's real parameters, and OnSession stores no ticket until they are in.
    remembered_params_ = true;
    // The server takes 0-RTT only for the session's protocol.
    alpn_ = resume->alpn;
    peer_params_ = std::move(*remembered);
    conn_send_max_ = peer_params_->initial_max_data;
    peer_max_bidi_ = peer_params_->initial_max_streams_bidi;
    peer_max_uni_ = peer_params_->initial_max_streams_uni;
  } else {
    // Without remembered limits there is nothing to bound early streams by, so an early key is not
    // kept.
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

// Sets up the server's side for a client's first Initial. dcid is the ID that packet was sent to
// and yields the keys; odcid is the client's very first choice. The two differ after a Retry,
// where dcid is the ID the Retry handed out.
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
  // A client that comes back after a Retry has shown that it receives at its address, so the
  // sending limit for unproven addresses does not apply.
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
  // These let the client check that nobody altered the connection IDs on the way. Its side of the
  // check is in OnTransportParameters.
  local_params_.original_destination_connection_id = odcid_;
  local_params_.stateless_reset_token = our_cids_[0].token;
  local_params_.retry_source_connection_id = retry_scid;

  te::ServerOptions o = tls::EngineServerOptions(*cfg.tls);
  o.quic = true;
  o.quic_transport_parameters = local_params_.Marshal();
  o.tickets = hooks_.tickets;
  // Early data needs both the setting and a guard. With either missing, max_early_data keeps the
  // engine options' own value and no context is set.
  if (cfg.allow_early_data && hooks_.early_data_guard) {
    o.max_early_data = 0xffffffff;
    o.early_data_guard = hooks_.early_data_guard;
    // 0-RTT of a ticket is taken only while every limit the client may
    // have used from it still holds (RFC 9000 section 7.4.1).
    Bytes ctx;
    te::Writer w(ctx);
    // Each limit is written as two 32-bit halves, high half first: 2^32 + 5 becomes 1, then 5. The
    // order and the set of values are part of the context, so changing them changes it for tickets
    // already given out.
    for (uint64_t v : {local_params_.initial_max_data, local_params_.initial_max_stream_data_bidi_local,
                       local_params_.initial_max_stream_data_bidi_remote, local_params_.initial_max_stream_data_uni,
                       local_params_.initial_max_streams_bidi, local_params_.initial_max_streams_uni,
                       local_params_.active_connection_id_limit, local_params_.max_datagram_frame_size}) {
      w.U32(static_cast<uint32_t>(v >> 32));
      w.U32(static_cast<uint32_t>(v));
    }
    // The protocols follow with a one-byte length before each, so that the lists "ab", "c" and
    // "a", "bc" give different bytes.
    for (const auto& p : cfg.tls->NextProtos) w.Prefixed(1, te::AsView(p));
    o.early_data_context = std::move(ctx);
  }
  auto st = std::make_unique<te::ServerHandshake>(std::move(o));
  // server_tls_ is a second, non-owning pointer to the engine in tls_, kept for reaching Hello().
  // Whoever resets tls_ must clear it too.
  server_tls_ = st.get();
  tls_ = std::move(st);
  NIMBRA_TRY_VOID(tls_->Start());

  auto self = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  handshake_deadline_ = Now() + std::chrono::duration_cast<Duration>(tc_.handshake_timeout);
  task::Spawn(ex_, TimerLoop(self), "quic timer");
  return Ok();
}

// Takes at most one Retry, only on a client and only before any other packet of the server;
// anything else is dropped without an answer. The first hello then goes out again with the token,
// to the server's new ID.
void ConnectionImpl::OnRetry(const Header& h, ByteView packet) {
  if (server_ || got_retry_ || got_server_packet_) return;
  // The tag covers the packet without its last kTagLen bytes and is bound to odcid_, the ID the
  // client first sent to. The packet must be at least kTagLen long.
  auto tag = RetryIntegrityTag(version_, odcid_.View(), packet.first(packet.size() - kTagLen));
  if (!te::ConstantEqual(tag, packet.last(kTagLen))) return;
  if (h.token.empty()) return;
  got_retry_ = true;
  retry_scid_ = ConnectionId(h.scid);
  dcid_ = ConnectionId(h.scid);
  token_.assign(h.token.begin(), h.token.end());
  // New Initial keys follow from the new destination ID. odcid_ stays as it was, because the
  // server must echo that first ID in its transport parameters.
  auto tx = InitialKeys(version_, dcid_.View(), true);
  auto rx = InitialKeys(version_, dcid_.View(), false);
  if (!tx || !rx) return;
  Space& s = spaces_[0];
  s.tx = std::move(*tx);
  s.rx = std::move(*rx);
  // Everything sent so far is sent again under the new keys.
  recovery_.Discard(0);
  s.crypto_retx.Clear();
  s.crypto_acked.Clear();
  // crypto_out still holds the hello, so moving the mark back to 0 makes all of it unsent again.
  s.crypto_sent = 0;
}

// Feeds CRYPTO bytes to TLS in order and once each. crypto_read is the offset up to which the
// stream was handed on; data beyond a gap waits in crypto_in.
void ConnectionImpl::OnCrypto(int space, const Frame& f) {
  Space& s = spaces_[space];
  uint64_t end = f.offset + f.data.size();
  if (end <= s.crypto_read) {
    // A client that sends its hello again has not had our answer.
    if (server_ && space == 0) SpeedUpHandshake();
    return;  // a copy of what was read
  }
  if (!tls_) {
    // A server's handshake is over and its engine gone: a client has no
    // message left to send it (a KeyUpdate is refused in QUIC, RFC 9001
    // section 6).
    CloseWith(error::kCryptoBase + te::kUnexpectedMessage, false, f.type, "unexpected post-handshake message",
              Error::New("quic: CRYPTO data after the handshake"));
    return;
  }
  // The limit counts from crypto_read to the end of the frame, gap included, so a small frame far
  // ahead is refused as well. The check above ensures the subtraction cannot wrap.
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
  // Cuts off what was read before. With crypto_read at 100, a frame of 50 bytes at offset 80 ends
  // at 130; its first 20 bytes are skipped and 30 go on.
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

// Gives TLS the next bytes, carries out what it asks for, then moves the connection along.
// Transport parameters are handled before completion, since OnHandshakeComplete treats their
// absence as an error.
void ConnectionImpl::DriveTls(int space, ByteView data) {
  auto r = tls_->Provide(LevelOf(space), data);
  if (!r) {
    // Actions queued before the failure are still applied, so that the close can use keys the
    // engine had already produced. The TLS alert becomes part of the QUIC error code.
    uint8_t alert = tls_->FailureAlert();
    ApplyActions();
    CloseWith(error::kCryptoBase + alert, false, frame::kCrypto, te::AlertText(alert),
              Error(r.error()).Wrap("quic handshake"));
    return;
  }
  ApplyActions();
  // OnSession runs inside the engine and can only leave a flag; the connection is closed for it
  // here, once the engine has returned.
  if (ticket_violation_) {
    CloseWith(error::kProtocolViolation, false, frame::kCrypto, "NewSessionTicket early_data other than 0xffffffff",
              Error::New("quic: the server's ticket announces a bad max_early_data"));
    return;
  }
  // Runs until the peer's own parameters are known. Remembered ones do not count, but they stay in
  // force until the server's have arrived.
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
    // From here on OnCrypto finds no engine, which is how it recognises CRYPTO data that comes
    // after the handshake.
    server_tls_ = nullptr;
    tls_.reset();
  }
}

// Checks the peer's parameters against what was seen on the wire, then puts its limits into force.
// On false the connection is already being closed and the caller must stop.
bool ConnectionImpl::OnTransportParameters(ByteView raw) {
  auto p = TransportParameters::Parse(raw, !server_);
  auto bad = [&](const std::string& why) {
    CloseWith(error::kTransportParameter, false, frame::kCrypto, why, Error::Format("quic: {}", why));
    return false;
  };
  if (!p) return bad(p.error().Message());
  // The ID in the packet header was not protected by TLS, but this copy is. A mismatch means the
  // two sides did not see the same handshake.
  if (!p->initial_source_connection_id || !(*p->initial_source_connection_id == peer_initial_scid_))
    return bad("initial_source_connection_id does not match");
  if (!server_) {
    if (!p->original_destination_connection_id || !(*p->original_destination_connection_id == odcid_))
      return bad("original_destination_connection_id does not match");
    // Fails both ways: a Retry was taken but the server names none, or the server names one this
    // client never took.
    if (got_retry_ != p->retry_source_connection_id.has_value() ||
        (got_retry_ && !(*p->retry_source_connection_id == *retry_scid_)))
      return bad("retry_source_connection_id does not match");
  }
  if (remembered_params_) {
    // peer_params_ still holds the remembered values here, which the comparison below needs. It is
    // overwritten only after that.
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
    // Streams opened for 0-RTT still carry the old limit. Bit 2 of the ID marks a one-way stream,
    // so ID 2 takes the uni limit and ID 4 the bidi one. That is the peer's "remote" value, as the
    // stream is remote to the peer.
    for (auto& [id, st] : streams_)
      if (st->local_) st->peer_max_ = (id & 2) ? p->initial_max_stream_data_uni : p->initial_max_stream_data_bidi_remote;
  }
  peer_params_ = std::move(*p);
  const auto& pp = *peer_params_;
  conn_send_max_ = pp.initial_max_data;
  peer_max_bidi_ = pp.initial_max_streams_bidi;
  peer_max_uni_ = pp.initial_max_streams_uni;
  // The peer's limit can only lower the packet size, never raise it.
  max_packet_ = std::min<size_t>(max_packet_, pp.max_udp_payload_size);
  current_packet_ = max_packet_;
  recovery_.Rtt().max_ack_delay = std::chrono::milliseconds(pp.max_ack_delay_ms);
  PeerCid first;
  first.cid = dcid_;
  first.token = pp.stateless_reset_token;
  // The ID used during the handshake is number 0, and the reset token in the parameters belongs to
  // it. A client sends no token, so on a server it stays empty.
  peer_cids_[0] = first;
  open_wait_.Notify();
  return true;
}

// Carries out the engine's requests in the order it made them: outgoing handshake bytes go to the
// buffer of their level, and new secrets become packet keys.
void ConnectionImpl::ApplyActions() {
  for (auto& a : tls_->TakeActions()) {
    switch (a.kind) {
      case te::Action::Kind::kSend: {
        // QUIC leaves out TLS's EndOfEarlyData message (RFC 9001 section 8.3), so handshake bytes
        // at the early level are not sent.
        if (a.level == te::Level::kEarly) break;
        Space& s = spaces_[SpaceOf(a.level)];
        s.crypto_out.insert(s.crypto_out.end(), a.data.begin(), a.data.end());
        break;
      }
      case te::Action::Kind::kWriteKeys:
      case te::Action::Kind::kReadKeys: {
        // Initial keys come from the connection ID, not from TLS.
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
          // The next generation of 1-RTT read keys is derived ahead, ready for a key update by the
          // peer. This must come before k is moved away below.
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

// Runs once, when TLS is done: settles 0-RTT, publishes the TLS state to users, and on a server
// confirms the handshake too.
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
    // The lambda owns a copy of the exporter, so it keeps working after a server frees its engine
    // at the end of DriveTls.
    if (info.exporter.Ready())
      tls_state_.ExportKeyingMaterial = [e = info.exporter](std::string_view label, std::span<const uint8_t> context,
                                                            size_t length) { return e.Export(label, context, length); };
  }
  // The furthest time point stands for no deadline: the handshake timeout no longer applies.
  handshake_deadline_ = TimePoint::max();
  // For a server, completion is also confirmation (RFC 9001 section 4.1.2): it owes the client a
  // HANDSHAKE_DONE and may drop the Handshake keys. A client stays unconfirmed here.
  if (server_) {
    confirmed_ = true;
    address_validated_ = true;
    handshake_done_pending_ = true;
    DiscardSpace(1);
  }
  // Spare connection IDs for the peer to move to.
  uint64_t n = std::min(peer_params_->active_connection_id_limit, kActiveCidLimit);
  while (our_cids_.size() < n) IssueConnectionId();
  if (tc_.keep_alive_period.count() > 0) keepalive_at_ = Now() + tc_.keep_alive_period;
  state_wait_.Notify();
  open_wait_.Notify();
  if (server_ && hooks_.on_ready) hooks_.on_ready();
}

// Ends a packet number space for good: its keys, sent packets and CRYPTO buffers go. A second call
// does nothing, so ReleaseForClose can run it over all three spaces.
void ConnectionImpl::DiscardSpace(int i) {
  Space& s = spaces_[i];
  if (s.discarded) return;
  recovery_.Discard(i);
  s.tx.reset();
  s.rx.reset();
  s.discarded = true;
  s.ack_needed = false;
  s.crypto_retx.Clear();
  s.crypto_acked.Clear();
  s.crypto_in.Clear();
  // The flight of a discarded level is never sent again (a server's
  // certificate chain, held for as long as the connection otherwise).
  Bytes().swap(s.crypto_out);
  s.crypto_sent = 0;
}

// Waits for completion, or with early set for the moment 0-RTT can be sent. State is tested again
// after each wake, because state_wait_ is notified for other changes too.
Task<Result<>> ConnectionImpl::WaitHandshake(net::TimePoint deadline, bool early) {
  while (true) {
    if (complete_ || (early && CanSendEarly())) co_return Ok();
    if (terminated_ || closing_) co_return Fail(err_);
    co_await state_wait_.Wait(deadline);
    // Completion wins over the clock: if the handshake finished just as the deadline passed, the
    // loop goes round and returns success.
    if (deadline != net::kNoDeadline && net::Clock::now() >= deadline && !complete_) co_return Fail(ErrHandshakeTimeout);
  }
}

Task<Result<>> ConnectionImpl::HandshakeComplete() {
  auto self = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  co_return co_await OnExecutor(*this, self->WaitHandshake(net::kNoDeadline));
}

// Names the cache entry by peer, server name and protocols in their configured order, so a
// different order finds no ticket. The leading "quic" keeps these tickets apart from others in the
// same cache.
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
  // A ticket is of use only with the server's real limits beside it, so one that comes before them
  // is dropped.
  if (!peer_params_ || remembered_params_) return;
  // Saved raw, for StartClient to parse when it offers 0-RTT with this ticket.
  s.carrier_state = tls_->Info().quic_transport_parameters;
  role_.client.tls->ClientSessionCache->Put(SessionKey(), std::make_shared<const te::ClientSession>(std::move(s)));
}

// Settles the 0-RTT offer once the handshake is complete. The early key goes in either case, as
// 1-RTT keys take over from here.
void ConnectionImpl::EndEarlyData(bool accepted) {
  early_tx_.reset();
  if (!early_offered_) return;
  early_used_ = accepted;
  if (accepted) return;
  // Refused: what went as 0-RTT goes again as 1-RTT.
  recovery_.Forget(2, [&](uint64_t, SentPacket& p) { OnLost(p); });
  ScheduleFlush();
}

// Returns a copy made under the lock, since OnHandshakeComplete may be writing the value while a
// user asks.
std::string ConnectionImpl::Alpn() const {
  std::lock_guard l(state_mu_);
  return alpn_;
}

tls::ConnectionState ConnectionImpl::TlsState() const {
  std::lock_guard l(state_mu_);
  return tls_state_;
}

}  // namespace nimbra::quic::detail
