/*
 * Opens CONNECT-IP tunnels over HTTP/3 or HTTP/2 and carries IP packets through them. Each opening
 * function parses the URI, sends a CONNECT request and wraps the accepted stream in an IpConn.
 * Over HTTP/3, packets travel as datagrams while a separate coroutine reads the capsules; over
 * HTTP/2 both share the stream, so reading packets also applies the control capsules. Either way
 * packets pass through Common, whose mutex guards the address and route policy that capsules
 * update.
 */
#include "transport/masque/masque.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/http2/http2.h"
#include "common/task/spawn.h"
#include "log/log.h"
#include "transport/http3/http3.h"
#include "transport/quic/connection.h"
#include "transport/quic/wire.h"

namespace nimbra::masque {

namespace {


net::ConstBytes Net(ByteView b) { return {reinterpret_cast<const std::byte*>(b.data()), b.size()}; }
ByteView View(std::span<const std::byte> b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }

// Searches the whole message, so it also recognises errors that have already been given a prefix.
// The code 0x131 is 0x100 plus TLS alert 49 (0x31).
bool AccessDenied(const Error& e) {
  const std::string& m = e.Message();
  // A TLS access_denied alert: QUIC's CRYPTO_ERROR 0x131, or the TLS
  // library's own words over TCP.
  return m.find("tls: access denied") != std::string::npos || m.find("error 0x131") != std::string::npos ||
         m.find("alert access denied") != std::string::npos;
}

// The packet checks and the capsules both carriers share.
class Common {
 public:
  explicit Common(TunnelOptions o) : opt_(std::move(o)) { policy_.SetLocal(opt_.local); }

  // A packet the peer sent: false drops it (with a debug line).
  bool Incoming(ByteView p) {
    // The packet's own form is checked before the lock is taken; only the policy, which capsules
    // may change meanwhile, needs the mutex.
    if (auto ok = CheckIncoming(p); !ok) {
      log::Debugln("[Masque](%s) dropping proxied packet: %s", opt_.log_name, ok.error().Message());
      return false;
    }
    std::lock_guard lk(mu_);
    if (policy_.AllowIncoming(p)) return true;
    Endpoints e = EndpointsOf(p);
    log::Debugln("[Masque](%s) dropping proxied packet from %s to %s: outside the tunnel's addresses or routes",
                 opt_.log_name, e.src.String(), e.dst.String());
    return false;
  }
  // A packet for the peer, prepared in place: false drops it.
  bool Outgoing(std::span<uint8_t> p) {
    // Runs before the policy check, so the policy judges the packet as it will be sent.
    if (auto ok = PrepareOutgoing(p); !ok) {
      log::Debugln("[Masque](%s) dropping proxied packet (%d bytes) that can't be proxied: %s", opt_.log_name,
                   p.size(), ok.error().Message());
      return false;
    }
    std::lock_guard lk(mu_);
    if (policy_.AllowOutgoing(p)) return true;
    Endpoints e = EndpointsOf(p);
    log::Debugln("[Masque](%s) dropping proxied packet (%d bytes) from %s to %s: outside the tunnel's routes",
                 opt_.log_name, p.size(), e.src.String(), e.dst.String());
    return false;
  }
  // Address and route capsules; other types are skipped. An error means a
  // malformed capsule, which ends the tunnel (RFC 9484).
  Result<> Control(uint64_t type, ByteView value) {
    if (type == kCapsuleAddressAssign) {
      NIMBRA_TRY(auto a, ParseAddresses(value));
      for (const auto& x : a)
        log::Debugln("[Masque](%s) assigned %s/%d", opt_.log_name, x.addr.String(), int(x.prefix_len));
      // Taken only after parsing succeeded: a malformed capsule returns early and leaves the
      // policy as it was.
      std::lock_guard lk(mu_);
      policy_.Assign(std::move(a));
    } else if (type == kCapsuleRouteAdvertisement) {
      NIMBRA_TRY(auto r, ParseRoutes(value));
      std::lock_guard lk(mu_);
      policy_.SetRoutes(std::move(r));
    }
    return Ok();
  }
  std::vector<AssignedAddress> Assigned() const {
    std::lock_guard lk(mu_);
    return policy_.Assigned();
  }
  const TunnelOptions& Options() const { return opt_; }

  // True only for the call that sets the flag; later calls get false.
  bool MarkClosed() { return !closed_.exchange(true); }
  bool Closed() const { return closed_.load(); }

