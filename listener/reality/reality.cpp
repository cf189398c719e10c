/*
 * Serves TLS on a port that otherwise behaves as a pipe to a destination server. Handshake reads
 * the client's hello and lets Authenticate check it against the configured key, names, short ids
 * and clock tolerance. A client that fails is relayed to the destination, starting with the bytes
 * already read. For one that passes, ProbeDest sends the same hello to the destination, and the
 * local handshake copies the shape of its answer. Build fills the settings and a certificate once;
 * the const methods then share them between connections, and NewListener wraps them as a TLS
 * server.
 */
#include "listener/reality/reality.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "common/net/bufconn.h"
#include "common/net/handshake.h"
#include "common/net/relay.h"
#include "common/net/wrapper.h"
#include "component/tls/engine_conn.h"
#include "component/tls/reality.h"
#include "component/tlsengine/server_handshake.h"
#include "listener/inner/inner.h"
#include "listener/reality/hello.h"
#include "log/log.h"
#include "ntp/clock.h"

namespace nimbra::reality {

namespace te = tlsengine;

namespace {

// How long the destination may take to answer a client's hello.
constexpr auto kHelloWait = std::chrono::seconds(30);

// A self-signed Ed25519 certificate (serial 0), made once per listener.
Result<std::pair<std::shared_ptr<EVP_PKEY>, te::Bytes>> TemporaryCertificate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) return Failf("reality: key generation failed");
  std::shared_ptr<EVP_PKEY> key(k, EVP_PKEY_free);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 0);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
  X509_set_pubkey(x, k);
  te::Bytes der;
  // The digest is null because Ed25519 hashes internally and OpenSSL refuses a separate one.
  if (X509_sign(x, k, nullptr) > 0) {
    // The first call only measures; the second writes and advances p, which is why p is a separate
    // pointer.
    int n = i2d_X509(x, nullptr);
    if (n > 0) {
      der.resize(static_cast<size_t>(n));
      unsigned char* p = der.data();
      i2d_X509(x, &p);
    }
  }
  X509_free(x);
  // Handshake overwrites the last 64 bytes, so a shorter result is unusable. A failed signing
  // leaves der empty and ends here too.
  if (der.size() < 64) return Failf("reality: certificate creation failed");
  return std::pair{std::move(key), std::move(der)};
}

// Reads through a byte budget: free up to after_bytes, then at most
// bytes_per_sec on average with bursts up to burst_bytes_per_sec.
class LimitedConn final : public net::WrapperConn {
 public:
  LimitedConn(net::ConnPtr c, const LimitFallback& l) : WrapperConn(std::move(c)), l_(l) {}
  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    // A zero rate turns the limit off. The read that crosses AfterBytes is not cut or charged:
    // with a threshold of 100 and 90 seen, a read of 50 passes whole and the next one is limited.
    if (l_.BytesPerSec && seen_ >= l_.AfterBytes) {
      auto now = std::chrono::steady_clock::now();
      // The bucket holds at least one second's worth, even when the burst is configured below the
      // rate.
      double burst = static_cast<double>(std::max(l_.BurstBytesPerSec, l_.BytesPerSec));
      if (!started_) {
        started_ = true;
        tokens_ = burst;
        last_ = now;
      }
      // Refills for the time since the last visit, up to the burst: at 1000 bytes per second with
      // a burst of 4000, 500 tokens become 2500 after two seconds.
      tokens_ = std::min(burst, tokens_ + std::chrono::duration<double>(now - last_).count() * l_.BytesPerSec);
      last_ = now;
      // Waits just long enough for one byte's token; from 0 tokens at 1000 bytes per second that
      // is one millisecond.
      if (tokens_ < 1) {
        asio::steady_timer t(GetExecutor());
        t.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>((1 - tokens_) / l_.BytesPerSec)));
        auto [ec] = co_await t.async_wait(use_nothrow);
        (void)ec;
        tokens_ = 1;
        // The wait has been paid out as that one token, so the clock restarts here or the next
        // refill would count it again.
        last_ = std::chrono::steady_clock::now();
      }
      // Cutting the buffer to whole tokens keeps the charge below within the balance: 2.7 tokens
      // allow 2 bytes.
      buf = buf.first(std::min(buf.size(), static_cast<size_t>(std::max(1.0, tokens_))));
    }
    auto r = co_await conn_->Read(buf);
    if (r) {
      seen_ += *r;
      if (started_) tokens_ -= static_cast<double>(*r);
    }
    co_return r;
  }

 private:
  LimitFallback l_;
  uint64_t seen_ = 0;
  bool started_ = false;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point last_;
};

