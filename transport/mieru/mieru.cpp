/*
 * Turns a base64 traffic pattern into a checked Shape, and runs both ends of a session protocol
 * over shared TCP or UDP underlays. The client reuses or dials an underlay, opens a session on it,
 * writes a request and strips the reply from the front of the stream. The server finds the user by
 * trying keys on the first sealed metadata, starts an underlay, and a task per session reads the
 * request and queues the result for Accept. PacketConn then carries SOCKS5 UDP packets as frames
 * inside a session. Store must come before Start, and Start before DialStream or Accept. State
 * shared between calls sits behind mu_, which no coroutine here holds across a co_await.
 */
#include "transport/mieru/mieru.h"

#include <cstring>

#include "common/net/wrapper.h"
#include "common/net/wrappers.h"
#include "common/task/runtime.h"
#include "common/socks5/addr.h"
#include "common/task/spawn.h"
#include "transport/socks5/socks5.h"

namespace nimbra::mieru {

using namespace std::chrono_literals;

// --- traffic patterns ------------------------------------------------------------

namespace {

// Returns -1 for characters outside the alphabet, '=' included, so the caller has to deal with
// padding first.
int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet, padded, nothing else.
Result<std::vector<std::byte>> DecodeStdBase64(std::string_view s) {
  if (s.size() % 4 != 0) return Fail(ErrTrafficPattern);
  std::vector<std::byte> out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + k];
      // Padding counts only in the last two places of the last group. An '=' elsewhere falls
      // through to B64Value and fails.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // After one '=' only another may follow: "QQ=A" is refused here.
      if (pad) return Fail(ErrTrafficPattern);
      v[k] = B64Value(c);
      if (v[k] < 0) return Fail(ErrTrafficPattern);
    }
    // Four 6-bit values make 24 bits. "QUI=" gives 16, 20, 8 and 0, so n is 0x414200; with one pad
    // the bytes 0x41 and 0x42 are kept and the last one is dropped.
    const uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out.push_back(std::byte(n >> 16));
    if (pad < 2) out.push_back(std::byte(n >> 8));
    if (pad < 1) out.push_back(std::byte(n));
  }
  return out;
}

// A varint at b[i], advancing i; nullopt when cut or longer than 10 bytes.
std::optional<uint64_t> Varint(Bytes b, size_t& i) {
  uint64_t v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (i >= b.size()) return std::nullopt;
    const uint8_t c = uint8_t(b[i++]);
    // The lowest seven bits come first: 0xac 0x02 gives 44 + (2 << 7) = 300.
    v |= uint64_t(c & 0x7f) << shift;
    if (!(c & 0x80)) return v;
  }
  return std::nullopt;
}

// One field of a message.
struct Field {
  uint32_t number = 0;
  int wire = 0;
  uint64_t value = 0;  // varint
  // A view into the message and not a copy, so it must not outlive the bytes being parsed. It is
  // filled for wire type 2 only, as value is for type 0.
  Bytes bytes;         // length-delimited
};

// Calls `each` with every field of b; fails when one is cut or malformed.
template <class Fn>
Result<> ForEachField(Bytes b, Fn&& each) {
  size_t i = 0;
  while (i < b.size()) {
    auto key = Varint(b, i);
    // The key packs the field number above three bits of wire type: 0x1a is field 3 with type 2.
    // Number 0 and numbers above 29 bits are not valid in protobuf.
    if (!key || (*key >> 3) == 0 || (*key >> 3) > 0x1fffffff) return Fail(ErrTrafficPattern);
    Field f;
    f.number = uint32_t(*key >> 3);
    f.wire = int(*key & 7);
    switch (f.wire) {
      case 0: {
        auto v = Varint(b, i);
        if (!v) return Fail(ErrTrafficPattern);
        f.value = *v;
        break;
      }
      case 1:
        // i never passes b.size(), so this subtraction cannot wrap.
        if (b.size() - i < 8) return Fail(ErrTrafficPattern);
        i += 8;
        break;
      case 2: {
        auto n = Varint(b, i);
        // The length is compared with what is left instead of adding it to i, because a huge
        // varint could make the sum wrap.
        if (!n || *n > b.size() - i) return Fail(ErrTrafficPattern);
        f.bytes = b.subspan(i, size_t(*n));
        i += size_t(*n);
        break;
      }
      case 5:
        if (b.size() - i < 4) return Fail(ErrTrafficPattern);
        i += 4;
        break;
      // Other wire types give no length to skip by, so the walk cannot go on.
      default:
        return Fail(ErrTrafficPattern);
    }
    NIMBRA_TRY_VOID(each(f));
  }
  return Ok();
}

// Guards a known field before its value is used. With the wrong wire type, value or bytes would
// still hold its default and be taken for real input.
Result<> Want(const Field& f, int wire) {
  if (f.wire != wire) return Fail(ErrTrafficPattern);
  return Ok();
}

