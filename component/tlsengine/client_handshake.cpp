/*
 * This is the client half of a TLS 1.3 and 1.2 handshake, written as a state machine that leaves
 * the network to its caller. Start queues the ClientHello, Handle takes one server message at a
 * time, and the bytes to send and the keys to install come out as an ordered list of actions.
 * OnServerHello decides the version, and from there the two versions run through separate states
 * until both reach kConnected. All steps share one transcript. Secrets, signatures and Finished
 * values are computed from it, so the order of adding, sending and deriving is part of the
 * protocol.
 */
#include "component/tlsengine/client_handshake.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

namespace nimbra::tlsengine {

namespace {

// Signature schemes a client may answer a certificate request with, best first.
const uint16_t kClientSchemes[] = {sig::kEd25519,     sig::kEcdsaP256,      sig::kEcdsaP384,      sig::kEcdsaP521,
                                   sig::kPssRsae256,  sig::kPssRsae384,     sig::kPssRsae512,     sig::kRsaPkcs1Sha256,
                                   sig::kRsaPkcs1Sha384, sig::kRsaPkcs1Sha512};

// Goes by our order of preference, not the peer's: for an RSA key and a peer that lists PSS-SHA512
// before PSS-SHA256, the result is PSS-SHA256. With no result the callers answer the request with
// an empty certificate.
std::optional<uint16_t> PickScheme(const std::vector<uint16_t>& peer, EVP_PKEY* key, bool tls13) {
  for (uint16_t s : kClientSchemes) {
    // The PKCS#1 codes are 0x0401, 0x0501 and 0x0601: high byte up to 6, low byte 1. ECDSA codes
    // end in 3, and PSS and Ed25519 have high byte 8, so they pass.
    if (tls13 && (s >> 8) <= 6 && (s & 0xff) == 1) continue;  // no PKCS#1 in TLS 1.3
    if (std::find(peer.begin(), peer.end(), s) == peer.end()) continue;
    if (SchemeFitsKey(s, key)) return s;
  }
  return std::nullopt;
}

// A server that can speak TLS 1.3 but settles on 1.2 ends its random with these eight bytes; the
// array below marks 1.1 or older. OnServerHello compares them with bytes 24 to 31.
constexpr uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
constexpr uint8_t kDowngrade11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};

}  // namespace

ClientHandshake::ClientHandshake(ClientOptions opts, ClientHello hello, std::vector<KeySharePtr> shares, Bytes raw)
    : opts_(std::move(opts)), hello_(std::move(hello)), shares_(std::move(shares)), raw_(std::move(raw)) {
  // This is the name the certificate callbacks see. EchReject replaces it with the ECH public
  // name.
  info_.server_name = opts_.server_name;
}

bool ClientHandshake::Offered(uint16_t suite) const {
  return std::find(hello_.cipher_suites.begin(), hello_.cipher_suites.end(), suite) != hello_.cipher_suites.end();
}

// accept_schemes widens what the hello itself lists. A hello without the signature_algorithms
// extension sets no limit, so any scheme passes here.
bool ClientHandshake::OfferedScheme(uint16_t scheme) const {
  if (std::find(opts_.accept_schemes.begin(), opts_.accept_schemes.end(), scheme) != opts_.accept_schemes.end())
    return true;
  const Extension* e = hello_.Find(ext::kSignatureAlgorithms);
  if (!e) return true;
  auto l = ParseU16List(e->body);
  return std::find(l.begin(), l.end(), scheme) != l.end();
}

// Queues the first flight. With ECH the hello is sealed and SendHello takes over; otherwise the
// caller's raw bytes go out as given, or the hello is marshalled when there are none. For QUIC
// with a usable session the early-data keys follow.
Result<> ClientHandshake::Start() {
  if (!opts_.ech_config_list.empty()) {
    auto choice = ChooseEchConfig(opts_.ech_config_list);
    if (!choice) return Fail(kInternalError, choice.error());
    ech_ = std::make_unique<EchClient>(std::move(*choice));
    if (auto s = ech_->Seal(hello_); !s) return Fail(kInternalError, s.error());
    ech_state_ = Ech::kOffered;
    SendHello();
    return Ok();
  }
  if (raw_.empty()) raw_ = hello_.Marshal();
  // The binder covers the hello's own bytes, so it is written into raw_ after marshalling and
  // before sending.
  if (OffersPsk()) FillBinder(raw_);
  Send(Level::kInitial, raw_);
  if (opts_.early_data && opts_.quic && OffersPsk() && hello_.Find(ext::kEarlyData)) {
    auto suite = LookupSuite(opts_.resume->cipher_suite);
    // Early data is encrypted in the old session's suite before the server has chosen one, so that
    // suite must be known and among those offered.
    if (!suite || !Offered(suite->id)) return Fail(kInternalError, Error::New("tls: the session's suite is not offered"));
    KeySchedule13 e;
    e.Init(suite->hash, opts_.resume->psk);
    // The secret covers the ClientHello, so it is derived after Send. The transcript has no hash
    // yet, because that comes with the server's suite; the digest is taken over the raw messages
    // with the session's hash.
    Bytes c_e = e.DeriveSecret(e.early, "c e traffic", Digest(suite->hash, transcript_.Messages()));
    Keys(Action::Kind::kWriteKeys, Level::kEarly, TrafficKeys::FromSecret(*suite, c_e));
    info_.early_data_offered = true;
  }
  return Ok();
}

uint32_t ClientSession::ObfuscatedAge(std::chrono::steady_clock::time_point now) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - received).count();
  // The sum wraps modulo 2^32, as the ticket age is defined. With an age of 1000 ms and age_add
  // 4294967000 the result is 704. A negative age counts as 0.
  return static_cast<uint32_t>(static_cast<uint64_t>(ms < 0 ? 0 : ms) + age_add);
}

bool ClientHandshake::OffersPsk() const {
  // The extension must be the last one, and FillBinder depends on that: it finds the binder by
  // counting back from the end of the hello.
  return opts_.resume && !hello_.extensions.empty() && hello_.extensions.back().type == ext::kPreSharedKey;
}

