/*
 * Speaks the client side of a relay protocol over a connection handed in by the caller. Connect
 * does the HTTP upgrade and a strictly ordered key exchange, and only then builds a Client. From
 * there two paths share the connection: Send, NotePreferred and the pong replies go through Queue
 * into a bounded channel that one Writer task drains, while Run reads frames into a single reused
 * buffer and turns them into callbacks. Close ends both paths, and a failure on either side leads
 * to it.
 */
#include "transport/tailscale/derp.h"

#include <sodium.h>

#include <cstring>

#include "common/http1/http1.h"
#include "common/task/spawn.h"

namespace nimbra::tailscale::derp {

namespace {

Error DerpError(std::string text) { return Error(ErrDerp).WithText("tailscale relay: " + std::move(text)); }

// Counts frames, not bytes: with packets of up to 64 KiB a stalled connection can pin about 16 MiB
// here before sends start to drop.
constexpr size_t kQueue = 256;

// Big-endian, so bytes 0, 0, 1, 0 give 256. The caller must have checked that four bytes are
// there.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

Result<Header> ParseHeader(std::span<const uint8_t> h, size_t max) {
  // Must come first: the five header bytes are read below without further checks.
  if (h.size() < kHeader) return Fail(DerpError("short frame header"));
  Header out{h[0], Get32(h.data() + 1)};
  if (out.len > max) return Fail(DerpError("frame of " + std::to_string(out.len) + " bytes exceeds the bound"));
  return out;
}

// `out` needs room for kHeader bytes. A length of 0x01020304 is written as 1, 2, 3, 4 after the
// type.
void PutHeader(uint8_t* out, uint8_t type, uint32_t n) {
  out[0] = type;
  out[1] = uint8_t(n >> 24), out[2] = uint8_t(n >> 16), out[3] = uint8_t(n >> 8), out[4] = uint8_t(n);
}

Result<Key> ParseServerKey(std::span<const uint8_t> payload) {
  // At least 8 + 32 = 40 bytes. The size test runs first, so memcmp never reads past a short
  // payload.
  if (payload.size() < sizeof kMagic + 32 || std::memcmp(payload.data(), kMagic, sizeof kMagic) != 0)
    return Fail(DerpError("bad server key frame"));
  Key k{};
  std::memcpy(k.data(), payload.data() + sizeof kMagic, 32);
  return k;
}

Result<std::vector<uint8_t>> ClientInfo(const Key& node_priv, const Key& server_pub) {
  static constexpr std::string_view kJson = R"({"version":2,"CanAckPings":true})";
  Key pub = wireguard::PublicKey(node_priv);
  // Layout: public key (32), nonce (24), MAC (16), then the encrypted JSON, which is as long as
  // the plain text. With these 32 characters of JSON that makes 104 bytes.
  std::vector<uint8_t> out(32 + crypto_box_NONCEBYTES + crypto_box_MACBYTES + kJson.size());
  std::memcpy(out.data(), pub.data(), 32);
  uint8_t* nonce = out.data() + 32;
  // A fresh nonce for each call, since the same key pair seals every box and a nonce must not
  // repeat under it.
  randombytes_buf(nonce, crypto_box_NONCEBYTES);
  if (crypto_box_easy(nonce + crypto_box_NONCEBYTES, reinterpret_cast<const uint8_t*>(kJson.data()), kJson.size(),
                      nonce, server_pub.data(), node_priv.data()) != 0)
    return Fail(DerpError("box client info: the relay's key yields no shared secret"));
  return out;
}

Result<std::string> OpenServerInfo(const Key& node_priv, const Key& server_pub, std::span<const uint8_t> payload) {
  // Guards the subtraction below from wrapping around. A payload of exactly 24 + 16 = 40 bytes
  // passes and can open to an empty string.
  if (payload.size() < crypto_box_NONCEBYTES + crypto_box_MACBYTES) return Fail(DerpError("short server info"));
  std::string out(payload.size() - crypto_box_NONCEBYTES - crypto_box_MACBYTES, '\0');
  if (crypto_box_open_easy(reinterpret_cast<uint8_t*>(out.data()), payload.data() + crypto_box_NONCEBYTES,
                           payload.size() - crypto_box_NONCEBYTES, payload.data(), server_pub.data(),
                           node_priv.data()) != 0)
    return Fail(DerpError("server info does not open"));
  return out;
}

// `data` in the result is a view into `p`, not a copy, so the event is good only as long as the
// caller's buffer stays unchanged.
Result<Event> ParseFrame(uint8_t type, std::span<const uint8_t> p) {
  Event e;
  switch (type) {
    case kRecvPacket:
      if (p.size() < 32) return Fail(DerpError("short packet frame"));
      e.kind = Event::kPacket;
      std::memcpy(e.peer.data(), p.data(), 32);
      e.data = p.subspan(32);
      return e;
    case kPeerGone:
      if (p.size() < 32) return Fail(DerpError("short peer-gone frame"));
      e.kind = Event::kPeerGone;
      std::memcpy(e.peer.data(), p.data(), 32);
      // The reason byte is optional: a frame of just the 32-byte key counts as reason 0.
      e.reason = p.size() > 32 ? p[32] : 0;
      return e;
    case kPing:
      if (p.size() < 8) return Fail(DerpError("short ping frame"));
      e.kind = Event::kPing;
      e.data = p.first(8);
      return e;
    case kKeepAlive: e.kind = Event::kKeepAlive; return e;
    case kHealth:
      e.kind = Event::kHealth;
      // Health text is cut at 256 bytes rather than refused.
      e.data = p.first(std::min<size_t>(p.size(), 256));
      return e;
    case kRestarting:
      if (p.size() < 8) return Fail(DerpError("short restarting frame"));
      e.kind = Event::kRestarting;
      e.reconnect_ms = Get32(p.data());
      e.try_for_ms = Get32(p.data() + 4);
      return e;
    default: return e;  // unknown types are skipped
  }
}

// ---------------------------------------------------------------------------
// The client

Client::Client(net::ConnPtr c, Key server)
    : c_(std::move(c)), server_(server), out_(std::make_unique<task::Channel<pool::Buffer>>(c_->GetExecutor(), kQueue)) {}

Client::~Client() { Close(); }

namespace {

// Reads one whole frame into buf (which holds kMaxFrame).
Task<Result<Header>> ReadFrame(net::Conn& c, std::vector<uint8_t>& buf, size_t max) {
  // The header gets its own small array, so the payload starts at offset 0 of `buf`.
  uint8_t h[kHeader];
  auto r = co_await net::ReadFull(c, net::MutableBytes(reinterpret_cast<std::byte*>(h), kHeader));
  if (!r) co_return Fail(r.error());
  // The bound is checked before the payload is read; as long as `max` is no larger than `buf`, the
  // read below cannot overrun it.
  auto hd = ParseHeader(std::span<const uint8_t>(h, kHeader), max);
  if (!hd) co_return Fail(hd.error());
  // An empty payload leaves the previous frame's bytes in `buf`, so callers must go by the
  // returned length.
  if (hd->len) {
    r = co_await net::ReadFull(c, net::MutableBytes(reinterpret_cast<std::byte*>(buf.data()), hd->len));
    if (!r) co_return Fail(r.error());
  }
  co_return *hd;
}

}  // namespace

Task<Result<std::shared_ptr<Client>>> Client::Connect(net::ConnPtr c, std::string host, const Key& node_priv) {
  std::string req = "GET /derp HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n";
  auto w = co_await c->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(req.data()), req.size()));
  if (!w) co_return Fail(DerpError("upgrade: " + w.error().Message()));
  auto head = co_await http1::ReadHead(*c, 16384);
  if (!head) co_return Fail(DerpError("upgrade: " + head.error().Message()));
  auto resp = http1::ParseResponse(head->text);
  if (!resp) co_return Fail(DerpError("upgrade: " + resp.error().Message()));
  if (resp->status != 101) co_return Fail(DerpError("upgrade refused: status " + std::to_string(resp->status)));
  // The read of the head may already have taken in the first relay frames. They are put back in
  // front of the stream, so from here on reads must use `conn`, not `c`.
  auto conn = http1::PutBack(c, std::move(head->rest));
  std::vector<uint8_t> buf(kMaxFrame);
  // Uses the tighter 1024-byte bound, as nothing about the relay has been checked yet.
  auto f = co_await ReadFrame(*conn, buf, kMaxServerKeyFrame);
  if (!f) co_return Fail(DerpError("read server key: " + f.error().Message()));
  if (f->type != kServerKey) co_return Fail(DerpError("the relay did not start with its key"));
  auto server = ParseServerKey(std::span<const uint8_t>(buf.data(), f->len));
  if (!server) co_return Fail(server.error());
  // The key the 101 announced, when it did, must be the one of the frame.
  if (auto announced = resp->header.Get("Derp-Public-Key"); !announced.empty()) {
    auto k = wireguard::KeyFromHex(announced);
    if (!k || *k != *server) co_return Fail(DerpError("the relay's key differs from its announcement"));
  }
  auto info = ClientInfo(node_priv, *server);
  if (!info) co_return Fail(info.error());
  // Header and payload go out as one buffer in a single write.
  std::vector<uint8_t> msg(kHeader + info->size());
  PutHeader(msg.data(), kClientInfo, uint32_t(info->size()));
  std::memcpy(msg.data() + kHeader, info->data(), info->size());
  w = co_await conn->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(msg.data()), msg.size()));
  if (!w) co_return Fail(DerpError("send client info: " + w.error().Message()));
  // The relay answers with ServerInfo before anything else it sends us.
  f = co_await ReadFrame(*conn, buf, kMaxFrame);
  if (!f) co_return Fail(DerpError("read server info: " + f.error().Message()));
  if (f->type != kServerInfo) co_return Fail(DerpError("the relay did not answer with its info"));
  // Opening the box shows that the relay holds the private half of its key. The JSON itself is not
  // used further.
  auto json = OpenServerInfo(node_priv, *server, std::span<const uint8_t>(buf.data(), f->len));
  if (!json) co_return Fail(json.error());
  // The constructor is private, which rules out make_shared.
  auto self = std::shared_ptr<Client>(new Client(conn, *server));
  // Hands the handshake's buffer over for Run, which relies on frame_ already being kMaxFrame
  // long.
  self->frame_ = std::move(buf);
  co_return self;
}