// What an authenticated client's handshake copies from the destination's
// answer to the same ClientHello: the suite, the group, the order of the
// ServerHello extensions and the lengths of its encrypted handshake records.
struct DestShape {
  uint16_t suite = 0;
  uint16_t group = 0;
  std::vector<uint16_t> extension_order;
  std::vector<size_t> records;  // payload lengths, header excluded
};

// The destination's flight is EncryptedExtensions, Certificate,
// CertificateVerify and Finished: four records, or fewer when it packs
// them (its first record then holds more than extensions alone).
constexpr size_t kFlightRecords = 4;
constexpr size_t kPackedRecord = 512;
// Bounds the bytes still waiting to form a whole record, not the entire flight, since Take erases
// each record it has used.
constexpr size_t kMaxFlight = 64 * 1024;

// Reads records of the destination's answer as they come; false once the
// shape is complete or can never be.
struct ShapeReader {
  DestShape shape;
  bool hello = false;
  std::optional<Error> error;
  size_t finished_len = 0;

  // Uses up whole records from the front of the input and leaves a partial one for the next read,
  // returning true to ask for more. False with error set is a refusal; false without it ends the
  // shape with the records gathered so far.
  bool Take(te::Bytes& in) {
    for (;;) {
      auto len = te::RecordLength(in);
      if (!len) return Refuse("destination answered no TLS");
      if (*len == 0 || *len > in.size()) return true;
      uint8_t type = in[0];
      te::ByteView payload(in.data() + te::kHeaderLen, *len - te::kHeaderLen);
      bool more = hello ? Record(type, payload.size()) : Hello(type, payload);
      in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(*len));
      if (!more) return false;
    }
  }
  bool Refuse(std::string_view why) {
    error = Error::New(fmt::format("REALITY: {}", why));
    return false;
  }
  bool Hello(uint8_t type, te::ByteView payload) {
    if (type != te::kHandshake || payload.size() < 4 || payload[0] != te::msg::kServerHello)
      return Refuse("destination answered no ServerHello");
    // The ServerHello must fill its record exactly: a length of 118 needs a payload of 122 with
    // the 4-byte header.
    size_t n = size_t{payload[1]} << 16 | size_t{payload[2]} << 8 | payload[3];
    if (n + 4 != payload.size()) return Refuse("destination's ServerHello is not one record");
    auto sh = te::ServerHello::Parse(payload.subspan(4));
    if (!sh || sh->hello_retry || sh->selected_version != te::kVersion13 || !sh->key_share)
      return Refuse("destination answered no TLS 1.3 ServerHello");
    auto suite = te::LookupSuite(sh->cipher_suite);
    if (!suite || !suite->tls13) return Refuse("destination chose an unknown suite");
    shape.suite = sh->cipher_suite;
    shape.group = sh->key_share->group;
    for (const auto& e : sh->extensions) shape.extension_order.push_back(e.type);
    // Payload of a record holding only a Finished: message header, hash-sized verify data, inner
    // content type and AEAD tag. A 32-byte hash and a 16-byte tag make 4 + 32 + 1 + 16 = 53.
    finished_len = 4 + te::HashLen(suite->hash) + 1 + te::Aead::kTagLen;
    hello = true;
    return true;
  }
  bool Record(uint8_t type, size_t len) {
    // A ChangeCipherSpec is skipped only ahead of the first encrypted record; its length is not
    // part of the shape.
    if (type == te::kChangeCipherSpec && shape.records.empty()) return true;
    if (type != te::kApplicationData) return false;
    shape.records.push_back(len);
    if (shape.records.size() >= kFlightRecords) return false;
    // A first record this large already carries more than extensions, so no separate records are
    // waited for.
    if (shape.records.size() == 1 && len > kPackedRecord) return false;
    // A Finished after the certificate ends a flight of fewer records.
    bool big = std::any_of(shape.records.begin(), shape.records.end(), [](size_t l) { return l > kPackedRecord; });
    // With finished_len 53, lengths 27, 3000, 53 stop at the third record: one is big and the last
    // fits a Finished. Without a big record, a length of 53 alone does not end the flight.
    return !(big && len == finished_len);
  }
};