// The binder signs the transcript up to the binders list, with a key the
// resumption PSK alone gives: the server learns the client holds it.
void ClientHandshake::FillBinder(Bytes& raw) {
  const ClientSession& s = *opts_.resume;
  size_t hl = HashLen(s.hash);
  size_t tail = PskBindersLen(hl);
  // A hello too short to hold the binders and a message header is left as it is.
  if (raw.size() < tail + 4) return;
  KeySchedule13 ks;
  ks.Init(s.hash, s.psk);
  Bytes binder_key = ks.DeriveSecret(ks.early, "res binder", ks.EmptyHash());
  // After a retry the transcript already holds the message hash and the HelloRetryRequest, and the
  // binder has to cover them too. On the first hello it is empty.
  Bytes partial = transcript_.Messages();
  partial.insert(partial.end(), raw.begin(), raw.end() - static_cast<ptrdiff_t>(tail));
  Bytes binder = Hmac(s.hash, ks.FinishedKey(binder_key), Digest(s.hash, partial));
  std::copy(binder.begin(), binder.end(), raw.end() - static_cast<ptrdiff_t>(hl));
  // The record keeps the binder too, for a second hello after a retry.
  Bytes& body = hello_.extensions.back().body;
  if (body.size() >= hl) std::copy(binder.begin(), binder.end(), body.end() - static_cast<ptrdiff_t>(hl));
}

// The inner hello goes into the transcript, the outer one on the wire.
void ClientHandshake::SendHello() {
  raw_ = ech_->InnerRaw();
  const Bytes& wire = ech_->OuterRaw();
  transcript_.Add(raw_);
  // Keeps the outer bytes so that EchReject can rebuild the transcript as a rejecting server sees
  // it.
  outer_log_.insert(outer_log_.end(), wire.begin(), wire.end());
  Action a;
  a.kind = Action::Kind::kSend;
  a.level = Level::kInitial;
  a.data = wire;
  actions_.push_back(std::move(a));
}

// Finds out whether the server read the inner hello. An accepting server puts eight bytes derived
// from the inner random and the transcript into its answer, and they are recomputed here and
// compared. It must run before m is added to the transcript, because EchConfirmation takes m
// separately.
Result<> ClientHandshake::EchDecide(const ServerHello& sh, const Bytes& m) {
  auto suite = LookupSuite(sh.cipher_suite);
  if (!suite || !suite->tls13) return Ok();  // the usual checks refuse it
  Hash h = suite->hash;
  ByteView inner_random(ech_->InnerRandom());
  if (sh.hello_retry) {
    if (ech_state_ != Ech::kOffered) return Ok();  // a second retry is refused later
    // OnHelloRetry has not yet replaced the first hello by its hash, so that form is built here
    // for the confirmation: a 4-byte header and the digest, 36 bytes with SHA-256.
    Bytes ch1 = Digest(h, transcript_.Messages());
    Bytes mh{msg::kMessageHash, 0, 0, static_cast<uint8_t>(ch1.size())};
    mh.insert(mh.end(), ch1.begin(), ch1.end());
    const Extension* e = sh.Find(ext::kEncryptedClientHello);
    // In a retry the confirmation is the whole body of the ECH extension. A missing extension or
    // another length counts as a rejection, not as an error.
    if (e && e->body.size() == 8 && ConstantEqual(EchConfirmation(h, inner_random, mh, m, true), e->body)) {
      ech_state_ = Ech::kAcceptedByRetry;
      return Ok();
    }
    EchReject();
    return Ok();
  }
  Bytes conf = EchConfirmation(h, inner_random, transcript_.Messages(), m, false);
  // In a ServerHello the confirmation takes the last 8 of the 32 random bytes.
  if (ConstantEqual(conf, ByteView(sh.random.data() + 24, 8))) {
    ech_state_ = Ech::kAccepted;
    info_.ech_accepted = true;
    return Ok();
  }
  // A server that confirmed in the retry holds the key, so a missing confirmation now is a
  // protocol error and does not fall back to the outer hello.
  if (ech_state_ == Ech::kAcceptedByRetry)
    return Fail(kIllegalParameter, Error::New("tls: server accepted ECH in HelloRetryRequest but not in ServerHello"));
  EchReject();
  return Ok();
}

// The handshake goes on with the outer hello, to authenticate the server
// for the public name (and its retry configurations), and then fails.
void ClientHandshake::EchReject() {
  hello_ = ech_->Outer();
  // From here on hello_ and the transcript both belong to the outer hello. Changing just one would
  // break the later checks against what was offered, or the Finished value.
  transcript_.Reset(outer_log_);
  info_.server_name = ech_->PublicName();
  ech_state_ = Ech::kRejected;
}

// Takes one whole handshake message with its 4-byte header, so m must hold at least 4 bytes. The
// state decides which types may come, and anything else fails as unexpected. Several branches add
// m to the transcript themselves, and others leave it to the step they call, since some steps need
// the transcript as it was before m.
Result<> ClientHandshake::Handle(Level level, const Bytes& m) {
  uint8_t type = m[0];
  ByteView body(m.data() + 4, m.size() - 4);
  auto unexpected = [&] {
    return Fail(kUnexpectedMessage, Error::Format("tls: unexpected handshake message of type {}", type));
  };
  switch (state_) {
    case State::kWaitServerHello:
      if (type != msg::kServerHello || level != Level::kInitial) return unexpected();
      return OnServerHello(m, body);
    case State::kWaitEncryptedExtensions:
      if (type != msg::kEncryptedExtensions) return unexpected();
      transcript_.Add(m);
      return OnEncryptedExtensions(body);
    case State::kWaitCertificate:
      // The request is optional and leaves the state as it is, so the certificate can still
      // follow. cert_requested_ makes a second request an unexpected message.
      if (type == msg::kCertificateRequest && !cert_requested_) return OnCertificateRequest(m, body, true);
      if (type == msg::kCompressedCertificate) {
        // The transcript takes the compressed message as it arrived; the inflated form is used
        // just to read the chain.
        transcript_.Add(m);
        NIMBRA_TRY(Bytes inflated, Inflate(body));
        return OnCertificate(inflated, true);
      }
      if (type != msg::kCertificate) return unexpected();
      transcript_.Add(m);
      return OnCertificate(body, true);
    case State::kWaitCertificateVerify:
      if (type != msg::kCertificateVerify) return unexpected();
      // The signature covers the transcript up to, but not including, this message, so m is added
      // after the check.
      NIMBRA_TRY_VOID(OnCertificateVerify(body));
      transcript_.Add(m);
      state_ = State::kWaitFinished;
      return Ok();
    case State::kWaitFinished:
      if (type != msg::kFinished) return unexpected();
      return OnFinished13(m, body);
    case State::kWait12Certificate:
      if (type != msg::kCertificate) return unexpected();
      transcript_.Add(m);
      return OnCertificate(body, false);
    case State::kWait12KeyExchange:
      // A stapled status goes into the transcript without being read, and the key exchange is
      // still awaited.
      if (type == msg::kCertificateStatus) {
        transcript_.Add(m);
        return Ok();
      }
      if (type != msg::kServerKeyExchange) return unexpected();
      transcript_.Add(m);
      return OnServerKeyExchange(body);
    case State::kWait12HelloDone:
      if (type == msg::kCertificateRequest && !cert_requested_) return OnCertificateRequest(m, body, false);
      if (type != msg::kServerHelloDone) return unexpected();
      if (!body.empty()) return Fail(kDecodeError, Error::New("tls: malformed ServerHelloDone"));
      transcript_.Add(m);
      return OnHelloDone12();
    case State::kWait12Finished:
    case State::kWait12ResumedFinished:
      // A ticket for the session (RFC 5077) comes before the server's CCS.
      if (type == msg::kNewSessionTicket && level == Level::kInitial && ticket12_) return OnTicket12(m, body);
      if (type != msg::kFinished || level != Level::kApplication) return unexpected();
      if (state_ == State::kWait12ResumedFinished) return OnResumedFinished12(m, body);
      return OnFinished12(m, body);
    case State::kConnected:
      return OnPostHandshake(m, body);
  }
  return unexpected();
}