 private:
  TunnelOptions opt_;
  mutable std::mutex mu_;
  Policy policy_;
  std::atomic<bool> closed_{false};
};

// ---------------------------------------------------------------- HTTP/3

class H3Conn final : public IpConn, public std::enable_shared_from_this<H3Conn> {
 public:
  H3Conn(std::shared_ptr<http3::Session> s, http3::RequestStreamPtr st, TunnelOptions o)
      : session_(std::move(s)), st_(std::move(st)), c_(std::move(o)) {}

  // Needs an owning shared_ptr, so it is called after make_shared. The coroutine's copy keeps the
  // connection alive until its capsule loop ends.
  void Start() { task::Spawn(st_->GetExecutor(), ReadCapsules(shared_from_this()), "masque capsules"); }

  Task<Result<pool::Buffer>> ReadPacket() override {
    for (;;) {
      if (c_.Closed()) co_return Fail(ErrClosed);
      auto d = co_await st_->ReceiveDatagram();
      // Any receive failure ends the tunnel, and the caller sees ErrClosed whatever the cause was.
      if (!d) {
        (void)Close();
        co_return Fail(ErrClosed);
      }
      quic::Reader r(View(d->Content()));
      uint64_t context = r.Varint();
      if (!r.Ok() || context != 0) continue;  // not an IP packet
      // Strips the context ID in place, so the checks and the caller see a buffer that starts at
      // the IP header.
      d->Advance(r.Pos());
      if (!c_.Incoming(View(d->Content()))) continue;
      co_return std::move(*d);
    }
  }

  // An empty result means the packet was sent or deliberately dropped; a non-empty one is an ICMP
  // packet for the caller to return to the packet's source.
  Task<Result<Bytes>> WritePacket(std::span<uint8_t> p) override {
    if (c_.Closed()) co_return Fail(ErrClosed);
    if (!c_.Outgoing(p)) co_return Bytes{};
    // Saves an allocation for usual packet sizes: 1599 bytes plus the context ID just fit, while
    // 1600 bytes go through the heap buffer.
    uint8_t local[1600];
    Bytes big;
    uint8_t* out = local;
    if (p.size() + 1 > sizeof local) {
      big.resize(p.size() + 1);
      out = big.data();
    }
    out[0] = 0;  // context ID 0: an IP packet
    if (!p.empty()) std::memcpy(out + 1, p.data(), p.size());
    auto sent = co_await st_->SendDatagram(Net(ByteView(out, p.size() + 1)));
    if (sent) co_return Bytes{};
    if (sent.error().Is(quic::ErrDatagramTooLarge)) {
      uint32_t mtu = static_cast<uint32_t>(PacketRoom());
      log::Debugln("[Masque](%s) packet of %d bytes above the datagram room of %d: answered with packet too big",
                   c_.Options().log_name, p.size(), mtu);
      // PacketTooBig may produce no answer; the packet is then dropped like a filtered one, with
      // an empty result.
      auto icmp = PacketTooBig(p, mtu);
      co_return icmp ? std::move(*icmp) : Bytes{};
    }
    if (c_.Closed()) co_return Fail(ErrClosed);
    co_return Fail(sent.error());
  }

  Result<> Close() override {
    c_.MarkClosed();
    return st_->Close();
  }
  std::vector<AssignedAddress> Assigned() const override { return c_.Assigned(); }
  size_t PacketRoom() const override {
    // Quarter stream ID and context ID go in front of every packet.
    size_t room = session_->Connection().MaxDatagramSize();
    // Datagrams carry the stream ID divided by four as a varint. Stream 0 costs 1 byte plus 1 for
    // the context ID, so a room of 1200 leaves 1198; stream 256 gives 64, which takes 2 bytes, and
    // leaves 1197.
    size_t over = quic::VarintLen(st_->StreamId() / 4) + 1;
    // The sizes are unsigned, so a room smaller than the overhead has to become 0 instead of
    // wrapping around.
    return room > over ? room - over : 0;
  }