// Shows the destination the client's hello and reads the shape of its
// answer; the destination connection is closed afterwards.
Task<Result<DestShape>> ProbeDest(task::Context ctx, net::ConnPtr dst, te::ByteView first) {
  // Closes the destination connection if the context ends first, so that a pending read or write
  // does not outlast it.
  auto reg = ctx.AfterFunc([dst] { (void)dst->Close(); });
  auto w = co_await dst->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(first.data()), first.size()));
  ShapeReader reader;
  te::Bytes in;
  std::array<std::byte, 4096> buf;
  (void)dst->SetReadDeadline(net::Clock::now() + kHelloWait);
  // A failed write skips the loop but is reported only below, after the common cleanup.
  bool more = w.has_value();
  while (more && in.size() < kMaxFlight) {
    auto r = co_await dst->Read(buf);
    // A read error or the deadline is not a failure in itself; what the reader has gathered
    // decides the result.
    if (!r) break;
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    in.insert(in.end(), p, p + *r);
    more = reader.Take(in);
  }
  reg.Stop();
  (void)dst->Close();
  if (reader.error) co_return Fail(*reader.error);
  if (!reader.hello) {
    if (!w) co_return Fail(w.error().Wrap("REALITY: destination"));
    co_return Fail(Error::New("REALITY: destination answered no ServerHello"));
  }
  // A flight cut short by the destination is copied as far as it came.
  co_return reader.shape;
}

Result<std::array<uint8_t, 8>> ShortIdBytes(size_t i, const std::string& text) {
  if (text.size() > 17) return Failf("invalid short_id[{}]: {}", i, text);
  auto id = tls::reality::DecodeShortId(text);
  if (!id) return Fail(id.error().WithText(fmt::format("decode short_id[{}] '{}': {}", i, text, id.error().Message())));
  return id;
}

}  // namespace

Result<BuilderPtr> Builder::Build(const Config& cfg, constant::Tunnel* tunnel) {
  std::shared_ptr<Builder> b(new Builder());
  b->dest_ = cfg.Dest;
  for (const auto& n : cfg.ServerNames) b->server_names_.insert(n);
  auto key = tls::reality::DecodeKey(cfg.PrivateKey);
  if (!key) return Fail(key.error().Wrap("decode private key"));
  if (key->size() != 32) return Fail(Error::New("invalid private key"));
  std::memcpy(b->private_key_.data(), key->data(), 32);
  // Counted in microseconds: 60000000 tolerates one minute either way, and 0 switches off the
  // clock check in Authenticate.
  b->max_time_diff_ = std::chrono::microseconds(cfg.MaxTimeDifference);
  for (size_t i = 0; i < cfg.ShortID.size(); i++) {
    NIMBRA_TRY(auto id, ShortIdBytes(i, cfg.ShortID[i]));
    b->short_ids_.insert(id);
  }
  b->upload_ = cfg.LimitFallbackUpload;
  b->download_ = cfg.LimitFallbackDownload;
  // The proxy name is copied but the tunnel is kept as a bare pointer, so it must outlive the
  // builder's use of it.
  b->dial_ = [tunnel, proxy = cfg.Proxy](std::string_view address) { return inner::HandleTcp(tunnel, address, proxy); };
  NIMBRA_TRY(auto cert, TemporaryCertificate());
  b->cert_key_ = std::move(cert.first);
  b->cert_der_ = std::move(cert.second);
  // An Ed25519 public key is 32 raw bytes. It is kept because each authenticated handshake needs
  // it for the certificate MAC.
  b->cert_public_.resize(32);
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(b->cert_key_.get(), b->cert_public_.data(), &n);
  return BuilderPtr(std::move(b));
}