// Just remembers the request. The answer goes out with the client's last flight, in OnFinished13
// or OnHelloDone12, where the schemes stored here choose the signature.
Result<> ClientHandshake::OnCertificateRequest(const Bytes& m, ByteView body, bool tls13) {
  transcript_.Add(m);
  auto req = CertificateRequestMsg::Parse(body, tls13);
  if (!req) return Fail(kDecodeError, req.error());
  cert_requested_ = true;
  cert_request_context_ = req->context;
  cert_request_schemes_ = req->sig_schemes;
  return Ok();
}

// Settles the version. A selected_version leads to TLS 1.3, with the ECH decision first; without
// one the rest of the method checks a TLS 1.2 answer and either resumes or waits for the
// certificate.
Result<> ClientHandshake::OnServerHello(const Bytes& m, ByteView body) {
  auto parsed = ServerHello::Parse(body);
  if (!parsed) return Fail(kDecodeError, parsed.error());
  ServerHello& sh = *parsed;
  const Extension* sv = hello_.Find(ext::kSupportedVersions);
  bool offered13 = false;
  if (sv) {
    for (uint16_t v : ParseU16List(sv->body, 1)) offered13 = offered13 || v == kVersion13;
  }
  if (sh.selected_version) {
    if (sh.selected_version != kVersion13 || !offered13)
      return Fail(kIllegalParameter, Error::New("tls: server selected an unsupported protocol version"));
    if (sh.legacy_version != kVersion12)
      return Fail(kIllegalParameter, Error::New("tls: server sent an incorrect legacy version"));
    // The decision comes before the branches below because a rejection swaps hello_ and the
    // transcript, and both branches go on to use them.
    if (ech_state_ != Ech::kOff && ech_state_ != Ech::kRejected) NIMBRA_TRY_VOID(EchDecide(sh, m));
    if (sh.hello_retry) return OnHelloRetry(sh, m);
    return OnServerHello13(sh, m);
  }
  if (retried_) return Fail(kIllegalParameter, Error::New("tls: server sent two HelloRetryRequest messages"));
  if (sh.hello_retry) return Fail(kIllegalParameter, Error::New("tls: HelloRetryRequest without TLS 1.3"));
  if (ech_state_ == Ech::kOffered) EchReject();  // TLS 1.2 has no ECH
  // TLS 1.2.
  if (opts_.quic) return Fail(kProtocolVersion, Error::New("tls: QUIC needs TLS 1.3"));
  // TLS 1.2 is the oldest version taken, and min_version can rule that out as well.
  if (sh.legacy_version != kVersion12 || opts_.min_version > kVersion12)
    return Fail(kProtocolVersion,
                Error::Format("tls: server selected unsupported protocol version {:x}", sh.legacy_version));
  // This marker matters only if TLS 1.3 was offered: a 1.2-only hello gets the same marker from a
  // server that supports 1.3, and rightly so.
  if (offered13 && std::memcmp(sh.random.data() + 24, kDowngrade12, 8) == 0)
    return Fail(kIllegalParameter, Error::New("tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"));
  if (std::memcmp(sh.random.data() + 24, kDowngrade11, 8) == 0)
    return Fail(kIllegalParameter, Error::New("tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"));
  auto suite = LookupSuite(sh.cipher_suite);
  if (!Offered(sh.cipher_suite) || !suite || suite->tls13 || sh.compression != 0)
    return Fail(kIllegalParameter, Error::New("tls: server chose an unconfigured cipher suite"));
  // Extended master secret counts only when both sides named it. OnHelloDone12 derives the master
  // secret differently depending on this.
  if (hello_.Find(ext::kExtendedMasterSecret)) ems_ = sh.ems;
  // Records that the server announced a ticket; Handle accepts a NewSessionTicket only while this
  // is set.
  ticket12_ = hello_.Find(ext::kSessionTicket) && sh.Find(ext::kSessionTicket);
  if (const Extension* rl = sh.Find(ext::kRecordSizeLimit)) NIMBRA_TRY_VOID(OnRecordSizeLimit(rl->body));
  // The chosen protocol must be one of those in the hello, for the caller will speak it on the
  // connection.
  if (!sh.alpn.empty()) {
    const Extension* a = hello_.Find(ext::kAlpn);
    auto offered = a ? ParseAlpn(a->body) : std::vector<std::string>{};
    if (std::find(offered.begin(), offered.end(), sh.alpn) == offered.end())
      return Fail(kUnsupportedExtension, Error::New("tls: server selected unadvertised ALPN protocol"));
    info_.alpn = sh.alpn;
  }
  suite_ = *suite;
  info_.version = kVersion12;
  info_.cipher_suite = suite_.id;
  transcript_.SetHash(suite_.hash);
  transcript_.Add(m);
  server_random12_ = sh.random;
  const auto& r12 = opts_.resume12;
  // Echoing the session id is how a server says it took the ticket. A hello with an empty id
  // cannot be resumed this way, since two empty ids would compare equal without meaning anything.
  if (r12 && !hello_.session_id.empty() && sh.session_id == hello_.session_id) {
    // The server took the ticket: the abbreviated handshake (RFC 5077
    // section 3.1) under the session's master secret.
    if (sh.cipher_suite != r12->cipher_suite || ems_ != r12->ems)
      return Fail(kIllegalParameter, Error::New("tls: server resumed a session with other parameters"));
    master12_ = r12->master;
    info_.peer_certificates = r12->peer_certificates;
    info_.did_resume = true;
    auto keys = Keys12();
    // Only the read keys are installed, because the server finishes first in a resumed handshake.
    // The write keys wait for OnResumedFinished12.
    Keys(Action::Kind::kReadKeys, Level::kApplication, std::move(keys.second));
    state_ = State::kWait12ResumedFinished;
    return Ok();
  }
  state_ = State::kWait12Certificate;
  return Ok();
}