// An int32 field: negative values come as ten-byte varints.
int64_t Int32Of(const Field& f) { return int64_t(int32_t(uint32_t(f.value))); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The fields as the message carries them, before their ranges are checked.
struct RawShape {
  Shape shape;
  // Kept wider than the Shape members they end up in, so that CheckShape sees a negative or
  // oversized number before it is narrowed.
  int64_t nonce_type = 0, min_len = 0, max_len = 0, sleep_ms = 0;
  std::vector<std::string> hex;
};

// Walks the message with ForEachField and goes down into fields 3 and 4 the same way. Unknown
// field numbers are ignored, absent fields keep their zero defaults, and a repeated number
// overwrites the earlier one, while the hex strings add up. An empty message therefore yields a
// default shape. Only structure and wire types are checked here; ranges are left to CheckShape.
Result<RawShape> ParseShape(Bytes message) {
  RawShape r;
  auto top = [&r](const Field& f) -> Result<> {
    switch (f.number) {
      case 1:
      // Their wire type is checked, but their values are not kept.
      case 2:
        return Want(f, 0);
      case 3:
        NIMBRA_TRY_VOID(Want(f, 2));
        return ForEachField(f.bytes, [&r](const Field& g) -> Result<> {
          if (g.number == 1) {
            NIMBRA_TRY_VOID(Want(g, 0));
            r.shape.tcp_fragment = g.value != 0;
          } else if (g.number == 2) {
            NIMBRA_TRY_VOID(Want(g, 0));
            r.sleep_ms = Int32Of(g);
          }
          return Ok();
        });
      case 4:
        NIMBRA_TRY_VOID(Want(f, 2));
        return ForEachField(f.bytes, [&r](const Field& g) -> Result<> {
          switch (g.number) {
            case 1: NIMBRA_TRY_VOID(Want(g, 0)); r.nonce_type = Int32Of(g); break;
            case 2: NIMBRA_TRY_VOID(Want(g, 0)); r.shape.nonce_every_datagram = g.value != 0; break;
            case 3: NIMBRA_TRY_VOID(Want(g, 0)); r.min_len = Int32Of(g); break;
            case 4: NIMBRA_TRY_VOID(Want(g, 0)); r.max_len = Int32Of(g); break;
            case 5:
              NIMBRA_TRY_VOID(Want(g, 2));
              r.hex.emplace_back(reinterpret_cast<const char*>(g.bytes.data()), g.bytes.size());
              break;
            default: break;
          }
          return Ok();
        });
      default:
        return Ok();
    }
  };
  NIMBRA_TRY_VOID(ForEachField(message, top));
  return r;
}

// Checks each number before casting it to its narrower member, then decodes the hex strings into
// byte prefixes. The first bad value ends the check with a message naming it.
Result<Shape> CheckShape(RawShape r) {
  auto bad = [](std::string what) { return Fail(Error(ErrTrafficPattern, "mieru: " + what)); };
  if (r.sleep_ms < 0 || r.sleep_ms > int64_t(kMaxFragmentSleepMs))
    return bad(fmt::format("TCP fragment sleep {} ms is outside 0..{}", r.sleep_ms, kMaxFragmentSleepMs));
  r.shape.fragment_sleep_ms = uint32_t(r.sleep_ms);
  // Has to come before the cast below, which would accept any number as a NonceKind.
  if (r.nonce_type < 0 || r.nonce_type > 3) return bad(fmt::format("unknown nonce type {}", r.nonce_type));
  r.shape.nonce = Shape::NonceKind(r.nonce_type);
  const int64_t top = int64_t(kMaxShapedNonce);
  if (r.min_len < 0 || r.min_len > top || r.max_len < 0 || r.max_len > top)
    return bad(fmt::format("nonce lengths must be within 0..{}", top));
  // A max of 0 is exempt from the comparison: min 5 with max 0 passes, min 5 with max 4 fails.
  if (r.max_len && r.min_len > r.max_len) return bad("nonce min length is above its max length");
  r.shape.nonce_min = uint8_t(r.min_len);
  r.shape.nonce_max = uint8_t(r.max_len);
  for (const auto& h : r.hex) {
    // An odd length must be refused before the loop, which reads h[i + 1] for each pair.
    if (h.empty() || h.size() % 2 || h.size() / 2 > kMaxShapedNonce)
      return bad(fmt::format("custom nonce {:?} must be 1 to {} bytes of hex", h, kMaxShapedNonce));
    std::vector<std::byte> bytes;
    for (size_t i = 0; i < h.size(); i += 2) {
      const int hi = HexDigit(h[i]), lo = HexDigit(h[i + 1]);
      if (hi < 0 || lo < 0) return bad(fmt::format("custom nonce {:?} is not hex", h));
      // "4a" gives 4 << 4 | 10, which is 0x4a.
      bytes.push_back(std::byte(hi << 4 | lo));
    }
    r.shape.nonce_prefixes.push_back(std::move(bytes));
  }
  if (r.shape.nonce == Shape::NonceKind::kFixed && r.shape.nonce_prefixes.empty())
    return bad("a fixed nonce needs a custom hex string");
  // A member of a parameter is not moved implicitly, so without std::move the shape would be
  // copied.
  return std::move(r.shape);
}

}  // namespace

// Keeps the decoded bytes as they are and parses them once only to reject broken input. Values out
// of range still pass here and are caught by ShapeOf. Empty text is valid and leaves the message
// empty.
Result<TrafficPattern> DecodeTrafficPattern(std::string_view text) {
  TrafficPattern p;
  if (text.empty()) return p;
  NIMBRA_TRY(p.message, DecodeStdBase64(text));
  NIMBRA_TRY_VOID(ParseShape(p.message));
  return p;
}

