// The client and server handshakes and the server's table probe.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "transport/sudoku/obfs/conn.h"
#include "transport/sudoku/sudoku.h"

namespace nimbra::sudoku {

namespace {

using Clock = std::chrono::system_clock;

// Wall-clock time, because the other side compares this value with its own clock.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

// Owns the OpenSSL key and can only be moved. A default one has no key, which X25519Shared
// refuses.
struct KeyPair {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  std::array<uint8_t, 32> pub{};
};

Result<KeyPair> NewX25519() {
  KeyPair kp;
  kp.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  size_t n = 32;
  if (!kp.key || EVP_PKEY_get_raw_public_key(kp.key.get(), kp.pub.data(), &n) != 1 || n != 32)
    return Fail(Error::New("x25519 key generation failed"));
  return kp;
}

Result<Bytes> X25519Shared(const KeyPair& own, std::span<const uint8_t> peer) {
  if (!own.key) return Fail(Error::New("nil priv"));
  if (peer.size() != 32) return Fail(Error::New("parse peer pub: invalid public key length"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> p(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32), &EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(own.key.get(), nullptr),
                                                                   &EVP_PKEY_CTX_free);
  Bytes out(32);
  size_t n = 32;
  if (!p || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), p.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32)
    return Fail(Error::New("ecdh: bad X25519 remote ECDH key"));
  // A peer key of small order gives an all-zero secret whatever the private key is. Such a result
  // is refused, because the session keys would then hold nothing unknown to others.
  uint8_t acc = 0;
  for (auto b : out) acc |= b;
  if (acc == 0) return Fail(Error::New("ecdh: bad X25519 remote ECDH key"));
  return out;
}

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(k[x >> 4]);
    s.push_back(k[x & 15]);
  }
  return s;
}