// Answers a HelloRetryRequest with a second hello that differs where the server asked: a cookie, a
// new key share, or both. One retry is allowed.
Result<> ClientHandshake::OnHelloRetry(const ServerHello& sh, const Bytes& m) {
  if (retried_) return Fail(kUnexpectedMessage, Error::New("tls: server sent two HelloRetryRequest messages"));
  retried_ = true;
  auto suite = LookupSuite(sh.cipher_suite);
  if (!Offered(sh.cipher_suite) || !suite || !suite->tls13)
    return Fail(kIllegalParameter, Error::New("tls: server chose an unconfigured cipher suite"));
  // The later ServerHello must name this same suite, which OnServerHello13 checks.
  hrr_suite_ = sh.cipher_suite;
  transcript_.SetHash(suite->hash);
  // TLS 1.3 replaces the first hello in the transcript by a message holding its hash. The hash has
  // to be set before this, and the retry is added after it.
  transcript_.RestartWithMessageHash();
  transcript_.Add(m);
  if (!sh.cookie.empty()) {
    Bytes body;
    Writer w(body);
    w.Prefixed(2, sh.cookie);
    if (Extension* c = hello_.Find(ext::kCookie)) {
      c->body = body;
    } else {
      // Before a pre_shared_key, which must stay last.
      auto at = hello_.extensions.end();
      if (!hello_.extensions.empty() && hello_.extensions.back().type == ext::kPreSharedKey) --at;
      hello_.extensions.insert(at, Extension{ext::kCookie, body});
    }
  }
  if (sh.hrr_group) {
    const Extension* g = hello_.Find(ext::kSupportedGroups);
    auto groups = g ? ParseU16List(g->body) : std::vector<uint16_t>{};
    bool offered = std::find(groups.begin(), groups.end(), sh.hrr_group) != groups.end();
    // The requested group must be one we listed but sent no share for. With X25519 and P-256
    // listed and a share for X25519 alone, a request for P-256 passes and one for X25519 is
    // refused, as it would change nothing.
    for (const auto& s : shares_) offered = offered && s->Group() != sh.hrr_group;
    if (!offered || !GroupSupported(sh.hrr_group))
      return Fail(kIllegalParameter, Error::New("tls: server selected unsupported group"));
    auto share = GenerateKeyShare(sh.hrr_group);
    if (!share) return Fail(kInternalError, share.error());
    Extension* ks = hello_.Find(ext::kKeyShare);
    if (!ks) return Fail(kIllegalParameter, Error::New("tls: server sent an unnecessary HelloRetryRequest key_share"));
    ks->body = ClientKeySharesBody({{sh.hrr_group, (*share)->Public()}});
    // The old private shares go, so the ServerHello can only agree on the group the server asked
    // for.
    shares_.clear();
    shares_.push_back(std::move(*share));
  } else if (sh.cookie.empty()) {
    // With neither a cookie nor a group the second hello would equal the first.
    return Fail(kIllegalParameter, Error::New("tls: server sent an unnecessary HelloRetryRequest message"));
  }
  // Early data is not offered again, nor a PSK of another hash.
  std::erase_if(hello_.extensions, [&](const Extension& e) {
    return e.type == ext::kEarlyData ||
           (e.type == ext::kPreSharedKey && opts_.resume && opts_.resume->hash != suite->hash);
  });
  // The changed hello is sealed again, and SendHello again splits inner and outer bytes. After a
  // rejection hello_ is the outer hello, and the plain path below sends it.
  if (ech_state_ == Ech::kAcceptedByRetry) {
    if (auto s = ech_->Seal(hello_); !s) return Fail(kInternalError, s.error());
    SendHello();
    return Ok();
  }
  raw_ = hello_.Marshal();
  // The old binder no longer fits, as both the hello and the transcript before it have changed. If
  // the PSK was dropped above, OffersPsk is false and nothing is filled in.
  if (OffersPsk()) FillBinder(raw_);
  Send(Level::kInitial, raw_);
  return Ok();
}