// Parses the stored bytes again and then checks the ranges. Both Store methods call this before
// they change anything, so a bad pattern leaves the previous configuration in place.
Result<Shape> ShapeOf(const TrafficPattern& p) {
  NIMBRA_TRY(auto raw, ParseShape(p.message));
  return CheckShape(std::move(raw));
}

Result<> ValidateTrafficPattern(const TrafficPattern& p) {
  NIMBRA_TRY_VOID(ShapeOf(p));
  return Ok();
}

// --- client ----------------------------------------------------------------------

size_t SessionsPerUnderlay(MultiplexingLevel l) {
  // A level without a case of its own gets the default of 4.
  switch (l) {
    case MultiplexingLevel::kOff: return 1;
    case MultiplexingLevel::kMiddle: return 16;
    case MultiplexingLevel::kHigh: return 64;
    default: return 4;
  }
}

namespace {

// The shift DialStream applies to 512 MiB: 0 keeps 512 MiB, 1 gives 1 GiB, 2 gives 2 GiB and 3
// gives 4 GiB.
int TrafficFactor(MultiplexingLevel l) {
  switch (l) {
    case MultiplexingLevel::kOff: return 0;
    case MultiplexingLevel::kMiddle: return 2;
    case MultiplexingLevel::kHigh: return 3;
    default: return 1;
  }
}

uint32_t RandomU32() {
  uint32_t v;
  aead::RandomBytes(MutBytes(reinterpret_cast<std::byte*>(&v), sizeof v));
  return v;
}

// The port of one binding: the port, or one drawn from its range.
std::optional<uint16_t> PickPort(const PortBinding& b) {
  // A valid single port wins, and the range is then not looked at.
  if (b.port > 0 && b.port <= 65535) return uint16_t(b.port);
  const auto dash = b.port_range.find('-');
  if (dash == std::string::npos) return std::nullopt;
  int lo = 0, hi = 0;
  try {
    lo = std::stoi(b.port_range.substr(0, dash));
    hi = std::stoi(b.port_range.substr(dash + 1));
  } catch (...) {
    return std::nullopt;
  }
  if (lo < 1 || hi > 65535 || lo > hi) return std::nullopt;
  // Both ends are included: for 7000-7009 the remainder runs over 0..9, giving ports 7000 to 7009.
  return uint16_t(lo + int(RandomU32() % uint32_t(hi - lo + 1)));
}

// The client's stream: the server's reply is taken off the front before the
// first byte reaches the caller, and dropping it closes the session.
class ClientStream final : public net::WrapperConn {
 public:
  // The server wraps its sessions in this class too, with reply_pending false, just for the close
  // on destruction.
  ClientStream(SessionPtr s, bool reply_pending) : WrapperConn(s), pending_(reply_pending) {}
  ~ClientStream() override { (void)conn_->Close(); }

  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    // Still set on the first read when DialStream did not wait for the reply. Otherwise ReadReply
    // has already cleared it.
    if (pending_) {
      auto r = co_await ReadReply();
      if (!r) co_return Fail(r.error());
    }
    // Bytes that arrived behind the reply go out before anything new is read, or the stream would
    // be out of order. What does not fit in buf stays for the next call.
    if (!rest_.empty()) {
      const size_t n = std::min(buf.size(), rest_.size());
      std::memcpy(buf.data(), rest_.data(), n);
      rest_.erase(rest_.begin(), rest_.begin() + ptrdiff_t(n));
      co_return n;
    }
    co_return co_await conn_->Read(buf);
  }

  // Reads until the whole reply is in; bytes after it are kept.
  Task<Result<>> ReadReply() {
    std::byte b[512];
    while (pending_) {
      auto r = co_await conn_->Read(net::MutableBytes(b, sizeof b));
      if (!r) co_return Fail(r.error().Wrap("mieru: read reply"));
      rest_.insert(rest_.end(), b, b + *r);
      auto p = ParseReply(rest_);
      if (!p) co_return Fail(p.error());
      // The second value is the length of the reply, 0 while it is still incomplete. The buffer
      // may grow to 262 bytes before an unfinished reply counts as an error.
      if (p->second == 0) {
        if (rest_.size() > 262) co_return Fail(ErrRequest);
        continue;
      }
      if (p->first != 0) co_return Fail(socks5::MakeError(p->first).Wrap("mieru"));
      // Removes the reply alone, so payload read in the same chunk is left for Read.
      rest_.erase(rest_.begin(), rest_.begin() + ptrdiff_t(p->second));
      pending_ = false;
    }
    co_return Ok();
  }

 private:
  bool pending_;
  // Holds the partial reply while pending_ is set, and afterwards the payload that came with it.
  std::vector<std::byte> rest_;
};

}  // namespace

