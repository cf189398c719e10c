// Dial and the listener: the entry points of connection.h.
#include <unordered_map>

#include <chrono>

#include "common/task/spawn.h"
#include "component/tlsengine/crypto.h"
#include "transport/quic/conn.h"

namespace nimbra::quic {

using detail::ConnectionImpl;

namespace {

Task<Result<ConnectionPtr>> DialOn(std::shared_ptr<ConnectionImpl> c, net::TimePoint deadline, bool early) {
  auto started = c->StartClient();
  if (!started) co_return Fail(started.error().Wrap("quic dial"));
  auto r = co_await c->WaitHandshake(deadline, early);
  if (!r) {
    (void)c->CloseWithError(0, "");
    co_return Fail(r.error().Wrap("quic dial"));
  }
  co_return ConnectionPtr(c);
}

class ListenerImpl final : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(net::PacketConnPtr pc, ServerConfig cfg)
      : pc_(std::move(pc)), cfg_(std::move(cfg)), ready_wait_(pc_->GetExecutor()) {
    key_ = cfg_.stateless_reset_key;
    if (key_.empty()) {
      key_.resize(32);
      tlsengine::RandomBytes(key_.data(), key_.size());
    }
    token_key_.resize(16);
    tlsengine::RandomBytes(token_key_.data(), token_key_.size());
  }

  void Start() { task::Spawn(pc_->GetExecutor(), ReadLoop(shared_from_this()), "quic listener"); }

  Task<Result<ConnectionPtr>> Accept() override {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(pc_->GetExecutor(), AcceptOn(self), asio::use_awaitable);
  }

  Result<> Close() override {
    auto self = shared_from_this();
    asio::dispatch(pc_->GetExecutor(), [self] {
      if (self->closed_) return;
      self->closed_ = true;
      self->ready_wait_.Notify();
      task::Spawn(self->pc_->GetExecutor(), CloseAll(self), "quic listener close");
    });
    return Ok();
  }

  net::Addr Addr() const override { return pc_->LocalAddr(); }

 private:
  // Every connection sends its CONNECTION_CLOSE through the socket before
  // the socket goes.
  static Task<void> CloseAll(std::shared_ptr<ListenerImpl> l) {
    std::vector<std::shared_ptr<ConnectionImpl>> all;
    for (auto& [k, c] : l->by_cid_)
      if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
    for (auto& c : all) (void)c->CloseWithError(0, "");
    for (auto& c : all) (void)co_await c->Done();
    if (l->reader_) l->reader_->Close();
    (void)l->pc_->Close();
  }

  static Task<Result<ConnectionPtr>> AcceptOn(std::shared_ptr<ListenerImpl> l) {
    while (true) {
      while (!l->ready_.empty()) {
        auto c = std::move(l->ready_.front());
        l->ready_.pop_front();
        if (!c->ClosedForUsers()) co_return ConnectionPtr(std::move(c));
      }
      if (l->closed_) co_return Fail(ErrClosed);
      co_await l->ready_wait_.Wait();
    }
  }

  static Task<void> ReadLoop(std::shared_ptr<ListenerImpl> l) {
    bool ecn = l->cfg_.transport.ecn && !CurrentSwitches().disable_ecn;
    l->reader_ = detail::UdpReader::For(*l->pc_, l->pc_->GetExecutor(), l->cfg_.transport.udp_offload, ecn);
    if (l->reader_) {
      detail::UdpReader::Sink sink = [raw = l.get()](uint8_t* d, size_t n, const net::AddrPort& from, uint8_t ecn) {
        raw->OnDatagram(d, n, from, ecn, true);
      };
      for (;;) {
        bool more = !l->closed_ && co_await l->reader_->ReadSome(sink);
        // Each connection the read reached answers its packets together.
        for (auto& c : l->batch_) c->EndReadBatch();
        l->batch_.clear();
        if (!more) break;
      }
      co_return;
    }
    while (!l->closed_) {
      auto r = co_await l->pc_->WaitReadFrom();
      if (l->closed_) break;
      if (!r) {
        if (r.error().Is(ErrClosed)) break;
        continue;
      }
      auto content = r->buffer.Content();
      l->OnDatagram(reinterpret_cast<uint8_t*>(content.data()), content.size(), r->from);
    }
  }