// Checks the server's choices against the hello, agrees on the shared secret and moves to the
// handshake keys. The PSK stays empty unless the server took ours, and the key schedule then
// starts from no PSK.
Result<> ClientHandshake::OnServerHello13(const ServerHello& sh, const Bytes& m) {
  auto suite = LookupSuite(sh.cipher_suite);
  if (!Offered(sh.cipher_suite) || !suite || !suite->tls13 || (hrr_suite_ && hrr_suite_ != sh.cipher_suite))
    return Fail(kIllegalParameter, Error::New("tls: server chose an unconfigured cipher suite"));
  // TLS 1.3 still has the server echo the client's legacy session id, and compression must be the
  // null method.
  if (sh.session_id != hello_.session_id || sh.compression != 0)
    return Fail(kIllegalParameter, Error::New("tls: server echoed an invalid session ID"));
  if (!sh.key_share) return Fail(kMissingExtension, Error::New("tls: server did not send a key share"));
  KeyShare* share = nullptr;
  for (auto& s : shares_)
    if (s->Group() == sh.key_share->group) share = s.get();
  if (!share) return Fail(kIllegalParameter, Error::New("tls: server selected unsupported group"));
  auto shared = share->Agree(sh.key_share->key);
  if (!shared) return Fail(kIllegalParameter, shared.error());
  ByteView psk;
  if (const Extension* p = sh.Find(ext::kPreSharedKey)) {
    Reader r(p->body);
    uint16_t selected = r.U16();
    // Index 0 is the one identity accepted, as FillBinder writes a single binder.
    if (!r.Done() || !OffersPsk() || selected != 0)
      return Fail(kIllegalParameter, Error::New("tls: server selected an invalid PSK"));
    if (opts_.resume->hash != suite->hash)
      return Fail(kIllegalParameter, Error::New("tls: server selected an invalid PSK and cipher suite pair"));
    psk = opts_.resume->psk;
    resumed_ = true;
    info_.did_resume = true;
    // A resumed handshake carries no certificate, so the one from the earlier session is reported.
    info_.peer_certificates = opts_.resume->peer_certificates;
  }
  suite_ = *suite;
  info_.version = kVersion13;
  info_.cipher_suite = suite_.id;
  info_.group = share->Group();
  // After a retry the hash was already set, and the transcript restarted under it.
  if (!retried_) transcript_.SetHash(suite_.hash);
  transcript_.Add(m);
  ks_.Init(suite_.hash, psk);
  ks_.SetShared(*shared);
  // Both handshake secrets cover the messages up to and including the ServerHello, so m is added
  // first and nothing may come between.
  Bytes th = transcript_.Current();
  c_hs_ = ks_.DeriveSecret(ks_.handshake, "c hs traffic", th);
  s_hs_ = ks_.DeriveSecret(ks_.handshake, "s hs traffic", th);
  Keys(Action::Kind::kReadKeys, Level::kHandshake, TrafficKeys::FromSecret(suite_, s_hs_));
  // QUIC acknowledges the server's Handshake packets under these while the
  // server's flight is still arriving: without them a partly lost flight
  // is learnt of only by the server's probe timer. Over TCP they take
  // over the records only once we answer.
  if (opts_.quic) Keys(Action::Kind::kWriteKeys, Level::kHandshake, TrafficKeys::FromSecret(suite_, c_hs_));
  state_ = State::kWaitEncryptedExtensions;
  return Ok();
}

// Reads the server's encrypted answers to our extensions. ALPN, record size limit and early data
// are checked against what was offered, and types without a branch here are passed over.
Result<> ClientHandshake::OnEncryptedExtensions(ByteView body) {
  Reader r(body);
  auto exts = ParseExtensions(r);
  if (!exts || !r.Done()) return Fail(kDecodeError, Error::New("tls: malformed EncryptedExtensions"));
  for (const auto& e : *exts) {
    if (e.type == ext::kAlpn) {
      auto l = ParseAlpn(e.body);
      const Extension* a = hello_.Find(ext::kAlpn);
      auto offered = a ? ParseAlpn(a->body) : std::vector<std::string>{};
      // The answer must name exactly one protocol, and one that the hello listed.
      if (l.size() != 1 || std::find(offered.begin(), offered.end(), l[0]) == offered.end())
        return Fail(kUnsupportedExtension, Error::New("tls: server selected unadvertised ALPN protocol"));
      info_.alpn = l[0];
    } else if (e.type == ext::kEncryptedClientHello && ech_state_ == Ech::kRejected) {
      // Retry configurations are of use only after a rejection, and they are parsed here just to
      // prove them well formed. The caller gets the raw bytes.
      if (!ech::echparser::ParseECHConfigList(e.body))
        return Fail(kDecodeError, Error::New("tls: malformed ECH retry configurations"));
      info_.ech_retry_configs = e.body;
    } else if (e.type == ext::kRecordSizeLimit) {
      NIMBRA_TRY_VOID(OnRecordSizeLimit(e.body));
    } else if (e.type == ext::kEarlyData) {
      // Early data rides on the offered session only, in its own suite.
      if (!e.body.empty() || !info_.early_data_offered || !resumed_ || suite_.id != opts_.resume->cipher_suite)
        return Fail(kIllegalParameter, Error::New("tls: server accepted early data that was not offered"));
      info_.early_data_accepted = true;
    } else if (e.type == ext::kQuicTransportParameters && opts_.quic) {
      info_.quic_transport_parameters = e.body;
      quic_params_ = true;
    }
  }
  // QUIC cannot run without the peer's transport parameters, so their absence ends the handshake.
  if (opts_.quic && !quic_params_)
    return Fail(kMissingExtension, Error::New("tls: server sent no QUIC transport parameters"));
  // A resumed session skips the server's certificate and signature.
  state_ = resumed_ ? State::kWaitFinished : State::kWaitCertificate;
  return Ok();
}

Result<> ClientHandshake::OnRecordSizeLimit(ByteView body) {
  Reader r(body);
  uint16_t limit = r.U16();
  // A limit is valid only as an answer to our own extension, and 64 is the smallest value the
  // extension allows.
  if (!r.Done() || !hello_.Find(ext::kRecordSizeLimit) || limit < 64)
    return Fail(kIllegalParameter, Error::New("tls: invalid record_size_limit"));
  info_.record_size_limit = limit;
  return Ok();
}

// Used by both versions. An empty chain is refused here, so later steps can read
// peer_certificates[0] without a check. The chain is judged before the server has proved that it
// holds the key; that proof comes with the next message.
Result<> ClientHandshake::OnCertificate(ByteView body, bool tls13) {
  auto c = CertificateMsg::Parse(body, tls13);
  if (!c) return Fail(kDecodeError, c.error());
  if (c->chain.empty()) return Fail(kDecodeError, Error::New("tls: received empty certificates message"));
  info_.peer_certificates = std::move(c->chain);
  NIMBRA_TRY_VOID(CheckChain());
  state_ = tls13 ? State::kWaitCertificateVerify : State::kWait12KeyExchange;
  return Ok();
}

// Returns the certificate body for OnCertificate. The result carries bytes, so the alert is set by
// hand before each error return, where other steps use Fail.
Result<Bytes> ClientHandshake::Inflate(ByteView body) {
  Reader r(body);
  uint16_t algorithm = r.U16();
  uint32_t size = r.U24();
  auto data = r.PrefixedBytes(3);
  // The claimed size is bounded before the decompressor is called, so a few bytes on the wire
  // cannot ask for a huge buffer.
  if (!r.Done() || size == 0 || size > kMaxHandshakeMessage)
  {
    alert_ = kBadCertificate;
    return std::unexpected(Error::New("tls: malformed compressed certificate"));
  }
  const Extension* e = hello_.Find(ext::kCompressCertificate);
  std::vector<uint16_t> offered;
  if (e) offered = ParseU16List(e->body, 1);
  // The algorithm must be one that our hello listed, and a callback must be there to handle it.
  if (!opts_.decompress_certificate || std::find(offered.begin(), offered.end(), algorithm) == offered.end()) {
    alert_ = kIllegalParameter;
    return std::unexpected(Error::New("tls: certificate compressed with an algorithm not offered"));
  }
  auto out = opts_.decompress_certificate(algorithm, data, size);
  if (!out || out->size() != size) {
    alert_ = kBadCertificate;
    return std::unexpected(Error::New("tls: certificate decompression failed"));
  }
  return out;
}

