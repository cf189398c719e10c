/*
 * Runs the server side of a TLS 1.3 handshake as a state machine: Handle checks each message's
 * type and level against the current state and passes it to one step. Both hello paths settle
 * suite, resumption and key share, then meet in Answer, which queues the server's whole flight and
 * picks the next state. The steps share one running transcript, so the place where a message is
 * added or sent decides what each signature, Finished value and traffic secret covers. Output goes
 * out as queued actions, in which key changes and messages must keep their order.
 */
#include "component/tlsengine/server_handshake.h"

#include <algorithm>

namespace nimbra::tlsengine {

namespace {

// TLS 1.3 signature schemes a server signs with, in the order it prefers
// them when the client accepts several that fit its key.
const uint16_t kServerSchemes[] = {sig::kEd25519,    sig::kEcdsaP256,  sig::kEcdsaP384,  sig::kEcdsaP521,
                                   sig::kPssRsae256, sig::kPssRsae384, sig::kPssRsae512, sig::kPssPss256,
                                   sig::kPssPss384,  sig::kPssPss512};

template <class T>
bool Has(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Reads a length-prefixed list of 16-bit values from an extension. The prefix is two bytes for
// groups and signature schemes, but one byte for the client's supported_versions. A missing
// extension gives an empty list, so callers treat it as nothing offered.
std::vector<uint16_t> ListOf(const ClientHello& ch, uint16_t type, int prefix = 2) {
  const Extension* e = ch.Find(type);
  return e ? ParseU16List(e->body, prefix) : std::vector<uint16_t>{};
}

Extension U16Extension(uint16_t type, uint16_t v) {
  Bytes b;
  Writer w(b);
  w.U16(v);
  return {type, std::move(b)};
}

}  // namespace

ServerHandshake::ServerHandshake(ServerOptions opts) : opts_(std::move(opts)) {}

// Expects one whole handshake message with its 4-byte header (type and 24-bit length), because the
// type is read from m[0] and the body starts at offset 4. Hello and Finished steps get the full
// message, since they also hash it.
Result<> ServerHandshake::Handle(Level level, const Bytes& m) {
  uint8_t type = m[0];
  ByteView body(m.data() + 4, m.size() - 4);
  auto unexpected = [&] {
    return Fail(kUnexpectedMessage, Error::Format("tls: unexpected handshake message of type {}", type));
  };
  switch (state_) {
    case State::kWaitClientHello:
      if (type != msg::kClientHello || level != Level::kInitial) return unexpected();
      return OnClientHello(m);
    case State::kWaitSecondHello:
      if (type != msg::kClientHello || level != Level::kInitial) return unexpected();
      return OnSecondHello(m);
    case State::kWaitCertificate:
      if (type != msg::kCertificate || level != Level::kHandshake) return unexpected();
      // Added before parsing because the client's CertificateVerify signs a transcript that ends
      // with this Certificate.
      transcript_.Add(m);
      return OnClientCertificate(body);
    case State::kWaitCertificateVerify:
      if (type != msg::kCertificateVerify || level != Level::kHandshake) return unexpected();
      // The signature covers the transcript up to the Certificate, so this message may join it
      // only after the check; the client's Finished then covers it too.
      NIMBRA_TRY_VOID(OnClientCertificateVerify(body));
      transcript_.Add(m);
      state_ = State::kWaitFinished;
      return Ok();
    case State::kWaitFinished:
      if (type != msg::kFinished || level != Level::kHandshake) return unexpected();
      return OnClientFinished(m, body);
    case State::kConnected:
      if (level != Level::kApplication) return unexpected();
      return OnPostHandshake(m, body);
  }
  return unexpected();
}

Result<> ServerHandshake::OnClientHello(const Bytes& first) {
  auto parsed = ClientHello::Parse(first);
  if (!parsed) return Fail(kDecodeError, parsed.error());
  Bytes m = first;
  // ech_ is kept even when the hello does not open, because Answer still uses it to add retry
  // configs. When it does open, the inner hello replaces the outer one for everything that
  // follows, the transcript included.
  if (opts_.ech_keys) {
    ech_ = std::make_unique<EchServer>(opts_.ech_keys);
    auto inner = ech_->OpenFirst(first);
    if (!inner) return Fail(kIllegalParameter, inner.error());
    if (*inner) {
      m = std::move(**inner);
      parsed = ClientHello::Parse(m);
      if (!parsed) return Fail(kIllegalParameter, parsed.error());
      info_.ech_accepted = true;
    }
  }
  // Runs on the inner hello if there was one. A replacement is parsed again and takes the place of
  // m, so binder checks and the transcript use the replaced bytes.
  if (opts_.inspect_hello) {
    auto replaced = opts_.inspect_hello(*parsed, m);
    if (!replaced) return Fail(kHandshakeFailure, replaced.error());
    if (*replaced) {
      m = std::move(**replaced);
      parsed = ClientHello::Parse(m);
      if (!parsed) return Fail(kDecodeError, parsed.error());
    }
  }
  // The reference below points at the member, so it stays valid while Answer runs, and a second
  // hello can later be compared with it.
  hello_ = std::move(*parsed);
  const ClientHello& ch = hello_;
  if (!Has(ListOf(ch, ext::kSupportedVersions, 1), kVersion13))
    return Fail(kProtocolVersion, Error::New("tls: client offered only unsupported versions"));
  if (ch.compression_methods.size() != 1 || ch.compression_methods[0] != 0)
    return Fail(kIllegalParameter, Error::New("tls: client offered compression methods other than null"));
  if (opts_.quic && !ch.Find(ext::kQuicTransportParameters))
    return Fail(kMissingExtension, Error::New("tls: client sent no QUIC transport parameters"));
  // The client's order among the suites this server runs.
  std::optional<Suite> suite;
  // The client's order decides and opts_.suites only filters: a client listing 0x1302 before
  // 0x1301 gets 0x1302 although the default options name 0x1301 first.
  for (uint16_t s : ch.cipher_suites) {
    if (!Has(opts_.suites, s)) continue;
    if (auto l = LookupSuite(s); l && l->tls13) {
      suite = l;
      break;
    }
  }
  if (!suite) return Fail(kHandshakeFailure, Error::New("tls: no cipher suite supported by both client and server"));
  suite_ = *suite;
  info_.version = kVersion13;
  info_.cipher_suite = suite_.id;
  if (const Extension* sn = ch.Find(ext::kServerName)) info_.server_name = ParseServerName(sn->body);
  // Suite and server name must be settled before Resumption, which compares the ticket with both.
  transcript_.SetHash(suite_.hash);
  // Comes before the hello is added, because the binder covers a shortened form of this hello,
  // which Resumption builds itself. Nothing precedes a first hello, hence the empty prior.
  NIMBRA_TRY(resumed_, Resumption(ch, m, {}));
  transcript_.Add(m);

  const Extension* ks = ch.Find(ext::kKeyShare);
  if (!ks) return Fail(kMissingExtension, Error::New("tls: client sent no key_share extension"));
  auto shares = ParseClientKeyShares(ks->body);
  if (!shares) return Fail(kDecodeError, shares.error());
  auto offered_groups = ListOf(ch, ext::kSupportedGroups);
  // The server's order decides among groups that came with a share. If the client supports
  // X25519MLKEM768 and X25519 but sent a share only for X25519, the first is passed over and
  // X25519 is answered at once, which saves a round trip.
  for (uint16_t g : opts_.groups) {
    if (!GroupSupported(g) || !Has(offered_groups, g)) continue;
    for (const auto& s : *shares)
      if (s.group == g) return Answer(m, ch, s);
  }
  // No share of a common group: ask for the best one the client supports.
  for (uint16_t g : opts_.groups) {
    if (!GroupSupported(g) || !Has(offered_groups, g)) continue;
    // Remembered for two later checks: the second hello must bring a share for exactly this group,
    // and a nonzero value rules out early data.
    hrr_group_ = g;
    // TLS 1.3 replaces the first hello in the transcript with a message holding its hash. This
    // must happen before the retry request is sent, so that the request follows that hash.
    transcript_.RestartWithMessageHash();
    ServerHello hrr;
    hrr.legacy_version = kVersion12;
    hrr.random = kHelloRetryRandom;
    hrr.session_id = ch.session_id;
    hrr.cipher_suite = suite_.id;
    hrr.extensions.push_back(U16Extension(ext::kSupportedVersions, kVersion13));
    hrr.extensions.push_back(U16Extension(ext::kKeyShare, g));
    // Comes after the other extensions are in place, since the confirmation is computed over the
    // retry request itself.
    if (ech_) ech_->ConfirmHelloRetry(suite_.hash, transcript_.Messages(), hrr);
    Send(Level::kInitial, hrr.Marshal());
    // A nonempty session id means the client uses the middlebox compatibility mode, which expects
    // a ChangeCipherSpec after the server's first message. The flag keeps Answer from sending a
    // second one.
    if (!opts_.quic && !ch.session_id.empty()) {
      CipherChange();
      sent_ccs_ = true;
    }
    state_ = State::kWaitSecondHello;
    return Ok();
  }
  return Fail(kHandshakeFailure, Error::New("tls: no ECDHE curve supported by both client and server"));
}

// Checks the retried hello, then joins the common path in Answer. Suite and group are not chosen
// again: the suite must still be on offer and the group must be the one requested.
Result<> ServerHandshake::OnSecondHello(const Bytes& second) {
  Bytes m = second;
  // Only an accepted first hello leads to another inner hello; otherwise the message is used as it
  // came.
  if (ech_ && ech_->Accepted()) {
    auto inner = ech_->OpenSecond(second);
    if (!inner) return Fail(kIllegalParameter, inner.error());
    m = std::move(*inner);
  }
  auto ch = ClientHello::Parse(m);
  if (!ch) return Fail(kDecodeError, ch.error());
  // The retry keeps to what the first hello and the request fixed.
  if (ch->session_id != hello_.session_id || !Has(ch->cipher_suites, suite_.id))
    return Fail(kIllegalParameter, Error::New("tls: client changed its hello after HelloRetryRequest"));
  const Extension* ks = ch->Find(ext::kKeyShare);
  if (!ks) return Fail(kMissingExtension, Error::New("tls: client sent no key_share extension"));
  auto shares = ParseClientKeyShares(ks->body);
  if (!shares) return Fail(kDecodeError, shares.error());
  if (shares->size() != 1 || (*shares)[0].group != hrr_group_)
    return Fail(kIllegalParameter, Error::New("tls: client sent invalid key share in second ClientHello"));
  if (ch->Find(ext::kEarlyData))
    return Fail(kIllegalParameter, Error::New("tls: client indicated early data in second ClientHello"));
  hello_ = std::move(*ch);
  // This binder also covers what came before, so the transcript so far (hash of the first hello,
  // then the retry request) is passed as prior. The result overwrites the one from the first
  // hello.
  NIMBRA_TRY(resumed_, Resumption(hello_, m, transcript_.Messages()));
  transcript_.Add(m);
  return Answer(m, hello_, (*shares)[0]);
}

// Builds the server's flight from ServerHello to Finished. The hello must already be in the
// transcript and resumed_ settled: a resumed session sends neither certificate nor signature, so
// ck and scheme stay empty and are not touched on that path.
Result<> ServerHandshake::Answer(const Bytes&, const ClientHello& ch, const KeyShareEntry& share) {
  std::optional<CertifiedKey> ck;
  if (opts_.certificate && !resumed_) ck = opts_.certificate(ch);
  if (!resumed_ && (!ck || ck->chain.empty() || !ck->key))
    return Fail(kHandshakeFailure, Error::New("tls: no certificates configured"));
  auto client_schemes = ListOf(ch, ext::kSignatureAlgorithms);
  std::optional<uint16_t> scheme;
  // A configured scheme that fits the key wins without a look at the client's list; one that does
  // not fit falls back to negotiation.
  if (!resumed_ && opts_.sign_scheme && SchemeFitsKey(opts_.sign_scheme, ck->key.get())) scheme = opts_.sign_scheme;
  // The first scheme in the client's order that is in kServerSchemes and fits the key is taken, so
  // the server's table acts as a filter here.
  for (uint16_t s : client_schemes) {
    if (scheme || resumed_) break;
    if (std::find(std::begin(kServerSchemes), std::end(kServerSchemes), s) == std::end(kServerSchemes)) continue;
    if (SchemeFitsKey(s, ck->key.get())) {
      scheme = s;
      break;
    }
  }
  if (!scheme && !resumed_)
    return Fail(kHandshakeFailure, Error::New("tls: peer doesn't support the certificate's signature algorithm"));
  std::string alpn;
  // Walks the server's list, so its preference wins: with {h2, http/1.1} configured, a client
  // offering http/1.1 then h2 gets h2. A client without the extension, or a server with an empty
  // list, goes on with no protocol.
  if (const Extension* a = ch.Find(ext::kAlpn); a && !opts_.alpn.empty()) {
    auto offered = ParseAlpn(a->body);
    for (const auto& p : opts_.alpn) {
      if (Has(offered, p)) {
        alpn = p;
        break;
      }
    }
    if (alpn.empty()) return Fail(kNoApplicationProtocol, Error::New("tls: client requested unsupported application protocols"));
  }
  // Must be set before AcceptEarly, which compares it with the protocol stored in the ticket.
  info_.alpn = alpn;
  // Early data rides on the first hello's ticket, for the same suite and
  // application protocol; its keys hash the hello alone.
  bool early = resumed_ && AcceptEarly(ch, *resumed_);
  if (early) {
    // A separate schedule, because ks_ is set up only after the ServerHello. The secret must be
    // taken now, while the transcript ends with the ClientHello.
    KeySchedule13 e;
    e.Init(suite_.hash, resumed_->psk);
    Bytes c_e = e.DeriveSecret(e.early, "c e traffic", transcript_.Current());
    Keys(Action::Kind::kReadKeys, Level::kEarly, TrafficKeys::FromSecret(suite_, c_e));
    info_.early_data_accepted = true;
  }
  if (resumed_) {
    info_.did_resume = true;
    info_.server_name = resumed_->server_name.empty() ? info_.server_name : resumed_->server_name;
  }

  auto answer = RespondKeyShare(share.group, share.key);
  if (!answer) return Fail(kIllegalParameter, answer.error());
  info_.group = share.group;

  ServerHello sh;
  sh.legacy_version = kVersion12;
  RandomBytes(sh.random.data(), sh.random.size());
  sh.session_id = ch.session_id;
  sh.cipher_suite = suite_.id;
  sh.extensions.push_back(U16Extension(ext::kSupportedVersions, kVersion13));
  {
    Bytes b;
    Writer w(b);
    w.U16(share.group);
    w.Prefixed(2, answer->public_key);
    sh.extensions.push_back({ext::kKeyShare, std::move(b)});
  }
  // The value is the index of the chosen identity. It can be a constant 0 because Resumption
  // returns a ticket only for the first one.
  if (resumed_) sh.extensions.push_back(U16Extension(ext::kPreSharedKey, 0));
  if (opts_.edit_server_hello) {
    // Hashes into a fresh Transcript filled with the messages so far, so the callback may try
    // several ServerHello forms without changing the real transcript.
    auto hash_with = [this](ByteView msg) {
      Transcript t;
      t.SetHash(suite_.hash);
      t.Add(transcript_.Messages());
      t.Add(msg);
      return t.Current();
    };
    opts_.edit_server_hello(sh, hash_with);
  }
  // Must follow the edits above, since the confirmation depends on the final ServerHello; a change
  // after it would make the client see ECH as rejected.
  if (ech_) ech_->ConfirmServerHello(suite_.hash, transcript_.Messages(), sh);
  Send(Level::kInitial, sh.Marshal());
  if (!opts_.quic && !ch.session_id.empty() && !sent_ccs_) {
    CipherChange();
    sent_ccs_ = true;
  }

  // Without a ticket the schedule starts from an empty PSK. With one, the fresh key-exchange
  // secret is still mixed in, so the ticket alone does not yield the traffic keys.
  ks_.Init(suite_.hash, resumed_ ? ByteView(resumed_->psk) : ByteView{});
  ks_.SetShared(answer->secret);
  // Covers ClientHello to ServerHello, which is why the ServerHello had to be sent first.
  Bytes th = transcript_.Current();
  c_hs_ = ks_.DeriveSecret(ks_.handshake, "c hs traffic", th);
  s_hs_ = ks_.DeriveSecret(ks_.handshake, "s hs traffic", th);
  // Queued after the ServerHello, which goes out at the initial level, and before
  // EncryptedExtensions, the first message under these keys.
  Keys(Action::Kind::kWriteKeys, Level::kHandshake, TrafficKeys::FromSecret(suite_, s_hs_));
  Keys(Action::Kind::kReadKeys, Level::kHandshake, TrafficKeys::FromSecret(suite_, c_hs_));

  Bytes ee;
  {
    Writer w(ee);
    std::vector<Extension> exts;
    if (!alpn.empty()) exts.push_back({ext::kAlpn, AlpnBody({alpn})});
    if (ech_) ech_->AddRetryConfigs(exts);
    if (opts_.quic) exts.push_back({ext::kQuicTransportParameters, opts_.quic_transport_parameters});
    // The empty extension tells the client that its early data was accepted; leaving it out means
    // refusal.
    if (early) exts.push_back({ext::kEarlyData, {}});
    MarshalExtensions(w, exts);
  }
  Send(Level::kHandshake, HandshakeMessage(msg::kEncryptedExtensions, ee));
  // A resumed session's ticket stands for the certificate the first
  // handshake showed.
  if (!resumed_) {
    if (opts_.request_client_certificate || opts_.require_client_certificate) {
      Bytes cr;
      Writer w(cr);
      w.U8(0);  // empty context
      // Advertises the same table that OnClientCertificateVerify checks against, so a change to it
      // affects both.
      std::vector<uint16_t> schemes(std::begin(kServerSchemes), std::end(kServerSchemes));
      MarshalExtensions(w, {{ext::kSignatureAlgorithms, U16ListBody(schemes)}});
      Send(Level::kHandshake, HandshakeMessage(msg::kCertificateRequest, cr));
    }
    CertificateMsg cm;
    cm.chain = ck->chain;
    Send(Level::kHandshake, cm.Marshal(true));
    // Signs the transcript up to and including the Certificate, so it has to follow that Send and
    // precede the CertificateVerify.
    auto signature = Sign(*scheme, ck->key.get(), SignedContent13(kServerVerifyContext, transcript_.Current()));
    if (!signature) return Fail(kInternalError, signature.error());
    Bytes cv;
    {
      Writer w(cv);
      w.U16(*scheme);
      w.Prefixed(2, *signature);
    }
    Send(Level::kHandshake, HandshakeMessage(msg::kCertificateVerify, cv));
  }
  // Covers everything up to CertificateVerify, or up to EncryptedExtensions in a resumed session.
  Bytes fin = Hmac(suite_.hash, ks_.FinishedKey(s_hs_), transcript_.Current());
  Send(Level::kHandshake, HandshakeMessage(msg::kFinished, fin));
  // Taken again so that it includes the server's Finished. The application secrets depend on
  // nothing from the client after its hello, so they can be derived here.
  th = transcript_.Current();
  c_ap_ = ks_.DeriveSecret(ks_.master, "c ap traffic", th);
  s_ap_ = ks_.DeriveSecret(ks_.master, "s ap traffic", th);
  info_.exporter = {suite_.hash, ks_.DeriveSecret(ks_.master, "exp master", th)};
  // Only the write side changes now. The client's remaining messages still arrive under handshake
  // keys, so OnClientFinished installs the read keys.
  Keys(Action::Kind::kWriteKeys, Level::kApplication, TrafficKeys::FromSecret(suite_, s_ap_));
  // Must match the condition under which CertificateRequest was sent, or the machine would wait
  // for a message the client was not asked for.
  state_ = !resumed_ && (opts_.request_client_certificate || opts_.require_client_certificate)
               ? State::kWaitCertificate
               : State::kWaitFinished;
  return Ok();
}

Result<> ServerHandshake::OnClientCertificate(ByteView body) {
  auto c = CertificateMsg::Parse(body, true);
  if (!c) return Fail(kDecodeError, c.error());
  if (!c->context.empty()) return Fail(kIllegalParameter, Error::New("tls: client certificate with a wrong context"));
  // A client with no certificate sends an empty chain and no CertificateVerify, so the next
  // message is its Finished.
  if (c->chain.empty()) {
    if (opts_.require_client_certificate)
      return Fail(kCertificateRequired, Error::New("tls: client didn't provide a certificate"));
    state_ = State::kWaitFinished;
    return Ok();
  }
  info_.peer_certificates = std::move(c->chain);
  if (opts_.verify_client_certificate) {
    if (auto v = opts_.verify_client_certificate(info_.peer_certificates); !v) return Fail(kBadCertificate, v.error());
  }
  state_ = State::kWaitCertificateVerify;
  return Ok();
}

// Proves that the client holds the leaf's private key. Handle keeps this message out of the
// transcript until the check has passed.
Result<> ServerHandshake::OnClientCertificateVerify(ByteView body) {
  Reader r(body);
  uint16_t scheme = r.U16();
  auto signature = r.PrefixedBytes(2);
  if (!r.Done()) return Fail(kDecodeError, Error::New("tls: malformed CertificateVerify"));
  if (std::find(std::begin(kServerSchemes), std::end(kServerSchemes), scheme) == std::end(kServerSchemes))
    return Fail(kIllegalParameter, Error::New("tls: client certificate used with invalid signature algorithm"));
  // Index 0 is present because this state is entered only after a nonempty chain was stored.
  auto key = CertificateKey(info_.peer_certificates[0]);
  if (!key) return Fail(kBadCertificate, Error::New("tls: failed to parse client certificate"));
  // The client's context string differs from the server's, so a signature made for one role cannot
  // serve for the other.
  Bytes content = SignedContent13(kClientVerifyContext, transcript_.Current());
  if (auto v = VerifySignature(scheme, key.get(), content, signature); !v)
    return Fail(kDecryptError, Error::New("tls: invalid signature by the client certificate"));
  return Ok();
}

// The expected value is computed before m is added, because a Finished message does not cover
// itself.
Result<> ServerHandshake::OnClientFinished(const Bytes& m, ByteView body) {
  Bytes expect = Hmac(suite_.hash, ks_.FinishedKey(c_hs_), transcript_.Current());
  if (!ConstantEqual(expect, body)) return Fail(kDecryptError, Error::New("tls: invalid client finished hash"));
  // Must come before IssueTicket, whose resumption secret covers the client's Finished.
  transcript_.Add(m);
  Keys(Action::Kind::kReadKeys, Level::kApplication, TrafficKeys::FromSecret(suite_, c_ap_));
  state_ = State::kConnected;
  info_.complete = true;
  if (opts_.tickets && !opts_.request_client_certificate && !opts_.require_client_certificate) IssueTicket();
  return Ok();
}

// Seals the session's state into a ticket and queues it at application level. It needs the
// complete transcript and runs once, at the end of the handshake.
void ServerHandshake::IssueTicket() {
  Bytes res_master = ks_.DeriveSecret(ks_.master, "res master", transcript_.Current());
  // The nonce goes into the PSK derivation and is sent along with the ticket, so the client
  // derives the same PSK. The counter starts at 0 and separates the PSKs of tickets from one
  // connection.
  uint8_t nonce = tickets_sent_++;
  TicketState t;
  t.cipher_suite = suite_.id;
  t.issued_ms = MillisOf(Now());
  // Kept between one second and TLS 1.3's limit of seven days, 604800 seconds: a setting of 0
  // becomes 1 and thirty days become 604800.
  t.lifetime_s = static_cast<uint32_t>(std::clamp<int64_t>(opts_.ticket_lifetime.count(), 1, 7 * 24 * 3600));
  RandomBytes(reinterpret_cast<uint8_t*>(&t.age_add), sizeof t.age_add);
  RandomBytes(t.id.data(), t.id.size());
  t.max_early_data = opts_.quic ? opts_.max_early_data : 0;
  t.psk = ExpandLabel(suite_.hash, res_master, "resumption", ByteView(&nonce, 1), HashLen(suite_.hash));
  t.alpn = info_.alpn;
  t.server_name = info_.server_name;
  t.early_data_context = opts_.early_data_context;
  // An empty result means sealing failed; the connection goes on without a ticket.
  Bytes sealed = opts_.tickets->Seal(t);
  if (sealed.empty()) return;
  Bytes body;
  Writer w(body);
  w.U32(t.lifetime_s);
  w.U32(t.age_add);
  w.Prefixed(1, ByteView(&nonce, 1));
  w.Prefixed(2, sealed);
  // Reserves the two length bytes that Close fills in. Without early data the extension block is
  // empty, but its length is still written.
  size_t exts = w.Open(2);
  if (t.max_early_data) {
    w.U16(ext::kEarlyData);
    w.U16(4);
    w.U32(t.max_early_data);
  }
  w.Close(exts, 2);
  // Post-handshake: not part of the transcript.
  Action a;
  a.kind = Action::Kind::kSend;
  a.level = Level::kApplication;
  a.data = HandshakeMessage(msg::kNewSessionTicket, body);
  actions_.push_back(std::move(a));
}

// Returns nullopt when the hello may go on as a full handshake, and an error when the offer is
// malformed or its binder is wrong. It changes no state besides alert_ and psk_age_.
Result<std::optional<TicketState>> ServerHandshake::Resumption(const ClientHello& ch, const Bytes& m, ByteView prior) {
  auto fail = [this](uint8_t alert, Error e) -> Result<std::optional<TicketState>> {
    alert_ = alert;
    return std::unexpected(std::move(e));
  };
  const Extension* psk = ch.Find(ext::kPreSharedKey);
  // A server without tickets reads no pre_shared_key at all.
  if (!psk || !opts_.tickets) return std::nullopt;
  // The binder covers the hello up to the binder list, and cutting that list off the end of the
  // message works only if this extension comes last.
  if (ch.extensions.back().type != ext::kPreSharedKey)
    return fail(kIllegalParameter, Error::New("tls: pre_shared_key is not the last extension"));
  // psk_dhe_ke (1) only: a resumed session still gets fresh key shares.
  const Extension* modes = ch.Find(ext::kPskKeyExchangeModes);
  // The first byte must equal the number of modes after it: {1, 1} and {2, 0, 1} pass, {1, 0}
  // lacks mode 1 and {3, 1} has a wrong count.
  bool dhe = modes && !modes->body.empty() && modes->body[0] == modes->body.size() - 1 &&
             std::find(modes->body.begin() + 1, modes->body.end(), uint8_t{1}) != modes->body.end();
  if (!opts_.tickets || opts_.request_client_certificate || opts_.require_client_certificate || !dhe)
    return std::nullopt;
  Reader r(psk->body);
  Reader ids = r.Prefixed(2);
  // Taken before the list is read, so it includes the list's own two length bytes. One 32-byte
  // binder gives 2 + 1 + 32 = 35.
  size_t binders_len = r.Left();
  Reader binders = r.Prefixed(2);
  if (!r.Done() || binders_len + 4 > m.size()) return fail(kDecodeError, Error::New("tls: malformed pre_shared_key"));
  // The first identity that opens is taken; its binder has the same index.
  size_t index = 0;
  std::optional<TicketState> t;
  uint32_t age = 0;
  // The limit of eight bounds how many decryptions one hello can cause.
  while (ids.Ok() && !ids.Empty() && index < 8) {
    auto identity = ids.PrefixedBytes(2);
    uint32_t obfuscated = ids.U32();
    if (!ids.Ok()) break;
    t = opts_.tickets->Open(identity);
    if (t) {
      // Unsigned subtraction undoes the client's addition modulo 2^32: an age of 5000 with age_add
      // 0xffffffff arrives as 4999, and 4999 - 0xffffffff is 5000 again.
      age = obfuscated - t->age_add;
      break;
    }
    ++index;
  }
  if (!t) return std::nullopt;
  ByteView binder;
  for (size_t i = 0; i <= index; ++i) binder = binders.PrefixedBytes(1);
  if (!binders.Ok()) return fail(kDecodeError, Error::New("tls: malformed pre_shared_key binders"));
  auto suite = LookupSuite(t->cipher_suite);
  uint64_t now = MillisOf(Now());
  bool fresh = t->issued_ms <= now + 1000 && now - t->issued_ms < uint64_t{t->lifetime_s} * 1000;
  // Only the hash has to match, so a ticket from 0x1301 can resume under 0x1303 (both SHA-256) but
  // not under 0x1302 (SHA-384). A mismatch leads to a full handshake, not an alert.
  if (!suite || suite->hash != suite_.hash || !fresh || t->server_name != info_.server_name) return std::nullopt;
  KeySchedule13 ks;
  ks.Init(suite_.hash, t->psk);
  Bytes binder_key = ks.DeriveSecret(ks.early, "res binder", ks.EmptyHash());
  Bytes partial(prior.begin(), prior.end());
  // Appends this hello without its binder list, so 35 bytes are dropped in the case of one 32-byte
  // binder. The header keeps the full length, as the protocol requires.
  partial.insert(partial.end(), m.begin(), m.end() - static_cast<ptrdiff_t>(binders_len));
  Bytes expect = Hmac(suite_.hash, ks.FinishedKey(binder_key), Digest(suite_.hash, partial));
  // A ticket that opened but has a wrong binder ends the handshake, because a client that knows
  // the PSK could have computed it.
  if (!ConstantEqual(expect, binder)) return fail(kDecryptError, Error::New("tls: invalid PSK binder"));
  if (index != 0) return std::nullopt;  // we answer the first identity only
  psk_age_ = age;
  return t;
}

// Decides on early data for a session already accepted for resumption. A refusal leaves the
// resumption in place.
bool ServerHandshake::AcceptEarly(const ClientHello& ch, const TicketState& t) const {
  if (!opts_.quic || !opts_.max_early_data || !opts_.early_data_guard || !ch.Find(ext::kEarlyData)) return false;
  // Stricter than resumption: the client encrypted early data before hearing from the server, so
  // the exact suite, protocol and context must be those of the ticket.
  if (hrr_group_ || t.max_early_data == 0 || t.cipher_suite != suite_.id || t.alpn != info_.alpn ||
      t.early_data_context != opts_.early_data_context)
    return false;
  // Comes last because Admit records the ticket as used; an earlier call would spend it on hellos
  // refused for other reasons.
  return opts_.early_data_guard->Admit(t, psk_age_, Now());
}

Result<> ServerHandshake::OnPostHandshake(const Bytes& m, ByteView body) {
  if (m[0] != msg::kKeyUpdate) return Fail(kUnexpectedMessage, Error::New("tls: unexpected post-handshake message"));
  return OnKeyUpdate(body, ks_, suite_, c_ap_, s_ap_);
}

}  // namespace nimbra::tlsengine