 private:
  static Task<void> ReadCapsules(std::shared_ptr<H3Conn> self) {
    // The reader keeps a reference to the stream, which self holds for as long as this coroutine
    // runs.
    CapsuleReader reader(*self->st_);
    for (;;) {
      auto c = co_await reader.Next();
      if (!c) {
        // A clean end, or an error after our own Close, is expected and not logged.
        if (!c.error().Is(ErrEOF) && !self->c_.Closed())
          log::Debugln("[Masque](%s) connect-ip stream ended: %s", self->c_.Options().log_name, c.error().Message());
        break;
      }
      auto r = self->c_.Control(c->type, View(c->value.Content()));
      if (!r) {
        log::Warnln("[Masque](%s) %s", self->c_.Options().log_name, r.error().Message());
        // Cancelled before Close, so that the malformed capsule is reported with its own error
        // code.
        self->st_->Cancel(http3::kMessageError);
        break;
      }
    }
    (void)self->Close();
  }

  std::shared_ptr<http3::Session> session_;
  http3::RequestStreamPtr st_;
  Common c_;
};

// ---------------------------------------------------------------- HTTP/2

class H2Conn final : public IpConn {
 public:
  H2Conn(http2::StreamPtr st, TunnelOptions o) : st_(std::move(st)), reader_(*st_), c_(std::move(o)) {}

  // Control capsules are handled only inside this loop, so assigned addresses and routes take
  // effect only while somebody is reading packets.
  Task<Result<pool::Buffer>> ReadPacket() override {
    for (;;) {
      if (c_.Closed()) co_return Fail(ErrClosed);
      auto c = co_await reader_.Next();
      if (!c) {
        // Read before Close sets the flag; afterwards each stream error would look like a local
        // closure.
        bool was_closed = c_.Closed();
        (void)Close();
        co_return Fail(was_closed ? Error(ErrClosed) : c.error());
      }
      if (c->type != kCapsuleDatagram) {
        auto r = c_.Control(c->type, View(c->value.Content()));
        if (!r) {
          (void)Close();
          co_return Fail(r.error());
        }
        continue;
      }
      // The capsule value is taken as the bare IP packet. Unlike the HTTP/3 path, no context ID is
      // stripped here or written in WritePacket.
      if (!c_.Incoming(View(c->value.Content()))) continue;
      co_return std::move(c->value);
    }
  }

  Task<Result<Bytes>> WritePacket(std::span<uint8_t> p) override {
    if (c_.Closed()) co_return Fail(ErrClosed);
    if (!c_.Outgoing(p)) co_return Bytes{};
    // One type byte plus a varint of at most 8 bytes. A 1280-byte packet has a 2-byte length, so 3
    // bytes of this are used.
    uint8_t head[9];
    quic::Writer w(head);
    w.U8(kCapsuleDatagram);
    w.Varint(p.size());
    // Header and packet are passed as two parts, which avoids copying the packet into a joined
    // buffer here.
    auto sent = co_await st_->WriteParts(Net(ByteView(head, w.Len())), Net(p));
    if (sent) co_return Bytes{};
    if (c_.Closed()) co_return Fail(ErrClosed);
    co_return Fail(sent.error().WithText("connect-ip: failed to send datagram capsule: " + sent.error().Message()));
  }

  Result<> Close() override {
    c_.MarkClosed();
    return st_->Close();
  }
  std::vector<AssignedAddress> Assigned() const override { return c_.Assigned(); }
  // Packets travel in a byte stream, so there is no datagram size to report.
  size_t PacketRoom() const override { return 0; }