// Without a callback any chain passes this step, so whoever sets the options decides whether
// chains are verified.
Result<> ClientHandshake::CheckChain() {
  if (opts_.verify_certificate) {
    if (auto v = opts_.verify_certificate(info_); !v) return Fail(kBadCertificate, v.error());
  }
  return Ok();
}

// Proves that the server holds the key of the certificate it sent, by a signature over the
// transcript so far.
Result<> ClientHandshake::OnCertificateVerify(ByteView body) {
  Reader r(body);
  uint16_t scheme = r.U16();
  auto signature = r.PrefixedBytes(2);
  if (!r.Done()) return Fail(kDecodeError, Error::New("tls: malformed CertificateVerify"));
  // TLS 1.3 forbids these in CertificateVerify even when the hello lists them, which it may do for
  // certificate signatures or TLS 1.2.
  bool legacy = scheme == sig::kRsaPkcs1Sha1 || scheme == sig::kEcdsaSha1 || scheme == sig::kRsaPkcs1Sha256 ||
                scheme == sig::kRsaPkcs1Sha384 || scheme == sig::kRsaPkcs1Sha512;
  if (legacy || !OfferedScheme(scheme))
    return Fail(kIllegalParameter, Error::New("tls: certificate used with invalid signature algorithm"));
  auto key = CertificateKey(info_.peer_certificates[0]);
  if (!key) return Fail(kBadCertificate, Error::New("tls: failed to parse certificate from server"));
  Bytes content = SignedContent13(kServerVerifyContext, transcript_.Current());
  if (auto v = VerifySignature(scheme, key.get(), content, signature); !v) return Fail(kDecryptError, v.error());
  // Runs once the signature is proved. Resumed sessions skip this message, and OnFinished13 makes
  // the call for them.
  if (opts_.verify_connection) {
    if (auto v = opts_.verify_connection(info_); !v) return Fail(kBadCertificate, v.error());
  }
  return Ok();
}

// Checks the server's Finished, then sends the client's whole last flight: a certificate and
// signature if asked for, and our Finished. The application secrets are derived first, because
// they cover the transcript just up to the server's Finished.
Result<> ClientHandshake::OnFinished13(const Bytes& m, ByteView body) {
  // Computed before m is added, since the server's value covers the messages before its own.
  Bytes expect = Hmac(suite_.hash, ks_.FinishedKey(s_hs_), transcript_.Current());
  if (!ConstantEqual(expect, body)) return Fail(kDecryptError, Error::New("tls: invalid server finished hash"));
  transcript_.Add(m);
  Bytes th = transcript_.Current();
  c_ap_ = ks_.DeriveSecret(ks_.master, "c ap traffic", th);
  s_ap_ = ks_.DeriveSecret(ks_.master, "s ap traffic", th);
  info_.exporter = {suite_.hash, ks_.DeriveSecret(ks_.master, "exp master", th)};
  // The server may send application data right after its Finished, so reading switches at once
  // while writing still waits for our flight.
  Keys(Action::Kind::kReadKeys, Level::kApplication, TrafficKeys::FromSecret(suite_, s_ap_));
  if (resumed_ && opts_.verify_connection) {
    if (auto v = opts_.verify_connection(info_); !v) return Fail(kBadCertificate, v.error());
  }
  // Middlebox compatibility: a CCS before the first protected record.
  if (!opts_.quic && !hello_.session_id.empty() && !sent_ccs_) {
    CipherChange();
    sent_ccs_ = true;
  }
  // Over QUIC these keys were already installed in OnServerHello13.
  if (!opts_.quic) Keys(Action::Kind::kWriteKeys, Level::kHandshake, TrafficKeys::FromSecret(suite_, c_hs_));
  // The server proved itself for the public name; the connection ends with
  // ech_required under the handshake keys.
  if (ech_state_ == Ech::kRejected) return Fail(kEchRequired, Error(ErrECHRejected));
  if (cert_requested_) {
    std::optional<CertifiedKey> ck;
    if (opts_.client_certificate) ck = opts_.client_certificate(cert_request_schemes_);
    CertificateMsg cm;
    cm.context = cert_request_context_;
    std::optional<uint16_t> scheme;
    if (ck && !ck->chain.empty() && ck->key) scheme = PickScheme(cert_request_schemes_, ck->key.get(), true);
    // A request has to be answered even when no certificate or scheme fits; the chain then stays
    // empty and no CertificateVerify follows.
    if (scheme) cm.chain = ck->chain;
    Send(Level::kHandshake, cm.Marshal(true));
    if (scheme) {
      // The signature covers our own Certificate message, so it is made after that has been sent.
      auto s = Sign(*scheme, ck->key.get(), SignedContent13(kClientVerifyContext, transcript_.Current()));
      if (!s) return Fail(kInternalError, s.error());
      Bytes cv;
      Writer w(cv);
      w.U16(*scheme);
      w.Prefixed(2, *s);
      Send(Level::kHandshake, HandshakeMessage(msg::kCertificateVerify, cv));
    }
  }
  Bytes fin = Hmac(suite_.hash, ks_.FinishedKey(c_hs_), transcript_.Current());
  Send(Level::kHandshake, HandshakeMessage(msg::kFinished, fin));
  // The resumption secret covers our Finished as well, so it is derived after the Send. It stays
  // empty when nobody wants sessions, and OnNewSessionTicket checks for that.
  if (opts_.on_session) res_master_ = ks_.DeriveSecret(ks_.master, "res master", transcript_.Current());
  // Our Finished must still go out under the handshake keys, so this switch comes after it.
  Keys(Action::Kind::kWriteKeys, Level::kApplication, TrafficKeys::FromSecret(suite_, c_ap_));
  state_ = State::kConnected;
  info_.complete = true;
  return Ok();
}