Result<> Client::Store(ClientConfig c) {
  if (c.user.empty() || c.user.size() > kMaxUserName) return Fail(Error::New("mieru: invalid user name"));
  if (c.password.empty()) return Fail(Error::New("mieru: password is empty"));
  if (c.ports.empty()) return Fail(Error::New("mieru: no server port"));
  if (c.server_ip.empty() && c.server_domain.empty()) return Fail(Error::New("mieru: no server address"));
  // Filled in before the configuration is saved, so later code can call now without testing it.
  if (!c.now) c.now = SystemUnixTime;
  NIMBRA_TRY(auto shape, ShapeOf(c.traffic_pattern));
  std::lock_guard l(mu_);
  // Must run before the move of c below, which takes the user name and password away.
  hashed_ = HashPassword(c.user, c.password);
  shape_ = std::make_shared<const Shape>(std::move(shape));
  cfg_ = std::move(c);
  return Ok();
}

Result<ClientConfig> Client::Load() const {
  std::lock_guard l(mu_);
  if (!cfg_) return Fail(Error::New("mieru: no client configuration"));
  return *cfg_;
}

// The resolver is not required here; NewUnderlay tests for it at the point of use.
Result<> Client::Start() {
  std::lock_guard l(mu_);
  if (!cfg_ || !cfg_->dial_tcp || !cfg_->listen_udp) return Fail(Error::New("mieru: client has no dialer"));
  running_ = true;
  return Ok();
}

Result<> Client::Stop() {
  std::vector<UnderlayPtr> all;
  {
    std::lock_guard l(mu_);
    running_ = false;
    // The list is taken out under the lock and closed after it is released, so no Close call runs
    // with mu_ held.
    all.swap(underlays_);
  }
  for (auto& u : all) u->Close(Error(ErrNotRunning));
  return Ok();
}

size_t Client::NumUnderlays() const {
  std::lock_guard l(mu_);
  size_t n = 0;
  // Closed underlays stay in the list until the next DialStream prunes it, so they have to be
  // skipped in the count.
  for (auto& u : underlays_) n += u->IsClosed() ? 0 : 1;
  return n;
}

// Dials one underlay to a randomly drawn binding and starts it; adding it to the list is left to
// DialStream. A configured server_ip wins over the domain. The session key is derived once, from
// the time slot at this moment, and handed to the underlay with the current shape.
Task<Result<UnderlayPtr>> Client::NewUnderlay(task::Context ctx, const ClientConfig& c) {
  const auto& binding = c.ports[RandomU32() % c.ports.size()];
  auto port = PickPort(binding);
  if (!port) co_return Fail(Error::New("mieru: invalid server port"));
  std::string host = c.server_ip;
  if (host.empty()) {
    host = c.server_domain;
    // Without this flag the TCP path passes the domain on to dial_tcp as a name.
    if (c.bypass_dialer_dns && c.resolve) {
      auto ip = co_await c.resolve(ctx, c.server_domain);
      if (!ip) co_return Fail(ip.error());
      host = ip->to_string();
    }
  }
  Underlay::Options o;
  o.user = c.user;
  o.now = c.now;
  o.mtu = c.mtu;
  {
    std::lock_guard l(mu_);
    o.key = KeyAt(hashed_, KeySlot(c.now()));
    o.shape = shape_;
  }
  if (binding.protocol == TransportProtocol::kUDP) {
    // The UDP path needs a numeric address for AddrPort, so a host that is still a name is
    // resolved here whatever the flag says. With no resolver the parse error is returned.
    auto ip = net::ParseIP(host);
    if (!ip) {
      if (!c.resolve) co_return Fail(ip.error());
      auto r = co_await c.resolve(ctx, host);
      if (!r) co_return Fail(r.error());
      ip = *r;
    }
    const net::AddrPort server(*ip, *port);
    auto pc = co_await c.listen_udp(ctx, server);
    if (!pc) co_return Fail(pc.error());
    auto u = Underlay::NewUdpClient(*pc, server, std::move(o));
    if (!u) {
      (void)(*pc)->Close();
      co_return Fail(u.error());
    }
    (*u)->Start();
    co_return *u;
  }
  // A colon in the host means an IPv6 literal, which needs brackets to keep the port apart: ::1
  // with port 443 becomes [::1]:443.
  const std::string addr =
      host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(*port) : host + ":" + std::to_string(*port);
  auto conn = co_await c.dial_tcp(ctx, addr);
  if (!conn) co_return Fail(conn.error());
  auto u = Underlay::NewTcp(*conn, std::move(o));
  if (!u) {
    (void)(*conn)->Close();
    co_return Fail(u.error());
  }
  (*u)->Start();
  co_return *u;
}

