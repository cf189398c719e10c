#include "transport/restls/restls.h"

#include <algorithm>
#include <cstring>

#include "component/tls/uclient.h"
#include "component/tlsengine/crypto.h"
#include "transport/shadowtls/shadowtls.h"

namespace nimbra::restls {

namespace te = tlsengine;

namespace {

// Records without our tag are the web site's (session tickets, its
// close_notify) that the server relays; a server that keeps sending them
// is not one.
constexpr uint64_t kMaxForeignRecords = 64;
// Records sealed before one write to the socket.
constexpr size_t kFlushAt = 64 * 1024;
// Data held while an answer is awaited; a writer beyond it waits.
constexpr size_t kMaxHeld = 256 * 1024;

class Conn final : public net::Conn {
 public:
  Conn(net::ConnPtr c, Session s, ClientConfigPtr cfg, ByteView ahead)
      : conn_(std::move(c)), s_(std::move(s)), cfg_(std::move(cfg)), wake_(conn_->GetExecutor()),
        rng_(std::random_device{}()) {
    if (!ahead.empty()) in_.Preload(ahead);
  }

  Executor GetExecutor() const override { return conn_->GetExecutor(); }

  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    for (;;) {
      if (plain_at_ < plain_.size()) {
        size_t n = std::min(buf.size(), plain_.size() - plain_at_);
        std::memcpy(buf.data(), plain_.data() + plain_at_, n);
        plain_at_ += n;
        co_return n;
      }
      NIMBRA_CO_TRY(auto rec, co_await in_.Next(*conn_));
      if (rec[0] != 0x17) co_return Fail(Error(ErrRecord, fmt::format("restls: unexpected record type {}", rec[0])));
      auto o = OpenRecord(rec, s_, Direction::kServerToClient, received_++, false);
      if (!o) {
        if (++foreign_ > kMaxForeignRecords) co_return Fail(o.error());
        continue;
      }
      if (hold_) {
        hold_ = false;
        wake_.cancel();
      }
      plain_.assign(o->data.begin(), o->data.end());
      plain_at_ = 0;
      // Held data goes now, in the records the peer asked for if it did.
      const uint8_t answer = o->cmd.kind == 1 ? o->cmd.n : 0;
      if (answer || !held_.empty()) {
        co_await Lock();
        auto sent = co_await SendFrom(held_, answer);
        if (sent) held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(*sent));
        Unlock();
        if (!sent) co_return Fail(sent.error());
      }
    }
  }

  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (buf.empty()) co_return 0;
    ByteView data(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    // While an answer is awaited data is held, up to a bound.
    for (;;) {
      if (closed_) co_return Fail(ErrClosed);
      co_await Lock();
      if (!hold_ || held_.size() + data.size() <= kMaxHeld) break;
      Unlock();
      co_await Wait();
    }
    Result<size_t> sent = size_t{0};
    if (hold_) {
      held_.insert(held_.end(), data.begin(), data.end());
    } else if (!held_.empty()) {
      held_.insert(held_.end(), data.begin(), data.end());
      sent = co_await SendFrom(held_, 0);
      if (sent) held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(*sent));
    } else {
      sent = co_await SendFrom(data, 0);
      if (sent) held_.assign(data.begin() + static_cast<ptrdiff_t>(*sent), data.end());
    }
    Unlock();
    if (!sent) co_return Fail(sent.error());
    co_return buf.size();
  }

  // The stream ends as the web site's would: with its close_notify. Under
  // TLS 1.3 that is an application-data record of an alert's size, which
  // the server takes for a close_notify since it carries no tag of ours;
  // under TLS 1.2 it is an alert record (nonce, alert and tag), since any
  // other record that fails the tag there is answered with a reset.
  Result<> CloseWrite() override {
    if (close_sent_) return Ok();
    close_sent_ = true;
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    asio::co_spawn(
        GetExecutor(),
        [self]() -> Task<void> {
          co_await self->Lock();
          uint8_t rec[kTlsHeader + 26] = {0x17, 3, 3, 0, 19};
          size_t random_from = kTlsHeader;
          if (!self->s_.tls13) {
            rec[0] = 0x15;
            rec[4] = self->s_.nonce_to_server ? 26 : 18;
            if (self->s_.nonce_to_server) {
              // The explicit nonce goes on counting as the data records'.
              const uint64_t nonce = self->sent_ + 1;
              for (int i = 0; i < 8; i++) rec[kTlsHeader + i] = uint8_t(nonce >> (56 - 8 * i));
              random_from += 8;
            }
          }
          te::RandomBytes(rec + random_from, kTlsHeader + rec[4] - random_from);
          auto w = co_await self->conn_->Write(
              net::ConstBytes(reinterpret_cast<const std::byte*>(rec), kTlsHeader + rec[4]));
          (void)w;
          self->Unlock();
        },
        asio::detached);
    return Ok();
  }

  Result<> Close() override {
    closed_ = true;
    auto r = conn_->Close();
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    asio::post(GetExecutor(), [self] { self->wake_.cancel(); });
    return r;
  }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  net::Conn* Upstream() const override { return conn_.get(); }

 private:
  // The target length of the next record and its command; no length once
  // the script is spent.
  std::pair<std::optional<size_t>, Command> NextLine() {
    const auto& script = cfg_->script;
    if (sent_ >= script.size()) return {std::nullopt, {}};
    const auto& l = script[sent_];
    size_t len = l.length + (l.range ? rng_() % l.range : 0);
    return {len, l.response ? Command{1, l.response} : Command{}};
  }

  // Under the lock: records of src as the script shapes them until src is
  // spent or an answer is awaited, and first the `answer` records the peer
  // asked for, empty when there is no data. Answers how much of src went.
  Task<Result<size_t>> SendFrom(ByteView src, uint8_t answer) {
    Bytes out;
    size_t off = 0;
    while (answer || (off < src.size() && !hold_)) {
      auto [target, cmd] = NextLine();
      const size_t left = hold_ ? 0 : src.size() - off;
      const size_t n = std::min(left, target.value_or(kMaxBody));
      size_t pad = target && *target > n ? *target - n : 0;
      if (!target && n == 0) pad = 19 + rng_() % 100;
      SealRecord(out, s_, Direction::kClientToServer, sent_++, first_, src.subspan(off, n), pad, cmd);
      first_ = false;
      off += n;
      if (answer) answer--;
      if (cmd.kind == 1 && cmd.n) hold_ = true;
      if (out.size() >= kFlushAt) {
        auto w = co_await conn_->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(out.data()), out.size()));
        if (!w) co_return Fail(w.error());
        out.clear();
      }
    }
    if (!out.empty()) {
      auto w = co_await conn_->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(out.data()), out.size()));
      if (!w) co_return Fail(w.error());
    }
    co_return off;
  }

  Task<void> Lock() {
    while (writing_) co_await Wait();
    writing_ = true;
  }
  void Unlock() {
    writing_ = false;
    wake_.cancel();
  }
  Task<void> Wait() {
    wake_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await wake_.async_wait(use_nothrow);
    (void)ec;
  }

  net::ConnPtr conn_;
  Session s_;
  ClientConfigPtr cfg_;
  shadowtls::RecordReader in_;
  asio::steady_timer wake_;
  std::mt19937_64 rng_;
  uint64_t sent_ = 0, received_ = 0, foreign_ = 0;
  bool first_ = true;
  bool hold_ = false;
  bool writing_ = false;
  bool close_sent_ = false;
  std::atomic<bool> closed_{false};
  Bytes plain_;
  size_t plain_at_ = 0;
  Bytes held_;  // written while an answer is awaited
};