// A fixed byte sequence as a read-only stream (the probe decodes from it).
class ReadOnlyConn final : public net::Conn {
 public:
  // Keeps a view, not a copy, so the bytes must stay in place and unchanged until the probe that
  // reads them has finished.
  ReadOnlyConn(Executor ex, std::span<const uint8_t> b) : ex_(std::move(ex)), b_(b) {}
  Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(net::MutableBytes p) override {
    // Running out of bytes is reported as end of stream, which SelectTableByProbe takes to mean
    // that this candidate needs more data.
    if (off_ >= b_.size()) co_return Fail(ErrEOF);
    const size_t n = std::min(p.size(), b_.size() - off_);
    std::memcpy(p.data(), b_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(net::ConstBytes) override { co_return Fail(Error::New("io: read/write on closed pipe")); }
  Result<> Close() override { return Ok(); }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  Executor ex_;
  std::span<const uint8_t> b_;
  size_t off_ = 0;
};

// Downlink data is coded with the opposite of the uplink table. EnablePureDownlink selects the
// same Conn coding as the uplink, otherwise PackedConn is used; ClientObfs has to make the same
// choice for its reader.
net::ConnPtr ServerDownlinkWriter(const net::ConnPtr& raw, const obfs::Table& t, const ProtocolConfig& cfg) {
  const auto& d = t.Opposite();
  if (cfg.EnablePureDownlink) return std::make_shared<obfs::Conn>(raw, d, cfg.PaddingMin, cfg.PaddingMax, false);
  return std::make_shared<obfs::PackedConn>(raw, d, cfg.PaddingMin, cfg.PaddingMax);
}

// The client's coding: hints up, the opposite table (or the packed form)
// down.
net::ConnPtr ClientObfs(const net::ConnPtr& raw, const obfs::Table& table, const ProtocolConfig& cfg) {
  auto up = std::make_shared<obfs::Conn>(raw, table, cfg.PaddingMin, cfg.PaddingMax, false);
  const auto& down = table.Opposite();
  if (!cfg.EnablePureDownlink)
    return std::make_shared<obfs::DirectionalConn>(
        raw, std::make_shared<obfs::PackedConn>(raw, down, cfg.PaddingMin, cfg.PaddingMax), up);
  // A table that is its own opposite needs no separate reader, so one Conn then serves both
  // directions.
  if (&down != &table)
    return std::make_shared<obfs::DirectionalConn>(
        raw, std::make_shared<obfs::Conn>(raw, down, cfg.PaddingMin, cfg.PaddingMax, false), up);
  return up;
}

// The mirror image of ClientObfs: reads go through the uplink table and writes through the
// downlink coding.
net::ConnPtr ServerObfs(const net::ConnPtr& raw, const obfs::Table& table, const ProtocolConfig& cfg) {
  auto up = std::make_shared<obfs::Conn>(raw, table, cfg.PaddingMin, cfg.PaddingMax, false);
  return std::make_shared<obfs::DirectionalConn>(raw, up, ServerDownlinkWriter(raw, table, cfg));
}

// The early handshake runs the hellos through the real layers over memory:
// what is written is collected, what is read is a fixed payload.
class MemoryConn final : public net::Conn {
 public:
  MemoryConn(Executor ex, Bytes in) : ex_(std::move(ex)), in_(std::move(in)) {}
  Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(net::MutableBytes p) override {
    if (off_ >= in_.size()) co_return Fail(ErrEOF);
    const size_t n = std::min(p.size(), in_.size() - off_);
    std::memcpy(p.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    const auto* d = reinterpret_cast<const uint8_t*>(b.data());
    out_.insert(out_.end(), d, d + b.size());
    co_return b.size();
  }
  Result<> Close() override { return Ok(); }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }
  Bytes& Written() { return out_; }

 private:
  Executor ex_;
  Bytes in_, out_;
  size_t off_ = 0;
};

// Runs the server's real read path over the bytes received so far, and succeeds only if they
// decode to a client hello with a fresh timestamp. The nonce isn't shown to ReplayGuard here,
// because ServerHandshake decodes the same hello again and asks it then.
Task<Result<>> ProbeHandshakeBytes(Executor ex, std::span<const uint8_t> data, const ProtocolConfig& cfg,
                                   const obfs::Table& t) {
  auto ro = std::make_shared<ReadOnlyConn>(ex, data);
  auto dec = std::make_shared<obfs::Conn>(ro, t, cfg.PaddingMin, cfg.PaddingMax, false);
  auto keys = DerivePSKDirectionalBases(ServerAEADSeed(cfg.Key));
  // The server sends with s2c and receives with c2s; the client passes the same two keys the other
  // way round.
  auto rc = crypto::RecordConn::New(dec, cfg.AEADMethod, keys.s2c, keys.c2s);
  if (!rc) co_return Fail(rc.error());
  auto m = co_await ReadKIPMessage(**rc);
  if (!m) co_return Fail(m.error());
  if (m->Type != kKIPTypeClientHello)
    co_return Fail(Error::New(fmt::format("unexpected handshake message: {}", m->Type)));
  auto h = ClientHello::Decode(m->Payload);
  if (!h) co_return Fail(h.error());
  // Allows 60 seconds of difference in either direction: 60 passes, 61 fails.
  if (std::abs(NowSeconds() - h->Timestamp) > 60) co_return Fail(Error::New("time skew/replay"));
  co_return Ok();
}

Task<Result<>> ReadMore(net::Conn& raw, Bytes& head) {
  uint8_t buf[4096];
  auto r = co_await raw.Read(net::MutableBytes(reinterpret_cast<std::byte*>(buf), sizeof buf));
  if (!r) co_return Fail(r.error());
  head.insert(head.end(), buf, buf + *r);
  co_return Ok();
}

// A null table means failure, with the reason in err. In both cases data holds the bytes passed in
// plus those read since, so the caller can decode them again or hand them on.
struct Probed {
  TablePtr table;
  Bytes data;
  Error err;
};

// Finds the table the client encodes with by decoding its first bytes with
// each candidate; bounded to 255 candidates and 64 KiB of data.
Task<Probed> SelectTableByProbe(net::Conn& raw, const ProtocolConfig& cfg, std::vector<TablePtr> tables, Bytes data) {
  Probed out;
  out.data = std::move(data);
  if (tables.size() >= 256) {
    out.err = Error::New(fmt::format("too many table candidates: {}", tables.size()));
    co_return out;
  }
  std::erase(tables, nullptr);
  if (tables.empty()) {
    out.err = Error::New("no table candidates");
    co_return out;
  }
  // With one candidate left there is nothing to tell apart, so it is taken without being tested,
  // whether it was the only one configured or the others dropped out. A wrong one then shows up
  // when the caller reads the hello.
  while (tables.size() > 1) {
    std::vector<TablePtr> stay;
    for (const auto& t : tables) {
      auto r = co_await ProbeHandshakeBytes(raw.GetExecutor(), out.data, cfg, *t);
      if (r) {
        out.table = t;
        co_return out;
      }
      // End of stream means the bytes fit so far but stop too early; any other error rules the
      // table out. If one of three tables fails to decrypt and two run dry, those two are tried
      // again on the old data plus the next read.
      if (r.error().Is(ErrEOF) || r.error().Is(ErrUnexpectedEOF)) stay.push_back(t);
    }
    if (stay.empty()) {
      out.err = Error::New("handshake table selection failed");
      co_return out;
    }
    if (out.data.size() >= 65536) {
      out.err = Error::New("handshake probe exceeded 65536 bytes");
      co_return out;
    }
    uint8_t buf[4096];
    auto r = co_await raw.Read(net::MutableBytes(reinterpret_cast<std::byte*>(buf), sizeof buf));
    if (!r) {
      out.err = r.error().Wrap("handshake probe read failed");
      co_return out;
    }
    out.data.insert(out.data.end(), buf, buf + *r);
    tables = std::move(stay);
  }
  out.table = tables.front();
  co_return out;
}

}  // namespace

Task<Result<net::ConnPtr>> ClientHandshake(net::ConnPtr raw, const ProtocolConfig& cfg) {
  if (auto v = cfg.Validate(); !v) co_return Fail(v.error().Wrap("invalid config"));
  if (!cfg.DisableHTTPMask) {
    if (!IsLegacyHTTPMaskMode(cfg.HTTPMaskMode))
      co_return Fail(Error::New(fmt::format("http-mask-mode {} is not available in this build", cfg.HTTPMaskMode)));
    // The disguise header goes out on the raw connection, ahead of the table coding, which is why
    // the server strips it before probing.
    const auto header = RandomRequestHeader(cfg.ServerAddress, cfg.HTTPMaskPathRoot);
    auto w = co_await raw->Write(net::AsBytes(header));
    if (!w) co_return Fail(w.error().Wrap("write http mask failed"));
  }
  auto tables = cfg.TableCandidates();
  if (tables.empty()) co_return Fail(Error::New("no table configured"));
  TablePtr table = tables.front();
  bool send_hint = false;
  if (tables.size() > 1) {
    uint8_t b = 0;
    if (RAND_bytes(&b, 1) != 1) co_return Fail(Error::New("random table pick failed: random source failed"));
    // One random byte picks the table: 200 with three tables gives index 2.
    table = tables[b % tables.size()];
    // The hint tells the server which table was picked, and is sent only when there was a choice.
    send_hint = true;
  }
  const std::string seed = ClientAEADSeed(cfg.Key);
  auto obfs_conn = ClientObfs(raw, *table, cfg);
  auto keys = DerivePSKDirectionalBases(seed);
  // The hellos travel under keys derived from the configured key alone. The session keys replace
  // them once both public keys are known.
  auto rcr = crypto::RecordConn::New(obfs_conn, cfg.AEADMethod, keys.c2s, keys.s2c);
  if (!rcr) co_return Fail(rcr.error().Wrap("setup crypto failed"));
  auto rc = *rcr;
  // Once the record connection exists, a failure closes it before returning the error.
  auto fail = [&](Error e) -> Result<net::ConnPtr> {
    (void)rc->Close();
    return Fail(std::move(e));
  };
  auto kp = NewX25519();
  if (!kp) co_return fail(kp.error().Wrap("ecdh generate failed"));
  ClientHello h;
  h.Timestamp = NowSeconds();
  h.UserHash = UserHashFromKey(cfg.Key);
  // The nonce ties the answer to this hello, since the server must echo it, and it also goes into
  // the session key derivation.
  if (RAND_bytes(h.Nonce.data(), 16) != 1) co_return fail(Error::New("nonce generate failed: random source failed"));
  h.ClientPub = kp->pub;
  h.Features = kFeatures;
  h.TableHint = table->hint;
  h.HasTableHint = send_hint;
  auto payload = h.Encode();
  auto w = co_await WriteKIPMessage(*rc, kKIPTypeClientHello, payload);
  if (!w) co_return fail(w.error().Wrap("write client hello failed"));
  auto m = co_await ReadKIPMessage(*rc);
  if (!m) co_return fail(m.error().Wrap("read server hello failed"));
  if (m->Type != kKIPTypeServerHello)
    co_return fail(Error::New(fmt::format("unexpected handshake message: {}", m->Type)));
  auto sh = ServerHello::Decode(m->Payload);
  if (!sh) co_return fail(sh.error().Wrap("decode server hello failed"));
  // Checked before any key is derived, so a reply to some other hello is not accepted.
  if (sh->Nonce != h.Nonce) co_return fail(Error::New("handshake nonce mismatch"));
  auto shared = X25519Shared(*kp, sh->ServerPub);
  if (!shared) co_return fail(shared.error().Wrap("ecdh failed"));
  auto sk = DeriveSessionDirectionalBases(seed, *shared, h.Nonce);
  // Comes after the server hello has been read, because that message is still sealed under the
  // first keys. The server switches at the matching point, right after writing it, so in each
  // direction the hello is the last record under the old keys.
  if (auto r = rc->Rekey(sk.c2s, sk.s2c); !r) co_return fail(r.error().Wrap("rekey failed"));
  co_return net::ConnPtr(rc);
}

// Strips a disguise header, finds the client's table by probing, then reads the hello once more
// through the real layers and answers it. Failures that stem from the peer's bytes carry those
// bytes in the error, so that a fallback can still use them. The order matters: the reply is
// written under the first keys, and only then are the session keys set.
Task<std::expected<ServerConn, ServerHandshakeError>> ServerHandshake(net::ConnPtr raw, const ProtocolConfig& cfg) {
  using Out = std::expected<ServerConn, ServerHandshakeError>;
  // A tunnel stream that went through the early handshake already runs
  // under the session keys.
  if (auto user = tunnel::EarlyHandshakeUserHash(raw)) co_return ServerConn{raw, *user};
  if (auto v = cfg.Validate(); !v) co_return Out(std::unexpect, ServerHandshakeError{v.error().Wrap("invalid config"), false, {}});
  // Zero or a negative setting means 5 seconds. The deadline is one fixed point in time for the
  // whole handshake, so bytes that trickle in don't extend it.
  const int secs = cfg.HandshakeTimeoutSeconds > 0 ? cfg.HandshakeTimeoutSeconds : 5;
  (void)raw->SetReadDeadline(net::Clock::now() + std::chrono::seconds(secs));
  // Lifts the read deadline on every way out, co_return included, so that it can't cut off later
  // reads of an established connection.
  struct ClearDeadline {
    net::Conn* c;
    ~ClearDeadline() { (void)c->SetReadDeadline(net::kNoDeadline); }
  } clear{raw.get()};

  // A legacy disguise header is read and dropped; bytes read past it go to
  // the probe first.
  Bytes head, mask;
  if (!cfg.DisableHTTPMask && IsLegacyHTTPMaskMode(cfg.HTTPMaskMode)) {
    // Four bytes are needed to recognise an HTTP request. If a read fails before that, the loop
    // just stops, and the bytes at hand go to the probe.
    while (head.size() < 4) {
      auto got = co_await ReadMore(*raw, head);
      if (!got) break;
    }
    if (head.size() >= 4 && LooksLikeHTTPRequestStart(std::span<const uint8_t>(head).first(4))) {
      for (;;) {
        bool complete = false;
        auto n = ConsumeHeader(head, &complete);
        Error bad;
        if (!n) {
          bad = n.error();
        } else if (complete) {
          // Header bytes are kept for the fallback, and the rest stays for the probe: 300 bytes
          // read with a 180-byte header leave 180 in mask and 120 in head.
          mask.assign(head.begin(), head.begin() + std::ptrdiff_t(*n));
          head.erase(head.begin(), head.begin() + std::ptrdiff_t(*n));
          break;
        } else if (head.size() >= kMaxHeader) {
          bad = Error::New("http: request header too large");
        } else {
          auto got = co_await ReadMore(*raw, head);
          if (!got) bad = got.error();
        }
        // mask is still empty on this path, because it is filled only when the header is complete,
        // so head holds everything read.
        if (!bad.Empty())
          co_return Out(std::unexpect, ServerHandshakeError{bad.Wrap("invalid http header"), true, std::move(head)});
      }
    }
  }

  const auto candidates = cfg.TableCandidates();
  auto probed = co_await SelectTableByProbe(*raw, cfg, candidates, std::move(head));
  if (!probed.table) {
    // Header first, then the probed bytes, which is the order in which they arrived.
    mask.insert(mask.end(), probed.data.begin(), probed.data.end());
    co_return Out(std::unexpect, ServerHandshakeError{probed.err, true, std::move(mask)});
  }

  // The probe has already taken these bytes off raw, so they are put in front of it for the real
  // decoding.
  auto pre = std::make_shared<tunnel::ReplayConn>(raw, probed.data);
  // The last argument is true only here: this reader has to supply the record that suspicious
  // collects, until StopRecording is called.
  auto up = std::make_shared<obfs::Conn>(pre, *probed.table, cfg.PaddingMin, cfg.PaddingMax, true);
  auto dir = std::make_shared<obfs::DirectionalConn>(raw, up, ServerDownlinkWriter(pre, *probed.table, cfg));
  const std::string seed = ServerAEADSeed(cfg.Key);
  auto keys = DerivePSKDirectionalBases(seed);
  auto rcr = crypto::RecordConn::New(dir, cfg.AEADMethod, keys.s2c, keys.c2s);
  if (!rcr) co_return Out(std::unexpect, ServerHandshakeError{rcr.error().Wrap("setup crypto failed"), false, {}});
  auto rc = *rcr;
  // Everything read so far, decoded or not, for the fallback.
  auto suspicious = [&](Error e) {
    Bytes rec = mask;
    auto seen = up->GetBufferedAndRecorded();
    rec.insert(rec.end(), seen.begin(), seen.end());
    auto rest = pre->Remaining();
    rec.insert(rec.end(), rest.begin(), rest.end());
    return Out(std::unexpect, ServerHandshakeError{std::move(e), true, std::move(rec)});
  };
  auto m = co_await ReadKIPMessage(*rc);
  if (!m) co_return suspicious(m.error().Wrap("handshake read failed"));
  if (m->Type != kKIPTypeClientHello)
    co_return suspicious(Error::New(fmt::format("unexpected handshake message: {}", m->Type)));
  auto h = ClientHello::Decode(m->Payload);
  if (!h) co_return suspicious(h.error().Wrap("decode client hello failed"));
  if (std::abs(NowSeconds() - h->Timestamp) > 60) co_return suspicious(Error::New("time skew/replay"));
  const std::string user = Hex(h->UserHash);
  // Asked only after the hello has decrypted and its timestamp has passed, so stale or undecodable
  // data doesn't reach the guard.
  if (!ReplayGuard::Process().Allow(user, Clock::now(), h->Nonce)) co_return suspicious(Error::New("replay"));
  auto chosen = ResolveClientHelloTable(probed.table, candidates, *h);
  if (!chosen) co_return suspicious(chosen.error().Wrap("resolve table hint failed"));
  // The hint may name another table than the probed one. Only the writer is exchanged, as the
  // client's bytes still decode with the probed table, and this must happen before the server
  // hello is written.
  if (*chosen != probed.table) dir->ReplaceWriter(ServerDownlinkWriter(pre, **chosen, cfg));
  auto kp = NewX25519();
  if (!kp) co_return suspicious(kp.error().Wrap("ecdh generate failed"));
  auto shared = X25519Shared(*kp, h->ClientPub);
  if (!shared) co_return suspicious(shared.error().Wrap("ecdh failed"));
  auto sk = DeriveSessionDirectionalBases(seed, *shared, h->Nonce);
  ServerHello sh;
  sh.Nonce = h->Nonce;
  sh.ServerPub = kp->pub;
  // The reply lists only features that both sides have set.
  sh.SelectedFeats = h->Features & kFeatures;
  auto payload = sh.Encode();
  auto w = co_await WriteKIPMessage(*rc, kKIPTypeServerHello, payload);
  if (!w) co_return suspicious(w.error().Wrap("write server hello failed"));
  // The hello above had to go out under the first keys, since the client can't derive the session
  // keys before reading it.
  if (auto r = rc->Rekey(sk.s2c, sk.c2s); !r) co_return suspicious(r.error().Wrap("rekey failed"));
  // Recording ends only after the last step that can fail, because suspicious needs the recorded
  // bytes.
  up->StopRecording();
  co_return ServerConn{rc, user};
}

// Reads messages until one says what the session is for, skipping keep-alives. Only an open-TCP
// message carries a target; for it Type keeps its default value.
Task<Result<ServerSession>> ReadServerSession(net::Conn& c) {
  for (;;) {
    auto m = co_await ReadKIPMessage(c);
    if (!m) co_return Fail(m.error());
    if (m->Type == kKIPTypeKeepAlive) continue;
    ServerSession s;
    switch (m->Type) {
      case kKIPTypeOpenTCP: {
        auto t = DecodeAddress(m->Payload);
        if (!t) co_return Fail(t.error().Wrap("decode target address failed"));
        s.Target = std::move(*t);
        co_return s;
      }
      case kKIPTypeStartMux:
        s.Type = SessionType::kMultiplex;
        co_return s;
      case kKIPTypeStartUoT:
        s.Type = SessionType::kUoT;
        co_return s;
      default:
        co_return Fail(Error::New(fmt::format("unknown kip message: {}", m->Type)));
    }
  }
}

namespace {

// Shared by the three callbacks of the early handshake, which keep it alive through their shared
// pointers. cfg is a copy, because the callbacks may run after the caller's configuration is gone.
// session has a meaning only once ready is true.
struct EarlyClient {
  ProtocolConfig cfg;
  TablePtr table;
  KeyPair kp;
  std::array<uint8_t, 16> nonce{};
  DirectionalKeys session;
  bool ready = false;
};

struct EarlyServer {
  ProtocolConfig cfg;
  TablePtr table;
  DirectionalKeys session;
};

// Does the same exchange as ServerHandshake, but on a complete request held in memory and with one
// given table. The result has the encoded reply, the user hash and a function that later puts the
// session layers on the real stream.
Task<Result<tunnel::PreparedServerEarly>> ProcessEarlyForTable(const ProtocolConfig& cfg, const TablePtr& cand,
                                                                const std::vector<TablePtr>& tables,
                                                                const Bytes& payload) {
  auto ex = co_await asio::this_coro::executor;
  const std::string seed = ServerAEADSeed(cfg.Key);
  const auto psk = DerivePSKDirectionalBases(seed);
  auto in = std::make_shared<MemoryConn>(ex, payload);
  auto dec = std::make_shared<obfs::Conn>(in, *cand, cfg.PaddingMin, cfg.PaddingMax, false);
  NIMBRA_CO_TRY(auto rc, crypto::RecordConn::New(dec, cfg.AEADMethod, psk.s2c, psk.c2s));
  NIMBRA_CO_TRY(auto m, co_await ReadKIPMessage(*rc));
  if (m.Type != kKIPTypeClientHello) co_return Fail(Error::New(fmt::format("unexpected handshake message: {}", m.Type)));
  NIMBRA_CO_TRY(auto h, ClientHello::Decode(m.Payload));
  if (std::abs(NowSeconds() - h.Timestamp) > 60) co_return Fail(Error::New("time skew/replay"));
  const std::string user = Hex(h.UserHash);
  // A candidate that can't decode the payload has returned before this point, so trying the wrong
  // tables doesn't use up the nonce.
  if (!ReplayGuard::Process().Allow(user, Clock::now(), h.Nonce)) co_return Fail(Error::New("replay detected"));
  auto chosen = ResolveClientHelloTable(cand, tables, h);
  if (!chosen) co_return Fail(chosen.error().Wrap("resolve table hint failed"));
  auto kp = NewX25519();
  if (!kp) co_return Fail(kp.error().Wrap("ecdh generate failed"));
  auto shared = X25519Shared(*kp, h.ClientPub);
  if (!shared) co_return Fail(shared.error().Wrap("ecdh failed"));
  auto st = std::make_shared<EarlyServer>();
  st->cfg = cfg;
  st->table = *chosen;
  st->session = DeriveSessionDirectionalBases(seed, *shared, h.Nonce);
  ServerHello sh;
  sh.Nonce = h.Nonce;
  sh.ServerPub = kp->pub;
  sh.SelectedFeats = h.Features & kFeatures;
  auto out = std::make_shared<MemoryConn>(ex, Bytes{});
  // The reply is coded with the table the hint settled on, which may differ from the candidate
  // that decoded the request.
  auto enc = ServerObfs(out, **chosen, cfg);
  auto wr = crypto::RecordConn::New(enc, cfg.AEADMethod, psk.s2c, psk.c2s);
  if (!wr) co_return Fail(wr.error().Wrap("server early crypto setup failed"));
  const auto hello = sh.Encode();
  if (auto w = co_await WriteKIPMessage(**wr, kKIPTypeServerHello, hello); !w)
    co_return Fail(w.error().Wrap("write early server hello failed"));
  tunnel::PreparedServerEarly p;
  p.response = out->Written();
  p.user_hash = user;
  // The real stream carries no hellos, so its record layer starts directly with the session keys
  // and needs no Rekey. st keeps the table and the configuration alive for as long as this
  // function exists.
  p.wrap = [st](net::ConnPtr c) -> Result<net::ConnPtr> {
    auto layered = ServerObfs(c, *st->table, st->cfg);
    auto rc = crypto::RecordConn::New(layered, st->cfg.AEADMethod, st->session.s2c, st->session.c2s);
    if (!rc) return Fail(rc.error().Wrap("setup server session crypto failed"));
    return net::ConnPtr(*rc);
  };
  co_return p;
}

}  // namespace

// Prepares the client hello as bytes, so that the transport can carry it in a request of its own.
// The caller sends request, passes the answer to handle_response and only then uses wrap.
Task<Result<tunnel::ClientEarlyPtr>> NewClientEarlyHandshake(const ProtocolConfig& cfg) {
  auto tables = cfg.TableCandidates();
  if (tables.empty()) co_return Fail(Error::New("no table configured"));
  auto st = std::make_shared<EarlyClient>();
  st->cfg = cfg;
  st->table = tables.front();
  bool hint = false;
  if (tables.size() > 1) {
    uint8_t b = 0;
    if (RAND_bytes(&b, 1) != 1) co_return Fail(Error::New("random table pick failed: random source failed"));
    st->table = tables[b % tables.size()];
    hint = true;
  }
  auto kp = NewX25519();
  if (!kp) co_return Fail(kp.error().Wrap("ecdh generate failed"));
  st->kp = std::move(*kp);
  if (RAND_bytes(st->nonce.data(), 16) != 1) co_return Fail(Error::New("nonce generate failed: random source failed"));
  ClientHello h;
  h.Timestamp = NowSeconds();
  h.UserHash = UserHashFromKey(cfg.Key);
  h.Nonce = st->nonce;
  h.ClientPub = st->kp.pub;
  h.Features = kFeatures;
  h.TableHint = st->table->hint;
  h.HasTableHint = hint;
  auto ex = co_await asio::this_coro::executor;
  const auto psk = DerivePSKDirectionalBases(ClientAEADSeed(cfg.Key));
  auto out = std::make_shared<MemoryConn>(ex, Bytes{});
  auto rc = crypto::RecordConn::New(ClientObfs(out, *st->table, cfg), cfg.AEADMethod, psk.c2s, psk.s2c);
  if (!rc) co_return Fail(rc.error().Wrap("client early crypto setup failed"));
  const auto payload = h.Encode();
  if (auto w = co_await WriteKIPMessage(**rc, kKIPTypeClientHello, payload); !w)
    co_return Fail(w.error().Wrap("write early client hello failed"));
  auto e = std::make_shared<tunnel::ClientEarlyHandshake>();
  // out now holds the hello as it would appear on the wire, with table coding and encryption
  // applied.
  e->request = out->Written();
  // Decodes the answer through a fresh record connection. That works because a new receiver
  // accepts the server's first counters whatever they are. The function object must outlive the
  // task, since the coroutine reaches st through it.
  e->handle_response = [st](Bytes resp) -> Task<Result<>> {
    auto ex = co_await asio::this_coro::executor;
    const std::string seed = ClientAEADSeed(st->cfg.Key);
    const auto psk = DerivePSKDirectionalBases(seed);
    auto in = std::make_shared<MemoryConn>(ex, std::move(resp));
    auto rc = crypto::RecordConn::New(ClientObfs(in, *st->table, st->cfg), st->cfg.AEADMethod, psk.c2s, psk.s2c);
    if (!rc) co_return Fail(rc.error().Wrap("client early crypto setup failed"));
    auto m = co_await ReadKIPMessage(**rc);
    if (!m) co_return Fail(m.error().Wrap("read early server hello failed"));
    if (m->Type != kKIPTypeServerHello)
      co_return Fail(Error::New(fmt::format("unexpected early handshake message: {}", m->Type)));
    auto sh = ServerHello::Decode(m->Payload);
    if (!sh) co_return Fail(sh.error().Wrap("decode early server hello failed"));
    if (sh->Nonce != st->nonce) co_return Fail(Error::New("early handshake nonce mismatch"));
    auto shared = X25519Shared(st->kp, sh->ServerPub);
    if (!shared) co_return Fail(shared.error().Wrap("ecdh failed"));
    st->session = DeriveSessionDirectionalBases(seed, *shared, st->nonce);
    // Set last, so that a failure in any step above leaves wrap refusing to run.
    st->ready = true;
    co_return Ok();
  };
  e->ready = [st] { return st->ready; };
  // Without this check a stream could be wrapped with session keys that were never derived.
  e->wrap = [st](net::ConnPtr c) -> Result<net::ConnPtr> {
    if (!st->ready) return Fail(Error::New("early handshake not completed"));
    auto rc = crypto::RecordConn::New(ClientObfs(c, *st->table, st->cfg), st->cfg.AEADMethod, st->session.c2s,
                                      st->session.s2c);
    if (!rc) return Fail(rc.error().Wrap("setup client session crypto failed"));
    return net::ConnPtr(*rc);
  };
  co_return e;
}

// Tries the candidates in turn, each against the whole payload, and returns the first success. No
// probe is needed, as the complete hello is already there. The function holds its own copy of cfg
// and must stay alive until the task it started has ended.
tunnel::ServerEarlyPrepare NewServerEarlyHandshake(const ProtocolConfig& cfg) {
  return [cfg](Bytes payload) -> Task<Result<tunnel::PreparedServerEarly>> {
    if (payload.empty()) co_return Fail(Error::New("empty early payload"));
    const auto tables = cfg.TableCandidates();
    if (tables.empty()) co_return Fail(Error::New("no tables configured"));
    std::optional<Error> first;
    for (const auto& t : tables) {
      auto r = co_await ProcessEarlyForTable(cfg, t, tables, payload);
      if (r) co_return r;
      // If no table works, the error of the first candidate is reported and the later ones are
      // dropped.
      if (!first) first = r.error();
    }
    co_return Fail(*first);
  };
}

}  // namespace nimbra::sudoku