// Picks the first open underlay with room for another session, or dials a new one, then opens a
// session and sends the request. Failures after the stream exists need no explicit cleanup,
// because dropping the stream closes the session.
Task<Result<net::ConnPtr>> Client::DialStream(task::Context ctx, socks5::Addr target, bool udp) {
  std::optional<ClientConfig> cfg;
  UnderlayPtr u;
  {
    std::lock_guard l(mu_);
    if (!running_ || !cfg_) co_return Fail(ErrNotRunning);
    // Copied so that the rest of the call works on one consistent configuration after the lock is
    // gone, even if Store replaces it meanwhile.
    cfg = *cfg_;
    const size_t per = SessionsPerUnderlay(cfg->multiplexing);
    const uint64_t traffic_cap = (uint64_t(512) << 20) << TrafficFactor(cfg->multiplexing);
    std::erase_if(underlays_, [](const UnderlayPtr& x) { return x->IsClosed(); });
    for (auto& x : underlays_) {
      if (x->NumSessions() >= per) continue;
      // A UDP underlay's key must stay inside the server's window; a TCP one
      // is retired after enough traffic.
      if (x->IsUdp() ? net::Clock::now() - x->Created() > 1min : x->Traffic() > traffic_cap) continue;
      // With multiplexing off an underlay is not reused, even when its one session has ended.
      if (cfg->multiplexing == MultiplexingLevel::kOff) continue;
      u = x;
      break;
    }
  }
  // The dial runs without the lock, so two calls at the same time may each create an underlay, and
  // both are then listed for reuse.
  if (!u) {
    auto n = co_await NewUnderlay(ctx, *cfg);
    if (!n) co_return Fail(n.error());
    u = *n;
    std::lock_guard l(mu_);
    // Stop may have run during the dial. It has already emptied the list and could not see this
    // underlay, so it must be closed here.
    if (!running_) {
      u->Close(Error(ErrNotRunning));
      co_return Fail(ErrNotRunning);
    }
    underlays_.push_back(u);
  }
  auto s = u->OpenSession();
  if (!s) co_return Fail(s.error());
  const bool wait = cfg->handshake != HandshakeMode::kNoWait;
  // The reply is marked pending in both modes. If nobody waits below, the caller's first Read
  // consumes it.
  auto stream = std::make_shared<ClientStream>(*s, true);
  auto req = EncodeRequest(udp ? kCmdUDPAssociate : kCmdConnect, target);
  // Closes the session if the context ends while the request and reply are under way. reg.Stop()
  // below unties the two, so that a later cancel does not touch a stream already handed out.
  auto reg = ctx.AfterFunc([s = *s] { (void)s->Close(); });
  auto w = co_await stream->Write(req);
  if (!w) co_return Fail(w.error());
  if (wait) {
    auto r = co_await stream->ReadReply();
    if (!r) co_return Fail(r.error());
  }
  reg.Stop();
  // The context may have ended before the callback was stopped and the session may be closed, so
  // success is not reported.
  if (auto err = ctx.Err()) co_return Fail(*err);
  co_return net::ConnPtr(stream);
}

// --- server ----------------------------------------------------------------------

Result<> Server::Store(ServerConfig c) {
  std::vector<User> users;
  for (const auto& u : c.users) {
    // Empty, over-long and repeated names are skipped, as peers do.
    if (u.name.empty() || u.name.size() > kMaxUserName || u.password.empty()) continue;
    bool dup = false;
    // The first entry with a name wins, and later ones are dropped along with their passwords.
    for (const auto& x : users) dup = dup || x.name == u.name;
    if (dup) continue;
    users.push_back({u.name, HashPassword(u.name, u.password)});
  }
  if (users.empty()) return Fail(Error::New("mieru: no valid user"));
  if (!c.now) c.now = SystemUnixTime;
  NIMBRA_TRY(auto shape, ShapeOf(c.traffic_pattern));
  std::lock_guard l(mu_);
  users_ = std::move(users);
  shape_ = std::make_shared<const Shape>(std::move(shape));
  cfg_ = std::move(c);
  {
    // keys_mu_ is taken inside mu_, the same order as in Discover. Reversing it in one place could
    // deadlock.
    std::lock_guard k(keys_mu_);
    // KeysOf notices only a new time slot or a changed number of users. Without the clear, a new
    // list of equal length would go on using the old users' keys.
    keys_.clear();
  }
  return Ok();
}

Result<> Server::Start() {
  std::lock_guard l(mu_);
  if (!cfg_) return Fail(Error::New("mieru: no server configuration"));
  // A repeated Start keeps the current replay filter and what it has recorded.
  if (running_) return Ok();
  std::function<ssmethod::ReplayFilter::Clock::time_point()> now;
  if (cfg_->steady_now) now = cfg_->steady_now;
  replay_ = std::make_unique<ssmethod::ReplayFilter>(ssmethod::ReplayFilter::kPerGeneration, 6min, now);
  running_ = true;
  return Ok();
}

Result<> Server::Stop() {
  // Declared outside the locked block, so the queued connections are destroyed, and their sessions
  // closed, after mu_ is released.
  std::deque<Accepted> dropped;
  {
    std::lock_guard l(mu_);
    if (!running_) return Ok();
    running_ = false;
    dropped.swap(ready_);
  }
  // Wakes a waiting Accept, which then finds running_ false and fails.
  ready_wake_->Notify();
  return Ok();
}

Task<Result<Accepted>> Server::Accept() {
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (!running_) co_return Fail(ErrNotRunning);
      if (!ready_.empty()) {
        Accepted a = std::move(ready_.front());
        ready_.pop_front();
        co_return a;
      }
    }
    // Waits without the lock. The loop then checks both conditions again, since a wake-up may mean
    // a stop or an entry another caller has already taken.
    co_await ready_wake_->Wait();
  }
}