 private:
  // Must stay declared before reader_, which is built from *st_ and keeps a reference to it.
  http2::StreamPtr st_;
  CapsuleReader reader_;
  Common c_;
};

// A refused login replaces the whole error, so callers can test for ErrLoginFailed; other errors
// keep their kind and gain a prefix.
Error DialError(const Error& e) {
  if (AccessDenied(e)) return Error(ErrLoginFailed);
  return e.WithText("failed to dial connect-ip: " + e.Message());
}

}  // namespace

// ---------------------------------------------------------------- helpers

Result<Target> ParseTemplate(std::string_view uri) {
  // Variables are not expanded: a URI that still has braces is refused.
  if (uri.find('{') != std::string_view::npos || uri.find('}') != std::string_view::npos)
    return Fail(ErrFlowForwarding);
  auto sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return Fail(Error::New(fmt::format("connect-ip: failed to parse URI: parse {:?}: missing protocol scheme", uri)));
  Target t;
  t.scheme = std::string(uri.substr(0, sep));
  std::string_view rest = uri.substr(sep + 3);
  // The host ends at the first slash, question mark or hash. After the scheme, host:8443?x=1#f
  // gives host_part host:8443 and path /?x=1: the fragment is cut off and the missing slash is
  // added.
  size_t end = rest.find_first_of("/?#");
  t.host_part = std::string(rest.substr(0, end));
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto h = tail.find('#'); h != std::string_view::npos) tail = tail.substr(0, h);
  t.path = tail.empty() ? "/" : tail[0] == '?' ? "/" + std::string(tail) : std::string(tail);
  // The host is sent as the request's authority, so spaces, backslashes and control characters,
  // line breaks among them, are refused.
  for (char c : t.host_part) {
    if (c == ' ' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
      return Fail(Error::New(fmt::format("connect-ip: failed to parse URI: invalid host {:?}", t.host_part)));
  }
  return t;
}

// Adds the HTTPS port when none is given: host becomes host:443, while host:8443 stays as it is.
// For a bracketed IPv6 host, only a colon right after the closing bracket counts as a port. An
// empty host is returned unchanged.
std::string AuthorityFromURL(std::string_view host_part) {
  std::string_view host = host_part;
  bool has_port = false;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    has_port = close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':';
    if (close != std::string_view::npos) host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    has_port = true;
    host = host.substr(0, colon);
  }
  if (!has_port && !host.empty()) return std::string(host_part) + ":443";
  return std::string(host_part);
}

// Gives 404 as "404 Not Found"; a code outside the table, such as 418, becomes just its number.
std::string StatusText(int status) {
  static const std::pair<int, const char*> kNames[] = {
      {200, "OK"},           {201, "Created"},   {202, "Accepted"},         {204, "No Content"},
      {400, "Bad Request"},  {401, "Unauthorized"}, {403, "Forbidden"},     {404, "Not Found"},
      {405, "Method Not Allowed"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}};
  for (auto [code, name] : kNames)
    if (code == status) return fmt::format("{} {}", code, name);
  return std::to_string(status);
}

// ---------------------------------------------------------------- opening

Task<Result<H3Tunnel>> ConnectTunnel(task::Context ctx, std::shared_ptr<quic::Connection> conn, std::string uri,
                                     TunnelOptions opt) {
  auto target = ParseTemplate(uri);
  if (!target) co_return Fail(DialError(target.error()));
  http3::Options ho;
  ho.settings.h3_datagram = true;
  ho.settings.other = {{kSettingConnectIp, 1}};
  // A cancelled caller ends the opening: the QUIC connection is the
  // caller's and is closed by it afterwards anyway.
  auto reg = ctx.AfterFunc([conn] { (void)conn->CloseWithError(http3::kRequestCancelled, "canceled"); });
  // Cancelling closes the connection, which makes the pending step fail with a connection error;
  // this puts the context's own error in its place.
  auto cancelled = [&ctx](Error e) { return ctx.Err() ? *ctx.Err() : e; };
  auto s = co_await http3::Session::Client(conn, ho);
  if (!s) co_return Fail(DialError(cancelled(s.error())));
  auto session = *s;
  // Shared exit once the session exists: it closes the session before the error is wrapped.
  auto fail = [&](Error e) {
    (void)session->Close();
    return DialError(cancelled(std::move(e)));
  };
  // Whether datagrams may be used depends on the peer's settings too, so these must have arrived
  // before the check below.
  auto peer = co_await session->PeerSettings();
  if (!peer) co_return Fail(fail(peer.error()));
  if (!session->DatagramsEnabled()) co_return Fail(fail(Error::New("connect-ip: server didn't enable datagrams")));
  http3::Request req;
  req.method = "CONNECT";
  req.protocol = std::string(kProtocol);
  req.scheme = target->scheme;
  req.authority = target->host_part;
  req.path = target->path;
  req.headers = {{"capsule-protocol", "?1"}, {"user-agent", ""}};
  req.require_connect_protocol = false;
  auto st = co_await session->Open(std::move(req));
  if (!st) co_return Fail(fail(st.error().WithText("connect-ip: failed to send request: " + st.error().Message())));
  auto head = co_await (*st)->WaitResponse();
  if (!head) co_return Fail(fail(head.error().WithText("connect-ip: failed to read response: " + head.error().Message())));
  if (head->status < 200 || head->status > 299) {
    (*st)->Cancel(http3::kRequestCancelled);
    co_return Fail(fail(Error::New(fmt::format("connect-ip: server responded with {}", head->status))));
  }
  auto ip = std::make_shared<H3Conn>(session, *st, std::move(opt));
  // Started before the routes are written, so the peer's capsules are already being read while
  // that write is pending.
  ip->Start();
  Bytes routes;
  AppendRoutes(routes, AllRoutes());
  auto adv = co_await (*st)->WriteCapsule(kCapsuleRouteAdvertisement, Net(routes));
  if (!adv) {
    (void)ip->Close();
    (void)session->Close();
    co_return Fail(cancelled(adv.error()));
  }
  // The earlier check let every 2xx through, but only 200 makes a tunnel: a 204 gets this far, has
  // the routes sent to it, and then fails as "204 No Content".
  if (head->status != 200) {
    (void)ip->Close();
    co_return Fail(fail(Error::New(StatusText(head->status))));
  }
  // Stopped before the context is checked: a cancellation that came earlier shows up in Err, and a
  // later one should no longer touch the connection, which now serves the tunnel.
  reg.Stop();
  if (auto e = ctx.Err()) {
    (void)ip->Close();
    (void)session->Close();
    co_return Fail(*e);
  }
  co_return H3Tunnel{session, ip};
}