// Copies both parts into one frame before returning, so callers may pass views of short-lived
// memory. False means closed or full.
bool Client::Queue(uint8_t type, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = a.size() + b.size();
  pool::Buffer buf(kHeader + n);
  auto* p = reinterpret_cast<uint8_t*>(buf.Storage().data());
  PutHeader(p, type, uint32_t(n));
  if (!a.empty()) std::memcpy(p + kHeader, a.data(), a.size());
  if (!b.empty()) std::memcpy(p + kHeader + a.size(), b.data(), b.size());
  buf.Extend(kHeader + n);
  bool start = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    // Decided under the lock, so concurrent first sends start just one writer. It starts here and
    // not in the constructor because shared_from_this needs an existing owner.
    start = !writer_started_;
    writer_started_ = true;
  }
  if (start) task::Spawn(c_->GetExecutor(), Writer(shared_from_this()), "tailscale relay writer");
  return out_->try_send(boost::system::error_code{}, std::move(buf));
}

bool Client::Send(const Key& dst, std::span<const uint8_t> packet) {
  if (packet.size() > kMaxPacket) return false;
  return Queue(kSendPacket, std::span<const uint8_t>(dst.data(), dst.size()), packet);
}

bool Client::NotePreferred(bool home) {
  uint8_t b = home ? 1 : 0;
  return Queue(kNotePreferred, std::span<const uint8_t>(&b, 1));
}