// Returns a user's three keys from a cache that is rebuilt for all users when the time slot or the
// number of users changes. The caller holds mu_ and keys_mu_ and passes an index below
// users_.size(). The reference is good only until the next rebuild, so Discover copies the array
// before unlocking.
const std::array<Key, 3>& Server::KeysOf(size_t user, int64_t now) {
  const int64_t slot = KeySlot(now);
  if (slot != keys_slot_ || keys_.size() != users_.size()) {
    keys_.clear();
    for (const auto& u : users_) keys_.push_back(KeysAround(u.hashed, now));
    keys_slot_ = slot;
  }
  return keys_[user];
}

// Finds out who sealed the metadata by trying to open it with each candidate's three keys. Users
// whose name matches the hint in the nonce go first; the others follow unless the hint is
// mandatory. The worst case is three attempts per user, so 100 users can cost 300. No result means
// that no key fitted or that the opened metadata was malformed.
std::optional<Server::Found> Server::Discover(const Nonce& nonce, Bytes sealed) {
  bool mandatory;
  int64_t now;
  std::vector<std::string> names;
  {
    std::lock_guard l(mu_);
    if (!cfg_) return std::nullopt;
    mandatory = cfg_->user_hint_mandatory;
    now = cfg_->now();
    for (const auto& u : users_) names.push_back(u.name);
  }
  std::vector<size_t> order;
  for (size_t i = 0; i < names.size(); ++i)
    if (HintMatches(names[i], nonce)) order.push_back(i);
  if (!mandatory)
    for (size_t i = 0; i < names.size(); ++i)
      if (!HintMatches(names[i], nonce)) order.push_back(i);
  std::array<std::byte, kMetaSize> plain;
  for (size_t i : order) {
    std::array<Key, 3> keys;
    {
      std::lock_guard l(mu_);
      std::lock_guard k(keys_mu_);
      // The names were copied under an earlier lock, and a Store since then may have left fewer
      // users.
      if (i >= users_.size()) continue;
      keys = KeysOf(i, now);
    }
    for (const auto& key : keys) {
      auto a = aead::NewXChaCha20Poly1305(key);
      if (!a) continue;
      if (!(*a)->Open(nonce, sealed, plain.data())) continue;
      auto m = DecodeMeta(plain, true);
      // The key did open the data, so trying further keys would be pointless.
      if (!m) return std::nullopt;
      return Found{names[i], key, *m};
    }
  }
  return std::nullopt;
}

void Server::Hand(SessionPtr s) {
  // Fetched first because s is moved in the call below, where the order in which arguments are
  // evaluated is not fixed.
  auto ex = s->GetExecutor();
  // Passing shared_from_this() keeps the server alive for as long as the task runs.
  task::Spawn(ex, ReadRequest(shared_from_this(), std::move(s)), "mieru-request");
}

Task<void> Server::ReadRequest([[maybe_unused]] std::shared_ptr<Server> self, SessionPtr s) {
  // The session's first bytes are the request; 10 s to get them in.
  (void)s->SetReadDeadline(net::Clock::now() + 10s);
  // Created before the first read so that each early co_return drops it and thereby closes the
  // session.
  auto stream = std::make_shared<ClientStream>(s, false);
  std::vector<std::byte> got;
  std::byte b[512];
  for (;;) {
    auto r = co_await s->Read(net::MutableBytes(b, sizeof b));
    if (!r) co_return;
    got.insert(got.end(), b, b + *r);
    auto p = ParseRequest(got);
    if (!p) co_return;
    // As with the reply, 0 means the request is incomplete, and reading goes on up to the same
    // 262-byte limit.
    if (p->second == 0) {
      if (got.size() > 262) co_return;
      continue;
    }
    (void)s->SetReadDeadline(net::kNoDeadline);
    got.erase(got.begin(), got.begin() + ptrdiff_t(p->second));
    Accepted a;
    a.user = s->User();
    a.request = std::move(p->first);
    if (!got.empty()) {
      // Bytes the client sent along with its request (no-wait handshake).
      pool::Buffer early(got.size());
      std::memcpy(early.Data(), got.data(), got.size());
      a.conn = std::make_shared<net::CachedConn>(stream, std::move(early));
    } else {
      a.conn = stream;
    }
    {
      std::lock_guard l(mu_);
      // Nobody takes them: refuse rather than queue without bound.
      if (!running_ || ready_.size() >= kAcceptBacklog) co_return;
      ready_.push_back(std::move(a));
    }
    ready_wake_->Notify();
    co_return;
  }
}