Task<Result<H2Tunnel>> ConnectTunnelH2(task::Context ctx, StreamDial dial, std::string uri, TunnelOptions opt) {
  // Counterpart of DialError with the HTTP/2 wording; a refused login maps to the same
  // ErrLoginFailed.
  auto h2fail = [](const Error& e) {
    if (AccessDenied(e)) return Error(ErrLoginFailed);
    return e.WithText("failed to dial connect-ip over HTTP/2: " + e.Message());
  };
  auto target = ParseTemplate(uri);
  if (!target) co_return Fail(h2fail(target.error()));
  auto c = co_await dial(ctx);
  if (!c) co_return Fail(h2fail(c.error().WithText("connect-ip: failed to create client connection: " + c.error().Message())));
  http2::Options o;
  o.ping_interval = std::chrono::seconds(30);
  auto s = http2::Session::Client(*c, o);
  // No session exists yet to close the connection, so it is closed directly here; later failures
  // close the session.
  if (!s) {
    (void)(*c)->Close();
    co_return Fail(h2fail(s.error().WithText("connect-ip: failed to create client connection: " + s.error().Message())));
  }
  auto session = *s;
  http2::Request req;
  req.method = "CONNECT";
  // The authority always gets an explicit port here, whereas the HTTP/3 request sends the host
  // part as it was written.
  req.authority = AuthorityFromURL(target->host_part);
  // The protocol is named in a cf-connect-proto header; the request sets no protocol, scheme or
  // path field as the HTTP/3 one does.
  req.headers = {{"user-agent", ""}, {"cf-connect-proto", std::string(kProtocol)}, {"pq-enabled", "false"}};
  auto st = session->Open(std::move(req));
  if (!st) {
    session->Close();
    co_return Fail(h2fail(st.error().WithText("connect-ip: failed to send request: " + st.error().Message())));
  }
  // Only the opening honours the caller's context; the tunnel outlives it.
  auto reg = ctx.AfterFunc([stream = *st] { (void)stream->Close(); });
  auto head = co_await (*st)->WaitResponse();
  reg.Stop();
  // A cancelled wait comes back as a stream error; the context's error is reported instead because
  // it names the real cause.
  if (auto e = ctx.Err(); e && !head) {
    session->Close();
    co_return Fail(h2fail(e->WithText("connect-ip: failed to send request: " + e->Message())));
  }
  if (!head) {
    session->Close();
    co_return Fail(h2fail(head.error().WithText("connect-ip: failed to send request: " + head.error().Message())));
  }
  if (head->status < 200 || head->status > 299) {
    (void)(*st)->Close();
    session->Close();
    co_return Fail(h2fail(Error::New(fmt::format("connect-ip: server responded with {}", head->status))));
  }
  auto ip = std::make_shared<H2Conn>(*st, std::move(opt));
  // As over HTTP/3, a 2xx status other than 200 passes the range check above but is no tunnel.
  if (head->status != 200) {
    (void)ip->Close();
    session->Close();
    co_return Fail(Error::New("failed to dial connect-ip: " + StatusText(head->status)));
  }
  // No routes are advertised and no capsule coroutine is started on this path; the caller's
  // ReadPacket calls drive all reading.
  co_return H2Tunnel{session, ip};
}

}  // namespace nimbra::masque