// Returns the key shared with the client, or nullopt whatever the reason, so the caller treats
// each refusal alike. The parsing checks run before the key exchange. raw must be the complete
// handshake message, because the session id is opened against it.
std::optional<std::vector<uint8_t>> Builder::Authenticate(te::ByteView raw) const {
  auto ch = te::ClientHello::Parse(raw);
  if (!ch || ch->session_id.size() != 32) return std::nullopt;
  const auto* sv = ch->Find(te::ext::kSupportedVersions);
  auto versions = sv ? te::ParseU16List(sv->body, 1) : std::vector<uint16_t>{};
  if (std::find(versions.begin(), versions.end(), te::kVersion13) == versions.end()) return std::nullopt;
  const auto* sn = ch->Find(te::ext::kServerName);
  if (!sn || !server_names_.contains(te::ParseServerName(sn->body))) return std::nullopt;
  const auto* ks = ch->Find(te::ext::kKeyShare);
  if (!ks) return std::nullopt;
  auto shares = te::ParseClientKeyShares(ks->body);
  if (!shares) return std::nullopt;
  std::optional<te::Bytes> peer;
  // A plain X25519 share is preferred; the hybrid one is searched only when none is found.
  for (const auto& s : *shares)
    if (s.group == te::group::kX25519 && s.key.size() == 32) peer = s.key;
  if (!peer) {
    // The hybrid share ends with its X25519 half.
    for (const auto& s : *shares)
      if (s.group == te::group::kX25519MLKEM768 && s.key.size() == 1184 + 32)
        peer = te::Bytes(s.key.end() - 32, s.key.end());
  }
  if (!peer) return std::nullopt;
  auto shared = tls::reality::X25519(private_key_, *peer);
  if (!shared) return std::nullopt;
  auto auth_key = tls::reality::AuthKey(*shared, ch->random);
  auto plain = tls::reality::OpenSessionId(auth_key, raw);
  if (!plain) return std::nullopt;
  std::array<uint8_t, 8> short_id{};
  // Bytes 8 to 15 of the opened session id are the short id, and the time sits in front of it in
  // bytes 3 to 7.
  std::memcpy(short_id.data(), plain->data() + 8, 8);
  if (!short_ids_.contains(short_id)) return std::nullopt;
  if (max_time_diff_.count() != 0) {
    // Big-endian seconds since the Unix epoch: bytes 00 65 00 00 00 give 0x65000000, or
    // 1694498816.
    uint64_t t = uint64_t{(*plain)[3]} << 32 | uint64_t{(*plain)[4]} << 24 | uint64_t{(*plain)[5]} << 16 |
                 uint64_t{(*plain)[6]} << 8 | (*plain)[7];
    auto client = std::chrono::system_clock::time_point(std::chrono::seconds(t));
    auto diff = ntp::Now() - client;
    // The client's clock may run ahead as well as behind, so the limit applies to the absolute
    // difference.
    if (diff < diff.zero()) diff = -diff;
    if (diff > max_time_diff_) return std::nullopt;
  }
  return auth_key;
}

// Joins the client to a new destination connection and returns when the relay is over. The first
// bytes have already been taken off the client's stream, so they are written before relaying;
// otherwise the destination would miss the start of the conversation.
Task<void> Builder::Relay(net::ConnPtr client, te::Bytes first) const {
  auto dst = dial_(dest_);
  if (!dst) {
    log::Debugln("[REALITY] fallback to %s failed: %s", dest_, dst.error().Message());
    (void)client->Close();
    co_return;
  }
  auto w = co_await (*dst)->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(first.data()), first.size()));
  if (!w) {
    (void)client->Close();
    (void)(*dst)->Close();
    co_return;
  }
  net::ConnPtr left = client, right = *dst;
  // Each limit wraps the side it reads from: the client for uploads, the destination for
  // downloads. The bytes in first were sent before this and do not count towards the upload's
  // AfterBytes.
  if (upload_.BytesPerSec) left = std::make_shared<LimitedConn>(left, upload_);
  if (download_.BytesPerSec) right = std::make_shared<LimitedConn>(right, download_);
  co_await net::Relay(left, right);
}