  void OnDatagram(uint8_t* data, size_t len, const net::AddrPort& from, uint8_t ecn = 0, bool batched = false) {
    uint8_t cid_len = std::clamp<uint8_t>(cfg_.transport.connection_id_length, 4, 20);
    auto h = ParseHeader(ByteView(data, len), cid_len);
    if (!h) return;
    // Initials come in datagrams of 1200 bytes or more; a smaller one is
    // dropped, for connections we know too (RFC 9000 section 14.1).
    if (IsLongHeader(data[0]) && h->type == PacketType::kInitial && len < kMinInitialDatagram) return;
    std::string key(reinterpret_cast<const char*>(h->dcid.data()), h->dcid.size());
    if (auto it = by_cid_.find(key); it != by_cid_.end()) {
      auto c = it->second;
      if (batched && c->BeginReadBatch()) batch_.push_back(c);
      c->OnDatagram(data, len, from, ecn);
      return;
    }
    if (!IsLongHeader(data[0])) {
      // A connection we do not know (gone, or from before a restart).
      if (h->dcid.size() == cid_len) SendStatelessReset(h->dcid, len, from);
      return;
    }
    if (!IsSupportedVersion(h->version)) {
      // Version 0 is a Version Negotiation packet: never answered with one.
      if (h->version == 0 || len < kMinInitialDatagram) return;
      static constexpr uint32_t kOurs[] = {kVersion1};
      Bytes vn = VersionNegotiation(h->dcid, h->scid, kOurs);
      task::Spawn(pc_->GetExecutor(), SendRaw(pc_, std::move(vn), from), "quic version negotiation");
      return;
    }
    if (h->type != PacketType::kInitial || len < kMinInitialDatagram || h->dcid.size() < 8) return;
    if (by_cid_.size() >= kMaxConnections) return;
    // Under a flood of Initials (or always, when configured) a client first
    // proves its address with a Retry token.
    std::optional<ConnectionId> odcid;
    if (!h->token.empty()) {
      auto opened = OpenToken(h->token, from);
      if (opened.state == Token::kStale) {
        // Ours, but expired or for another address: the client takes no
        // second Retry, so it hears at once rather than timing out.
        SendInvalidToken(*h, from);
        return;
      }
      // A token that is not ours (another server's, or noise) counts as none.
      if (opened.state == Token::kValid) odcid = opened.odcid;
    }
    if (!odcid && (cfg_.require_retry || half_open_ >= cfg_.retry_above_half_open)) {
      SendRetry(*h, from, cid_len);
      return;
    }
    detail::Role role;
    role.server = true;
    role.srv = cfg_;
    auto c = std::make_shared<ConnectionImpl>(pc_, from, std::move(role), false);
    std::weak_ptr<ListenerImpl> wl = shared_from_this();
    std::weak_ptr<ConnectionImpl> wc = c;
    ConnectionImpl::Hooks hooks;
    hooks.add_cid = [wl, wc](const ConnectionId& id) {
      auto l = wl.lock();
      auto c = wc.lock();
      if (l && c) l->by_cid_[std::string(id.Key())] = c;
    };
    hooks.remove_cid = [wl](const ConnectionId& id) {
      if (auto l = wl.lock()) l->by_cid_.erase(std::string(id.Key()));
    };
    auto ready = std::make_shared<bool>(false);
    hooks.on_ready = [wl, wc, ready] {
      auto l = wl.lock();
      auto c = wc.lock();
      if (!l || !c) return;
      *ready = true;
      --l->half_open_;
      l->ready_.push_back(c);
      l->ready_wait_.Notify();
    };
    hooks.on_closed = [wl, raw = c.get(), ready] {
      auto l = wl.lock();
      if (!l) return;
      if (!*ready) --l->half_open_;
      *ready = true;
      std::erase_if(l->by_cid_, [raw](const auto& kv) { return kv.second.get() == raw; });
    };
    hooks.tickets = tickets_;
    hooks.early_data_guard = early_guard_;
    hooks.reset_token = [wl](const ConnectionId& id) {
      auto l = wl.lock();
      if (l) return l->ResetToken(id.View());
      // The listener is gone, and its key with it: a token nobody can
      // derive, never a known one a stranger could forge.
      std::array<uint8_t, 16> t;
      tlsengine::RandomBytes(t.data(), t.size());
      return t;
    };
    std::optional<ConnectionId> retry_scid;
    if (odcid) retry_scid = ConnectionId(h->dcid);
    auto started = c->StartServer(h->dcid, odcid ? odcid->View() : h->dcid, h->scid, std::move(hooks), retry_scid);
    if (!started) return;
    ++half_open_;
    by_cid_[key] = c;
    c->OnDatagram(data, len, from, ecn);
  }