// Reads the first nonce and sealed metadata, identifies the user through Discover and checks the
// open request. It then builds an underlay that carries on from exactly this point in the stream.
// Sessions reach ReadRequest through the on_accept callback.
Task<void> Server::ServeTcp(net::ConnPtr c) {
  auto self = shared_from_this();
  (void)c->SetReadDeadline(net::Clock::now() + 30s);
  std::byte first[kNonceSize + kSealedMetaSize];
  auto r = co_await net::ReadFull(*c, net::MutableBytes(first, sizeof first));
  if (!r) {
    (void)c->Close();
    co_return;
  }
  Nonce nonce;
  std::memcpy(nonce.data(), first, kNonceSize);
  auto found = Discover(nonce, Bytes(first + kNonceSize, kSealedMetaSize));
  UnixClock now;
  size_t mtu;
  std::shared_ptr<const Shape> shape;
  {
    std::lock_guard l(mu_);
    now = cfg_ ? cfg_->now : UnixClock(SystemUnixTime);
    mtu = cfg_ ? cfg_->mtu : kDefaultMtu;
    shape = shape_;
  }
  // The check runs even when no user was found, so an unknown opening is put to the filter as
  // well.
  const bool fresh = replay_ ? replay_->Check(Bytes(first, 16)) : true;
  // The clock counts seconds and the timestamp minutes, hence the division: 1200 s is compared as
  // minute 20.
  if (!found || !fresh || found->meta.type != uint8_t(Proto::kOpenSessionRequest) || found->meta.session_id == 0 ||
      !TimestampValid(found->meta.timestamp, now() / 60)) {
    // No answer for a stranger, a replay or a late clock: read on a while,
    // then close.
    co_await DrainConn(*c);
    co_return;
  }
  (void)c->SetReadDeadline(net::kNoDeadline);
  StreamCipher rx;
  auto a = aead::NewXChaCha20Poly1305(found->key);
  if (!a) {
    (void)c->Close();
    co_return;
  }
  rx.aead = std::move(*a);
  rx.nonce = nonce;
  // Discover has used this nonce to open the first metadata, so the receiving cipher must start
  // one further on. Otherwise the next block would fail to open.
  IncrementNonce(rx.nonce);
  rx.started = true;
  Underlay::Options o;
  o.server = true;
  o.user = found->user;
  o.key = found->key;
  o.now = now;
  o.mtu = mtu;
  o.shape = std::move(shape);
  // A strong pointer in the callback would let an underlay keep the server alive. Once the server
  // is gone, new sessions are simply dropped.
  std::weak_ptr<Server> weak = self;
  o.on_accept = [weak](SessionPtr s) {
    if (auto srv = weak.lock()) srv->Hand(std::move(s));
  };
  // The metadata already read is passed along, since it can no longer be read from the connection.
  auto u = Underlay::NewTcp(c, std::move(o), std::move(rx), found->meta);
  if (!u) {
    (void)c->Close();
    co_return;
  }
  (*u)->Start();
}

namespace {

// A peer's table key: its address bytes and port, with no formatting on
// the per-datagram path.
std::string PeerKey(const net::AddrPort& a) {
  // An IPv4 address and its IPv6-mapped form must give the same key, or one peer could get two
  // entries. Keys are 6 bytes for IPv4 and 18 for IPv6, so the two kinds cannot collide.
  const auto ip = net::Unmap(a.addr);
  std::string k;
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    k.assign(b.begin(), b.end());
  } else {
    const auto b = ip.to_v6().to_bytes();
    k.assign(b.begin(), b.end());
  }
  // High byte first: port 443 adds 0x01 and 0xbb.
  k.push_back(char(a.port >> 8));
  k.push_back(char(a.port & 0xff));
  return k;
}

// Takes the address and datagram by value because the coroutine may resume after the caller's
// variables are gone. The weak pointer keeps a peer's send function from holding the socket open.
Task<Result<>> SendTo(std::weak_ptr<net::PacketConn> wpc, net::AddrPort to, std::vector<std::byte> dgram) {
  auto p = wpc.lock();
  if (!p) co_return Fail(ErrClosed);
  auto w = co_await p->WriteTo(dgram, to);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

}  // namespace

// Serves all peers of one socket in a single loop, with an underlay per source address. A datagram
// is first tried against the keys its peer already uses. If that does not settle it, Discover
// looks for the user, and a valid open request adds a key, on a new underlay if need be.
Task<void> Server::ServeUdp(net::PacketConnPtr pc) {
  auto self = shared_from_this();
  WidenSocketBuffers(*pc);
  std::map<std::string, UnderlayPtr> peers;
  pool::Buffer b(kMaxDatagram + 1);
  auto last_sweep = net::Clock::now();
  for (;;) {
    auto r = co_await pc->ReadFrom(b.Storage().first(kMaxDatagram));
    if (!r) {
      if (!running_) break;
      continue;
    }
    // The sweep is driven by arriving datagrams and runs at most once in 5 s, so an idle peer
    // stays listed until some traffic comes in.
    if (net::Clock::now() - last_sweep > 5s) {
      last_sweep = net::Clock::now();
      std::erase_if(peers, [](auto& kv) {
        if (!kv.second->Idle(60s)) return false;
        kv.second->Close(Error(ErrUnderlayClosed));  // ends its loops too
        return true;
      });
    }
    // Anything shorter could not hold the nonce and metadata that are sliced out below.
    if (r->cut || r->n < kNonceSize + kSealedMetaSize) continue;
    const Bytes d(b.Data(), r->n);
    const std::string from = PeerKey(r->from);
    auto it = peers.find(from);
    bool done = false;
    if (it != peers.end()) {
      for (auto& key : it->second->Keys()) {
        auto m = OpenUdpMeta(*key->aead, d, true);
        if (!m) continue;
        // A refused delivery leaves done false, so the datagram still goes through discovery as a
        // possible new session.
        done = it->second->DeliverDatagram(key, *m, d);
        break;
      }
    }
    if (done) continue;
    Nonce nonce;
    std::memcpy(nonce.data(), d.data(), kNonceSize);
    auto found = Discover(nonce, d.subspan(kNonceSize, kSealedMetaSize));
    if (!found || found->meta.type != uint8_t(Proto::kOpenSessionRequest) || found->meta.session_id == 0) continue;
    // A new session's datagram seen before is somebody else's replay.
    if (replay_ && !replay_->Check(d.first(16))) continue;
    auto key = NewSessionKey(found->user, found->key);
    if (!key) continue;
    // A live underlay is kept and merely receives the new key. A closed one is replaced in the
    // map, and it is refreshed to point at the new entry.
    if (it == peers.end() || it->second->IsClosed()) {
      Underlay::Options o;
      o.server = true;
      o.user = found->user;
      {
        std::lock_guard l(mu_);
        o.now = cfg_ ? cfg_->now : UnixClock(SystemUnixTime);
        o.mtu = cfg_ ? cfg_->mtu : kDefaultMtu;
        o.shape = shape_;
      }
      std::weak_ptr<Server> weak = self;
      o.on_accept = [weak](SessionPtr s) {
        if (auto srv = weak.lock()) srv->Hand(std::move(s));
      };
      const auto to = r->from;
      std::weak_ptr<net::PacketConn> wpc = pc;
      auto send = [wpc, to](std::vector<std::byte> dgram) { return SendTo(wpc, to, std::move(dgram)); };
      auto u = Underlay::NewUdpPeer(pc->GetExecutor(), to, std::move(send), std::move(o));
      u->Start();
      it = peers.insert_or_assign(from, u).first;
    }
    (void)it->second->DeliverDatagram(*key, found->meta, d);
  }
  // The map is local to this call, so its underlays are closed here before it goes away.
  for (auto& [a, u] : peers) u->Close(Error(ErrNotRunning));
}