Task<Result<tls::ConnPtr>> Builder::Handshake(task::Context ctx, net::ConnPtr conn,
                                              std::vector<std::string> next_protos) const {
  if (auto e = ctx.Err()) {
    (void)conn->Close();
    co_return Fail(*e);
  }
  // The first-request deadline: an authenticated client's handshake and
  // request run under it too, and its protocol clears it.
  (void)conn->SetReadDeadline(net::HandshakeDeadline());
  auto read = co_await ReadClientHello(*conn);
  std::optional<std::vector<uint8_t>> auth_key;
  // With no whole hello, after a timeout for instance, auth_key stays empty and the connection
  // takes the relay path.
  if (read.hello) auth_key = Authenticate(*read.hello);
  if (!auth_key) {
    // Whoever this is now talks to the destination, for as long as it likes.
    (void)conn->SetReadDeadline(net::kNoDeadline);
    // The error below is returned only once the relay has finished, so by then the connection has
    // been served.
    co_await Relay(conn, std::move(read.buffered));
    co_return Fail(Error::New("REALITY: not a REALITY client, relayed to the destination"));
  }
  auto dst = dial_(dest_);
  if (!dst) {
    (void)conn->Close();
    co_return Fail(dst.error().Wrap("REALITY: failed to dial dest"));
  }
  // The destination sees the client's own bytes, so the suite and group it picks are ones this
  // client offered.
  auto shape = co_await ProbeDest(ctx, *dst, read.buffered);
  if (!shape) {
    log::Debugln("[REALITY] %s: %s", dest_, shape.error().Message());
    (void)conn->Close();
    co_return Fail(shape.error());
  }
  te::ServerOptions o;
  o.alpn = std::move(next_protos);
  // Offering a single suite and group leaves the local handshake no choice but the destination's.
  o.suites = {shape->suite};
  o.groups = {shape->group};
  o.edit_server_hello = [order = shape->extension_order](te::ServerHello& sh, const auto&) {
    // A type the destination did not send ranks last, and the stable sort keeps such extensions in
    // their own order. With order {51, 43}, extensions 43, 51 become 51, 43.
    auto rank = [&](uint16_t t) { return std::find(order.begin(), order.end(), t) - order.begin(); };
    std::stable_sort(sh.extensions.begin(), sh.extensions.end(),
                     [&](const te::Extension& a, const te::Extension& b) { return rank(a.type) < rank(b.type); });
  };
  // A copy for this handshake alone, because cert_der_ is shared by all connections.
  te::Bytes der = cert_der_;
  auto mac = tls::reality::CertificateMac(*auth_key, cert_public_);
  // The DER ends with the 64-byte Ed25519 signature. The MAC made with auth_key replaces it, which
  // lets a client holding the same key recognise this server.
  std::memcpy(der.data() + der.size() - 64, mac.data(), 64);
  o.certificate = [der, key = cert_key_](const te::ClientHello&) -> std::optional<te::CertifiedKey> {
    return te::CertifiedKey{{der}, key};
  };
  o.sign_scheme = te::sig::kEd25519;
  // Puts the bytes taken by ReadClientHello back in front, so the engine reads the hello from its
  // start.
  auto replay = net::WarpConnWithBioReader(conn, net::ConstBytes(reinterpret_cast<const std::byte*>(read.buffered.data()),
                                                                read.buffered.size()));
  auto c = std::make_shared<tls::EngineConn>(replay, std::make_unique<te::ServerHandshake>(std::move(o)));
  // Must be set before Handshake runs, since it governs the records written there.
  c->MirrorHandshakeRecords(std::move(shape->records));
  auto hs = co_await c->Handshake(std::move(ctx));
  if (!hs) co_return Fail(hs.error());
  co_return tls::ConnPtr(std::move(c));
}

namespace {
// Keeps the settings alive for the whole handshake.
Task<Result<tls::ConnPtr>> Run(BuilderPtr b, task::Context ctx, net::ConnPtr conn, std::vector<std::string> alpn) {
  // The by-value b sits in this coroutine's frame until Handshake, which has only a bare this, is
  // done.
  auto r = co_await b->Handshake(std::move(ctx), std::move(conn), std::move(alpn));
  co_return r;
}
}  // namespace

// Needs a builder owned by a shared_ptr, as Build returns it, for shared_from_this to work. The
// result is null when the TLS server cannot be made.
tls::ServerPtr Builder::NewListener() const {
  tls::ServerConfig cfg;
  cfg.Handshaker = [self = shared_from_this()](task::Context ctx, net::ConnPtr conn, std::vector<std::string> alpn) {
    return Run(self, std::move(ctx), std::move(conn), std::move(alpn));
  };
  auto s = tls::Server::New(std::move(cfg));
  return s ? tls::ServerPtr(std::move(*s)) : nullptr;
}

}  // namespace nimbra::reality