  // HMAC of the ID under the listener's key: the same ID always gets the
  // same token, so it can be sent without the connection's state.
  std::array<uint8_t, 16> ResetToken(ByteView cid) const {
    Bytes msg = {'r', 'e', 's', 'e', 't'};
    msg.insert(msg.end(), cid.begin(), cid.end());
    Bytes mac = tlsengine::Hmac(tlsengine::Hash::kSha256, key_, msg);
    std::array<uint8_t, 16> t;
    std::copy(mac.begin(), mac.begin() + 16, t.begin());
    return t;
  }

  void SendStatelessReset(ByteView dcid, size_t len, const net::AddrPort& to) {
    // Smaller than what came in, so two endpoints cannot loop on resets.
    if (len <= 21) return;
    size_t n = std::min<size_t>(len - 1, 43);
    Bytes out(n);
    tlsengine::RandomBytes(out.data(), n - 16);
    out[0] = static_cast<uint8_t>((out[0] & 0x3f) | 0x40);
    auto t = ResetToken(dcid);
    std::copy(t.begin(), t.end(), out.end() - 16);
    task::Spawn(pc_->GetExecutor(), SendRaw(pc_, std::move(out), to), "quic stateless reset");
  }

  static uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }

  // A Retry token: the client's address, the first DCID and the time,
  // sealed under a key only this listener holds.
  Bytes MakeToken(ByteView odcid, const net::AddrPort& from) const {
    std::string addr = from.String();
    Bytes plain(8 + 1 + odcid.size() + addr.size());
    Writer w(plain);
    w.Uint(NowMs(), 8);
    w.U8(static_cast<uint8_t>(odcid.size()));
    w.Put(odcid);
    w.Put(AsView(addr));
    Bytes out(12 + plain.size() + kTagLen);
    tlsengine::RandomBytes(out.data(), 12);
    std::copy(plain.begin(), plain.end(), out.begin() + 12);
    auto aead = tlsengine::Aead::New(tlsengine::Cipher::kAes128Gcm, token_key_);
    if (!aead || !aead->Seal(out.data(), {}, out.data() + 12, plain.size(), out.data() + 12 + plain.size())) return {};
    return out;
  }

  struct Token {
    enum State { kNotOurs, kStale, kValid } state = kNotOurs;
    ConnectionId odcid;
  };