Result<> ClientHandshake::OnPostHandshake(const Bytes& m, ByteView body) {
  if (info_.version != kVersion13) {
    if (m[0] == msg::kHelloRequest) return Ok();  // renegotiation is refused by ignoring it
    return Fail(kUnexpectedMessage, Error::New("tls: unexpected post-handshake message"));
  }
  switch (m[0]) {
    case msg::kNewSessionTicket:
      return OnNewSessionTicket(body);
    case msg::kKeyUpdate:
      return OnKeyUpdate(body, ks_, suite_, s_ap_, c_ap_);
    default:
      return Fail(kUnexpectedMessage, Error::New("tls: unexpected post-handshake message"));
  }
}

// Turns a ticket into a session for a later connection. The message is parsed in full first, so a
// malformed one fails even if nobody is going to use it.
Result<> ClientHandshake::OnNewSessionTicket(ByteView body) {
  Reader r(body);
  uint32_t lifetime = r.U32();
  uint32_t age_add = r.U32();
  ByteView nonce = r.PrefixedBytes(1);
  ByteView ticket = r.PrefixedBytes(2);
  auto parsed = ParseExtensions(r);
  if (!parsed || !r.Done() || ticket.empty())
    return Fail(kDecodeError, Error::New("tls: malformed NewSessionTicket"));
  uint32_t max_early = 0;
  for (const auto& e : *parsed) {
    if (e.type != ext::kEarlyData) continue;
    Reader er(e.body);
    max_early = er.U32();
    if (!er.Done()) return Fail(kDecodeError, Error::New("tls: malformed early_data in NewSessionTicket"));
  }
  // Zero: the server asks that the ticket not be used; a week at most.
  if (!opts_.on_session || res_master_.empty() || lifetime == 0) return Ok();
  constexpr uint32_t kMaxLifetime = 7 * 24 * 3600;
  ClientSession s;
  s.cipher_suite = suite_.id;
  s.hash = suite_.hash;
  s.ticket.assign(ticket.begin(), ticket.end());
  // The nonce gives each ticket a PSK of its own, although all of them come from one resumption
  // secret.
  s.psk = ExpandLabel(suite_.hash, res_master_, "resumption", nonce, HashLen(suite_.hash));
  s.age_add = age_add;
  s.received = std::chrono::steady_clock::now();
  // Cut to a week: a lifetime of 1000000 seconds gives a session that expires after 604800.
  s.expires = s.received + std::chrono::seconds(std::min(lifetime, kMaxLifetime));
  s.peer_certificates = info_.peer_certificates;
  s.alpn = info_.alpn;
  s.max_early_data = max_early;
  opts_.on_session(std::move(s));
  return Ok();
}

// --- TLS 1.2 -------------------------------------------------------------------

Result<> ClientHandshake::OnServerKeyExchange(ByteView body) {
  Reader r(body);
  uint8_t curve_type = r.U8();
  uint16_t g = r.U16();
  auto point = r.PrefixedBytes(1);
  // Length of the signed part, taken before scheme and signature are read. For X25519 it is 1 + 2
  // + 1 + 32 = 36 bytes.
  size_t params_len = body.size() - r.Left();
  uint16_t scheme = r.U16();
  auto signature = r.PrefixedBytes(2);
  // Curve type 3 is a named curve, the one form accepted.
  if (!r.Done() || curve_type != 3) return Fail(kDecodeError, Error::New("tls: malformed ServerKeyExchange"));
  const Extension* ge = hello_.Find(ext::kSupportedGroups);
  auto groups = ge ? ParseU16List(ge->body) : std::vector<uint16_t>{};
  // The hybrid group belongs to TLS 1.3 and is refused here even though the hello may list it.
  if (std::find(groups.begin(), groups.end(), g) == groups.end() || g == group::kX25519MLKEM768 ||
      !GroupSupported(g))
    return Fail(kIllegalParameter, Error::New("tls: server selected unsupported curve"));
  if (!OfferedScheme(scheme))
    return Fail(kIllegalParameter, Error::New("tls: certificate used with invalid signature algorithm"));
  auto key = CertificateKey(info_.peer_certificates[0]);
  if (!key) return Fail(kBadCertificate, Error::New("tls: failed to parse certificate from server"));
  // Ed25519 counts as an EC key because TLS 1.2 uses it with the ECDSA suites.
  bool ec_key = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC || EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519;
  if (ec_key != suite_.ecdsa) return Fail(kIllegalParameter, Error::New("tls: server certificate does not fit the cipher suite"));
  // Both randoms are signed along with the parameters, which ties the signature to this handshake
  // and stops an old one from being replayed.
  Bytes signed_data(hello_.random.begin(), hello_.random.end());
  signed_data.insert(signed_data.end(), server_random12_.begin(), server_random12_.end());
  signed_data.insert(signed_data.end(), body.begin(), body.begin() + static_cast<ptrdiff_t>(params_len));
  if (auto v = VerifySignature(scheme, key.get(), signed_data, signature); !v) return Fail(kDecryptError, v.error());
  if (opts_.verify_connection) {
    if (auto v = opts_.verify_connection(info_); !v) return Fail(kBadCertificate, v.error());
  }
  kx_group_ = g;
  kx_server_public_.assign(point.begin(), point.end());
  info_.group = g;
  state_ = State::kWait12HelloDone;
  return Ok();
}