// --- datagrams in a session ------------------------------------------------------

Task<Result<pool::Buffer>> PacketConn::ReadFrame() {
  // A frame is 0x00, a two-byte length, the payload and 0xff: 00 00 03 61 62 63 ff carries "abc".
  // The prefix is checked before the length is read, so a stream out of step fails at once instead
  // of waiting for a bogus number of bytes.
  std::byte h[3];
  NIMBRA_CO_TRY_VOID(co_await net::ReadFull(*c_, net::MutableBytes(h, 1)));
  if (h[0] != std::byte{0})
    co_return Fail(Error(ErrPacketPrefix, fmt::format("packet prefix 0x{:x} is not 0x00", uint8_t(h[0]))));
  NIMBRA_CO_TRY_VOID(co_await net::ReadFull(*c_, net::MutableBytes(h + 1, 2)));
  // Big-endian: 0x01 0x2c is 300.
  const size_t n = size_t(uint8_t(h[1])) << 8 | size_t(uint8_t(h[2]));
  // Sized by the frame's own length (at most 64 KiB, the pool's largest
  // class), so a datagram is never cut to fit a buffer.
  pool::Buffer b(std::max<size_t>(n, 1));
  b.Reset();
  if (n) NIMBRA_CO_TRY_VOID(co_await net::ReadFull(*c_, b.Storage().first(n)));
  b.Extend(n);
  std::byte tail;
  NIMBRA_CO_TRY_VOID(co_await net::ReadFull(*c_, net::MutableBytes(&tail, 1)));
  if (tail != std::byte{0xff})
    co_return Fail(Error(ErrPacketSuffix, fmt::format("packet suffix 0x{:x} is not 0xff", uint8_t(tail))));
  co_return b;
}

// The whole frame goes out in one Write call, with markers, length and payload already joined by
// FramePacket.
Task<Result<>> PacketConn::WriteFrame(net::ConstBytes datagram) {
  auto f = FramePacket(datagram);
  if (!f) co_return Fail(f.error());
  auto w = co_await c_->Write(*f);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Task<Result<net::ReadFromResult>> PacketConn::ReadFrom(net::MutableBytes buf) {
  for (;;) {
    auto b = co_await ReadFrame();
    if (!b) co_return Fail(b.error());
    auto p = socks5::DecodeUDPPacket(b->Content());
    if (!p) co_return Fail(p.error());
    auto from = p->target.UDPAddr();
    if (!from) continue;  // answers name their sender by address
    const size_t k = std::min(buf.size(), p->payload.size());
    std::memcpy(buf.data(), p->payload.data(), k);
    // The frame has been consumed whole, so what does not fit is lost and reported as cut: a
    // 1500-byte payload in a 1400-byte buffer returns 1400 and true.
    co_return net::ReadFromResult{k, *from, k < p->payload.size()};
  }
}

Task<Result<size_t>> PacketConn::WriteTo(net::ConstBytes buf, const net::AddrPort& to) {
  auto target = socks5::AddrFromStdAddrPort(to);
  auto d = socks5::EncodeUDPPacket(target, buf);
  if (!d) co_return Fail(d.error());
  NIMBRA_CO_TRY_VOID(co_await WriteFrame(d->Content()));
  // Counts the caller's payload alone, without the SOCKS5 header and frame bytes added on the way.
  co_return buf.size();
}

}  // namespace nimbra::mieru