  // What a token says: the first DCID when it is ours and holds for this
  // address now; stale when it is ours but does not.
  Token OpenToken(ByteView token, const net::AddrPort& from) const {
    Token t;
    if (token.size() < 12 + 9 + kTagLen || token.size() > 256) return t;
    Bytes b(token.begin(), token.end());
    auto aead = tlsengine::Aead::New(tlsengine::Cipher::kAes128Gcm, token_key_);
    size_t n = b.size() - 12 - kTagLen;
    if (!aead || !aead->Open(b.data(), {}, b.data() + 12, n, b.data() + 12 + n)) return t;
    Reader r(ByteView(b.data() + 12, n));
    uint64_t at = r.Uint(8);
    uint8_t l = r.U8();
    auto odcid = r.Take(l);
    auto addr = r.Rest();
    if (!r.Ok() || l > kMaxCidLen) return t;
    t.state = Token::kStale;
    uint64_t now = NowMs();
    if (at > now + 1000 || now - at > 10'000) return t;
    if (std::string_view(reinterpret_cast<const char*>(addr.data()), addr.size()) != from.String()) return t;
    t.state = Token::kValid;
    t.odcid = ConnectionId(odcid);
    return t;
  }

  // A CONNECTION_CLOSE with INVALID_TOKEN in an Initial of our own, built
  // without any connection state. It is smaller than the Initial it answers.
  void SendInvalidToken(const Header& h, const net::AddrPort& to) {
    auto keys = InitialKeys(h.version, h.dcid, false);
    if (!keys) return;
    auto scid = ConnectionId::Random(std::clamp<uint8_t>(cfg_.transport.connection_id_length, 4, 20));
    Bytes out(128);
    Writer w(out);
    const size_t pn_len = 2;
    size_t pn_off = WriteLongHeader(w, PacketType::kInitial, h.version, h.scid, scid.View(), {}, 0, pn_len);
    size_t hdr = w.Len();
    WriteConnectionClose(w, false, error::kInvalidToken, frame::kPadding, "");
    // The header sample needs 4 bytes after the packet number.
    if (w.Len() - hdr < 4) w.Zeros(4 - (w.Len() - hdr));
    size_t payload = w.Len() - hdr;
    w.Zeros(kTagLen);
    if (!pn_off || !w.Ok()) return;
    FinishLongHeader(out.data(), pn_off, pn_len, payload + kTagLen);
    if (!keys->packet.Seal(0, ByteView(out.data(), hdr), out.data() + hdr, payload)) return;
    if (!ProtectHeader(keys->header, out.data(), w.Len(), pn_off, pn_len)) return;
    out.resize(w.Len());
    task::Spawn(pc_->GetExecutor(), SendRaw(pc_, std::move(out), to), "quic invalid token");
  }

  void SendRetry(const Header& h, const net::AddrPort& to, uint8_t cid_len) {
    auto scid = ConnectionId::Random(cid_len);
    Bytes token = MakeToken(h.dcid, to);
    if (token.empty()) return;
    Bytes out(7 + h.scid.size() + scid.len + token.size() + kTagLen);
    Writer w(out);
    uint8_t first = 0;
    tlsengine::RandomBytes(&first, 1);
    w.U8(static_cast<uint8_t>(0xc0 | (LongTypeBits(PacketType::kRetry, h.version) << 4) | (first & 0x0f)));
    w.U32(h.version);
    w.U8(static_cast<uint8_t>(h.scid.size()));
    w.Put(h.scid);
    w.U8(scid.len);
    w.Put(scid.View());
    w.Put(token);
    auto tag = RetryIntegrityTag(h.version, h.dcid, ByteView(out.data(), w.Len()));
    w.Put(tag);
    out.resize(w.Len());
    task::Spawn(pc_->GetExecutor(), SendRaw(pc_, std::move(out), to), "quic retry");
  }

  static Task<void> SendRaw(net::PacketConnPtr pc, Bytes b, net::AddrPort to) {
    auto r = co_await pc->WriteTo(std::as_bytes(std::span(b)), to);
    (void)r;
  }

  static constexpr size_t kMaxConnections = 1 << 16;

  net::PacketConnPtr pc_;
  ServerConfig cfg_;
  std::unordered_map<std::string, std::shared_ptr<ConnectionImpl>> by_cid_;
  // The connections the current socket read handed datagrams to.
  std::vector<std::shared_ptr<ConnectionImpl>> batch_;
  std::deque<std::shared_ptr<ConnectionImpl>> ready_;
  detail::Waiter ready_wait_;
  bool closed_ = false;
  size_t half_open_ = 0;
  Bytes key_, token_key_;
  // Tickets of this listener resume only here; its record lets each
  // ticket's 0-RTT in once.
  std::unique_ptr<detail::UdpReader> reader_;
  std::shared_ptr<const tlsengine::TicketKeys> tickets_ = std::make_shared<tlsengine::TicketKeys>();
  std::shared_ptr<tlsengine::EarlyDataGuard> early_guard_ = std::make_shared<tlsengine::EarlyDataGuard>();
};

}  // namespace

Task<Result<ConnectionPtr>> Dial(task::Context ctx, net::PacketConnPtr pc, net::AddrPort remote, ClientConfig cfg) {
  if (!pc) co_return Fail(Error::New("quic dial: no packet connection"));
  if (auto e = ctx.Err()) {
    (void)pc->Close();
    co_return Fail(e->Wrap("quic dial"));
  }
  detail::Role role;
  bool early = cfg.early_data;
  role.client = std::move(cfg);
  auto c = std::make_shared<ConnectionImpl>(pc, remote, std::move(role), true);
  auto reg = ctx.AfterFunc([c] { c->Abort(Error(ErrCanceled)); });
  auto r = co_await asio::co_spawn(pc->GetExecutor(), DialOn(c, net::kNoDeadline, early), asio::use_awaitable);
  reg.Stop();
  if (!r) {
    if (auto e = ctx.Err()) co_return Fail(e->Wrap("quic dial"));
  }
  co_return r;
}

Result<ListenerPtr> Listen(net::PacketConnPtr pc, ServerConfig cfg) {
  if (!pc) return Failf("quic listen: no packet connection");
  if (!cfg.tls) return Failf("quic listen: no TLS configuration");
  auto l = std::make_shared<ListenerImpl>(std::move(pc), std::move(cfg));
  l->Start();
  return ListenerPtr(l);
}

}  // namespace nimbra::quic