// Sends the client's flight in the fixed TLS 1.2 order: certificate if requested, key exchange,
// signature, ChangeCipherSpec, Finished. The master secret is derived in the middle, at the point
// where the transcript is right for it.
Result<> ClientHandshake::OnHelloDone12() {
  std::optional<CertifiedKey> ck;
  std::optional<uint16_t> scheme;
  if (cert_requested_) {
    if (opts_.client_certificate) ck = opts_.client_certificate(cert_request_schemes_);
    if (ck && !ck->chain.empty() && ck->key) scheme = PickScheme(cert_request_schemes_, ck->key.get(), false);
    CertificateMsg cm;
    if (scheme) cm.chain = ck->chain;
    Send(Level::kInitial, cm.Marshal(false));
  }
  KeySharePtr chosen = opts_.tls12_key_share ? opts_.tls12_key_share(kx_group_) : nullptr;
  // The caller may supply a key share for the group; otherwise a new one is generated.
  auto share = chosen ? Result<KeySharePtr>(std::move(chosen)) : GenerateKeyShare(kx_group_);
  if (!share) return Fail(kInternalError, share.error());
  auto pms = (*share)->Agree(kx_server_public_);
  if (!pms) return Fail(kIllegalParameter, pms.error());
  Bytes cke;
  Writer w(cke);
  w.Prefixed(1, (*share)->Public());
  Send(Level::kInitial, HandshakeMessage(msg::kClientKeyExchange, cke));
  if (ems_) {
    // The extended form covers the transcript through ClientKeyExchange, so it is computed after
    // that message and before CertificateVerify is added.
    master12_ = Prf12(suite_.hash, *pms, "extended master secret", transcript_.Current(), 48);
  } else {
    Bytes seed(hello_.random.begin(), hello_.random.end());
    seed.insert(seed.end(), server_random12_.begin(), server_random12_.end());
    master12_ = Prf12(suite_.hash, *pms, "master secret", seed, 48);
  }
  if (scheme) {
    // TLS 1.2 signs the whole transcript with the scheme's own digest.
    auto s = Sign(*scheme, ck->key.get(), transcript_.Messages());
    if (!s) return Fail(kInternalError, s.error());
    Bytes cv;
    Writer cw(cv);
    cw.U16(*scheme);
    cw.Prefixed(2, *s);
    Send(Level::kInitial, HandshakeMessage(msg::kCertificateVerify, cv));
  }
  auto [cw_keys, sw_keys] = Keys12();
  CipherChange();
  // The key change sits between ChangeCipherSpec and Finished in the action list, so Finished is
  // the first message under the new keys.
  Keys(Action::Kind::kWriteKeys, Level::kApplication, std::move(cw_keys));
  Bytes fin = Prf12(suite_.hash, master12_, "client finished", transcript_.Current(), 12);
  Send(Level::kApplication, HandshakeMessage(msg::kFinished, fin));
  Keys(Action::Kind::kReadKeys, Level::kApplication, std::move(sw_keys));
  state_ = State::kWait12Finished;
  return Ok();
}

// Derives the client's and the server's keys from the master secret. suite_, master12_ and
// server_random12_ must be set before the call.
std::pair<TrafficKeys, TrafficKeys> ClientHandshake::Keys12() const {
  // The server's random comes first here, the reverse of the master secret's seed in
  // OnHelloDone12.
  Bytes seed(server_random12_.begin(), server_random12_.end());
  seed.insert(seed.end(), hello_.random.begin(), hello_.random.end());
  size_t kl = suite_.KeyLen();
  size_t il = suite_.cipher == Cipher::kChaCha20Poly1305 ? 12 : 4;
  // The block is cut into client key, server key, client IV and server IV. With 16-byte keys and
  // 4-byte IVs it has 40 bytes, cut at 16, 32 and 36; ChaCha20 takes 32 and 12, which makes 88.
  // There are no MAC keys, as these ciphers authenticate by themselves.
  Bytes block = Prf12(suite_.hash, master12_, "key expansion", seed, 2 * kl + 2 * il);
  TrafficKeys cw_keys, sw_keys;
  cw_keys.suite = sw_keys.suite = suite_;
  cw_keys.tls13 = sw_keys.tls13 = false;
  cw_keys.key.assign(block.begin(), block.begin() + static_cast<ptrdiff_t>(kl));
  sw_keys.key.assign(block.begin() + static_cast<ptrdiff_t>(kl), block.begin() + static_cast<ptrdiff_t>(2 * kl));
  cw_keys.iv.assign(block.begin() + static_cast<ptrdiff_t>(2 * kl), block.begin() + static_cast<ptrdiff_t>(2 * kl + il));
  sw_keys.iv.assign(block.begin() + static_cast<ptrdiff_t>(2 * kl + il), block.end());
  return {std::move(cw_keys), std::move(sw_keys)};
}

Result<> ClientHandshake::OnTicket12(const Bytes& m, ByteView body) {
  // lifetime_hint (4), ticket (2-byte length); an empty one renews nothing.
  Reader r(body);
  (void)r.U32();
  ByteView ticket = r.PrefixedBytes(2);
  if (!r.Done()) return Fail(kDecodeError, Error::New("tls: malformed NewSessionTicket"));
  // Only one ticket is awaited, so a second one is an unexpected message.
  ticket12_ = false;
  new_ticket12_.assign(ticket.begin(), ticket.end());
  // The server's Finished covers the ticket, so it has to be in the transcript before that is
  // checked.
  transcript_.Add(m);
  return Ok();
}

// Ends a full TLS 1.2 handshake. Our own Finished is already in the transcript, and the server's
// value covers it.
Result<> ClientHandshake::OnFinished12(const Bytes& m, ByteView body) {
  Bytes expect = Prf12(suite_.hash, master12_, "server finished", transcript_.Current(), 12);
  if (!ConstantEqual(expect, body)) return Fail(kDecryptError, Error::New("tls: server's Finished message was incorrect"));
  // The rejection is reported only now, once the server has proved itself under the public name.
  if (ech_state_ == Ech::kRejected) return Fail(kEchRequired, Error(ErrECHRejected));
  transcript_.Add(m);
  state_ = State::kConnected;
  info_.complete = true;
  // The session goes out after the Finished check, and only if the server issued a ticket that was
  // not empty.
  if (opts_.on_session12 && !new_ticket12_.empty())
    opts_.on_session12({suite_.id, ems_, master12_, std::move(new_ticket12_), info_.peer_certificates});
  return Ok();
}

Result<> ClientHandshake::OnResumedFinished12(const Bytes& m, ByteView body) {
  // The server finishes first; ours follows its ChangeCipherSpec.
  Bytes expect = Prf12(suite_.hash, master12_, "server finished", transcript_.Current(), 12);
  if (!ConstantEqual(expect, body)) return Fail(kDecryptError, Error::New("tls: server's Finished message was incorrect"));
  if (ech_state_ == Ech::kRejected) return Fail(kEchRequired, Error(ErrECHRejected));
  transcript_.Add(m);
  // Derived again for the write half; OnServerHello installed just the read half. The inputs have
  // not changed, so both halves come from the same block.
  auto keys = Keys12();
  CipherChange();
  Keys(Action::Kind::kWriteKeys, Level::kApplication, std::move(keys.first));
  // Computed after the server's Finished was added, because ours comes second in this shorter
  // handshake and must cover it.
  Bytes fin = Prf12(suite_.hash, master12_, "client finished", transcript_.Current(), 12);
  Send(Level::kApplication, HandshakeMessage(msg::kFinished, fin));
  state_ = State::kConnected;
  info_.complete = true;
  if (opts_.on_session12 && !new_ticket12_.empty())
    opts_.on_session12({suite_.id, ems_, master12_, std::move(new_ticket12_), info_.peer_certificates});
  return Ok();
}

}  // namespace nimbra::tlsengine