// What the handshake hooks learn.
struct Seen {
  Key key{};
  std::optional<ServerHelloFacts> hello;
  Bytes last_protected;  // our last protected record: the Finished, once done
  Bytes last_handshake;  // our last handshake record: a resumed TLS 1.2 Finished
  bool after_ccs = false;
  std::vector<te::KeySharePtr> tls12_shares;
  bool parrot = false;
};

}  // namespace

std::shared_ptr<const te::ClientSession12> TicketStore::Get() const {
  std::lock_guard l(mu_);
  return last_;
}

void TicketStore::Put(te::ClientSession12 s) {
  std::lock_guard l(mu_);
  last_ = std::make_shared<const te::ClientSession12>(std::move(s));
}

net::ConnPtr NewDataConn(net::ConnPtr conn, Session s, ClientConfigPtr cfg, ByteView ahead) {
  return std::make_shared<Conn>(std::move(conn), std::move(s), std::move(cfg), ahead);
}

Result<ClientConfigPtr> NewClientConfig(const Config& c) {
  if (c.Host.empty()) return Failf("restls: host is required");
  if (c.Password.empty()) return Failf("restls: password is required");
  std::string hint = c.VersionHint;
  std::transform(hint.begin(), hint.end(), hint.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (hint != "tls13" && hint != "tls12") return Failf("restls: unknown version hint {:?}", c.VersionHint);
  auto cfg = std::make_shared<ClientConfig>();
  cfg->host = c.Host;
  cfg->key = DeriveKey(c.Password);
  std::mt19937_64 rng(std::random_device{}());
  NIMBRA_TRY(cfg->script, ParseScript(c.Script.empty() ? kDefaultScript : std::string_view(c.Script), rng));
  cfg->fingerprint = c.ClientFingerprint;
  cfg->tls12 = hint == "tls12";
  return ClientConfigPtr(std::move(cfg));
}

Task<Result<net::ConnPtr>> NewRestls(task::Context ctx, net::ConnPtr conn, ClientConfigPtr cfg) {
  auto tcfg = std::make_shared<tls::Config>();
  tcfg->ServerName = cfg->host;
  // The web site's certificate says nothing about the proxy: the server
  // proves the password by the mask it puts on the handshake.
  tcfg->InsecureSkipVerify = true;
  auto [id, known] = tls::GetFingerprint(cfg->fingerprint.empty() ? "chrome" : cfg->fingerprint);
  if (!known) id = tls::GetFingerprint("chrome").first;
  auto u = tls::UClient(conn, tcfg, id);
  NIMBRA_CO_TRY_VOID(u->BuildHandshakeState());
  auto& hello = u->Hello();
  const auto* versions = hello.Find(te::ext::kSupportedVersions);
  auto offered = versions ? te::ParseU16List(versions->body, 1) : std::vector<uint16_t>{};
  if (std::find(offered.begin(), offered.end(), te::kVersion13) == offered.end())
    co_return Fail(Error::New("restls: the ClientHello offers no TLS 1.3"));
  auto seen = std::make_shared<Seen>();
  seen->key = cfg->key;
  if (cfg->tls12) {
    // One key per curve the server may pick, all committed in the hello.
    for (uint16_t g : {te::group::kX25519, te::group::kP256, te::group::kP384}) {
      auto share = te::GenerateKeyShare(g);
      if (!share) co_return Fail(share.error());
      seen->tls12_shares.push_back(std::move(*share));
    }
    auto& sh = seen->tls12_shares;
    // A ticket from an earlier connection rides in the hello, and the
    // session id commits to it; the server's tickets are kept either way.
    auto resume = cfg->tickets->Get();
    te::Extension* ticket_ext = hello.Find(te::ext::kSessionTicket);
    if (!ticket_ext) {
      hello.extensions.push_back({te::ext::kSessionTicket, {}});
      ticket_ext = &hello.extensions.back();
    }
    ticket_ext->body = resume ? resume->ticket : te::Bytes{};
    auto sid = SessionId12(cfg->key, sh[0]->Public(), sh[1]->Public(), sh[2]->Public(),
                           resume ? ByteView(resume->ticket) : ByteView());
    hello.session_id.assign(sid.begin(), sid.end());
    u->SetTls12Session(std::move(resume), [tickets = cfg->tickets](te::ClientSession12 s) { tickets->Put(std::move(s)); });
    u->SetTls12KeyShare([seen](uint16_t group) -> te::KeySharePtr {
      for (auto& s : seen->tls12_shares)
        if (s && s->Group() == group) return std::move(s);
      return nullptr;
    });
  } else {
    const auto* ks = hello.Find(te::ext::kKeyShare);
    if (!ks) co_return Fail(Error::New("restls: the ClientHello has no key share"));
    const auto* psk = hello.Find(te::ext::kPreSharedKey);
    NIMBRA_CO_TRY(auto sid, SessionId13(cfg->key, ks->body, psk ? ByteView(psk->body) : ByteView()));
    hello.session_id.assign(sid.begin(), sid.end());
  }
  NIMBRA_CO_TRY_VOID(u->BuildHandshakeState());

  tls::EngineConn::RecordHooks hooks;
  hooks.received = [seen](te::ByteView rec) {
    if (!seen->hello) seen->hello = ParseServerHello(rec);
  };
  hooks.sent = [seen](te::ByteView rec) {
    if (rec[0] == te::kApplicationData) seen->last_protected.assign(rec.begin(), rec.end());
    if (rec[0] == te::kChangeCipherSpec) seen->after_ccs = true;
    if (rec[0] == te::kHandshake && seen->after_ccs) seen->last_handshake.assign(rec.begin(), rec.end());
  };
  hooks.unmask = [seen](uint8_t* rec, size_t len) {
    if (!seen->hello) return false;
    size_t at = kTlsHeader;
    // TLS 1.2 AES-GCM with a zero explicit nonce: the mask follows the
    // nonce, and the server numbers its records from then on.
    if (!seen->hello->tls13 && GcmSuite12(seen->hello->suite) && len >= kTlsHeader + 8 &&
        std::all_of(rec + kTlsHeader, rec + kTlsHeader + 8, [](uint8_t b) { return b == 0; })) {
      at += 8;
      seen->parrot = true;
    }
    if (len < at + 16) return false;
    auto m = Mac(seen->key, {ByteView(seen->hello->random)});
    for (size_t i = 0; i < 16; i++) rec[at + i] ^= m[i];
    return true;
  };
  u->SetRecordHooks(std::move(hooks));
  NIMBRA_CO_TRY_VOID(co_await u->Handshake(std::move(ctx)));
  if (!u->Unmasked() || !seen->hello || (seen->hello->tls13 && seen->last_protected.empty()))
    co_return Fail(ErrUnauthenticated);
  Session s;
  s.key = cfg->key;
  s.server_random = seen->hello->random;
  s.tls13 = seen->hello->tls13;
  if (seen->hello->tls13) {
    s.client_finished = std::move(seen->last_protected);
  } else {
    s.nonce_to_server = GcmSuite12(seen->hello->suite);
    s.nonce_to_client = seen->parrot;
    // A resumed session's Finished follows the server's: it is bound into
    // the first record as TLS 1.3's is.
    if (u->State().DidResume) {
      if (seen->last_handshake.empty()) co_return Fail(ErrUnauthenticated);
      s.client_finished = std::move(seen->last_handshake);
    }
  }
  auto ahead = u->TakeRaw();
  ByteView rest;
  if (ahead) rest = ByteView(reinterpret_cast<const uint8_t*>(ahead->Content().data()), ahead->Content().size());
  co_return NewDataConn(conn, std::move(s), std::move(cfg), rest);
}

}  // namespace nimbra::restls