// The only place that writes after the handshake, so frames cannot interleave. Its `self` keeps
// the client alive until the channel closes or a write fails.
Task<void> Client::Writer(std::shared_ptr<Client> self) {
  for (;;) {
    auto [ec, b] = co_await self->out_->async_receive(use_nothrow);
    if (ec) co_return;
    auto w = co_await self->c_->Write(b.Content());
    if (!w) {
      // Also closes the connection Run is reading from, so a write failure does not leave the
      // reader waiting on its own.
      self->Close();
      co_return;
    }
  }
}

Task<Result<>> Client::Run(OnPacket on_packet, OnGone on_gone, std::chrono::steady_clock::duration idle) {
  for (;;) {
    (void)c_->SetReadDeadline(net::Clock::now() + idle);
    auto f = co_await ReadFrame(*c_, frame_, kMaxFrame);
    if (!f) {
      Close();
      co_return Fail(DerpError("read: " + f.error().Message()));
    }
    auto e = ParseFrame(f->type, std::span<const uint8_t>(frame_.data(), f->len));
    if (!e) {
      Close();
      co_return Fail(e.error());
    }
    switch (e->kind) {
      case Event::kPacket:
        // Passes a mutable view into frame_, past the sender's key. ParseFrame has refused
        // anything under 32 bytes, so the subtraction cannot wrap. The next read overwrites these
        // bytes: the callback must copy what it wants to keep.
        on_packet(e->peer, std::span<uint8_t>(frame_.data() + 32, f->len - 32));
        break;
      case Event::kPeerGone: on_gone(e->peer); break;
      // Echoes the eight ping bytes. The result is ignored, so with a full queue the pong is
      // dropped and reading goes on.
      case Event::kPing: Queue(kPong, e->data); break;
      case Event::kRestarting:
        Close();
        co_return Fail(DerpError("the relay is restarting"));
      default: break;
    }
  }
}

// May be called repeatedly and from several tasks: the flag lets only the first call through, and
// the lock is released before the channel and connection are closed.
void Client::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  out_->close();
  (void)c_->Close();
}

}  // namespace nimbra::tailscale::derp
