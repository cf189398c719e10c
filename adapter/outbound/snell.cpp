/*
 * Builds the Snell outbound and dials through it. NewSnell settles the version, the disguise and
 * whether streams are reused. Each connection is then disguised, framed by snell::ClientConn and
 * given its request by WriteHeader. With reuse, TCP dials take a framed stream from a pool and
 * write only the request; otherwise each dial makes its own. UDP opens a fresh connection in
 * either case.
 */
#include "adapter/outbound/snell.h"

#include "adapter/outbound/http.h"
#include "adapter/outbound/stream_dial.h"
#include "common/net/packet/packet.h"
#include "transport/simple-obfs/obfs.h"

namespace nimbra::outbound {

void SnellOption::Describe(structure::Fields<SnellOption>& f) {
  DescribeServerKeys(f);
  f("Psk", &SnellOption::Psk, R"(proxy:"psk")");
  f("UDP", &SnellOption::UDP, R"(proxy:"udp,omitempty")");
  f("Version", &SnellOption::Version, R"(proxy:"version,omitempty")");
  f("Reuse", &SnellOption::Reuse, R"(proxy:"reuse,omitempty")");
  f("ObfsOpts", &SnellOption::ObfsOpts, R"(proxy:"obfs-opts,omitempty")");
}

Result<std::shared_ptr<Snell>> NewSnell(SnellOption o) {
  const std::string addr = ServerAddr(o.Server, o.Port);
  SimpleObfsOption obfs;
  obfs.Host = std::string(kDefaultObfsHost);
  if (!o.ObfsOpts.IsNull()) {
    structure::Decoder dec(structure::DecoderOption{"obfs", true});
    auto d = dec.Decode(o.ObfsOpts, &obfs);
    if (!d) return Fail(d.error().WithText(fmt::format("snell {} initialize obfs error: {}", addr, d.error().Message())));
  }
  // An empty mode is allowed here and means no disguise, unlike the Shadowsocks obfs plugin, which
  // must name one.
  if (!obfs.Mode.empty() && obfs.Mode != "tls" && obfs.Mode != "http")
    return Failf("snell {} obfs mode error: {}", addr, obfs.Mode);
  int version = o.Version;
  // An absent version means 1, and 5 is run as 4. The range check follows the mapping, so 5 passes
  // and 6 fails, and the error shows the number as configured.
  if (version == 0) version = 1;
  if (version == 5) version = 4;
  if (version < 1 || version > 4) return Failf("snell version error: {}", o.Version);
  if (o.UDP && version < 3) return Failf("snell version {} not support UDP", version);
  // Version 2 reuses streams whatever the key says, 4 only on request, and 1 and 3 not at all.
  // Version 5 with reuse on has already become 4 here, so it gets a pool.
  const bool reuse = version == 2 || (version == 4 && o.Reuse);
  auto s = o.Basic.Settings(o.Name, addr, constant::AdapterType::Snell);
  s.UDP = o.UDP;
  return std::make_shared<Snell>(s, std::move(o), std::move(obfs), version, reuse);
}

namespace {

// One new stream for the pool: dialled, disguised and framed, no request yet.
Task<Result<snell::SnellPtr>> DialPooled(std::shared_ptr<constant::Dialer> dialer, std::string addr,
                                         std::vector<std::byte> psk, SimpleObfsOption obfs, int version,
                                         std::string port, task::Context ctx) {
  auto c = co_await dialer->DialContext(ctx, "tcp", addr);
  if (!c) co_return Fail(c.error());
  net::ConnPtr raw = *c;
  if (obfs.Mode == "tls") raw = obfs::NewTLSObfs(raw, obfs.Host);
  else if (obfs.Mode == "http") raw = obfs::NewHTTPObfs(raw, obfs.Host, port);
  // Must apply the same disguise and framing as Snell::StreamConn, as the server sees no
  // difference between a pooled stream and a single one.
  co_return snell::ClientConn(std::move(raw), std::move(psk), version);
}

}  // namespace

Snell::Snell(const BaseSettings& s, SnellOption o, SimpleObfsOption obfs, int version, bool reuse)
    : Base(s), option_(std::move(o)), obfs_(std::move(obfs)), version_(version), reuse_(reuse) {
  // The key is kept as raw bytes, the form snell::ClientConn takes.
  psk_.assign(reinterpret_cast<const std::byte*>(option_.Psk.data()),
              reinterpret_cast<const std::byte*>(option_.Psk.data()) + option_.Psk.size());
  dialer_ = option_.Basic.NewDialer(DialOptions());
  if (reuse_) {
    // The factory holds what it needs, not the adapter: the pool lives in it.
    auto dialer = dialer_;
    auto addr = addr_;
    auto psk = psk_;
    auto obfs_opt = obfs_;
    const int v = version_;
    const std::string port = std::to_string(option_.Port);
    // Capturing the adapter itself by shared pointer would form a cycle, adapter to pool to
    // factory and back, and neither would be freed.
    pool_ = snell::Pool::New([dialer, addr, psk, obfs_opt, v, port](task::Context ctx) {
      return DialPooled(dialer, addr, psk, obfs_opt, v, port, std::move(ctx));
    });
  }
}

constant::ProxyInfo Snell::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

snell::SnellPtr Snell::StreamConn(net::ConnPtr c) const {
  if (obfs_.Mode == "tls") c = obfs::NewTLSObfs(c, obfs_.Host);
  else if (obfs_.Mode == "http") c = obfs::NewHTTPObfs(c, obfs_.Host, std::to_string(option_.Port));
  return snell::ClientConn(std::move(c), psk_, version_);
}

// Sends the request on a framed stream. Cancellation works by closing the stream, which makes the
// pending write or read fail; the hook holds a shared pointer so the stream exists whenever it
// fires.
Task<Result<>> Snell::WriteHeader(task::Context ctx, snell::Snell& s, const constant::Metadata& m) const {
  auto reg = ctx.AfterFunc([c = s.shared_from_this()] { (void)c->Close(); });
  Result<> r;
  if (m.NetWork == constant::NetWork::UDP) {
    r = co_await snell::WriteUDPHeader(s, version_);
    // From version 4 the server's reply to a UDP request is read here, before any datagram, and
    // only if the header was written.
    if (r && version_ >= 4) r = co_await s.ReadReply();
  } else {
    const std::string host = !m.Host.empty() ? m.Host : (m.DstIP ? m.DstIP->to_string() : std::string());
    r = co_await snell::WriteHeaderWithReuse(s, host, m.DstPort, version_, reuse_);
  }
  reg.Stop();
  // Takes precedence over r, so a cancelled request reports the context's error and not that of
  // the closed stream.
  if (auto err = ctx.Err()) co_return Fail(*err);
  co_return r;
}

Task<Result<net::ConnPtr>> Snell::StreamConnContext(task::Context ctx, net::ConnPtr c, const constant::Metadata& m) {
  auto s = StreamConn(std::move(c));
  auto h = co_await WriteHeader(std::move(ctx), *s, m);
  if (!h) co_return Fail(h.error());
  co_return net::ConnPtr(s);
}

Task<Result<constant::ConnPtr>> Snell::DialContext(task::Context ctx, const constant::Metadata& m) {
  if (pool_) {
    // The pool's dial is not the caller's: a cancelled request must not
    // spoil a stream others will reuse.
    auto pc = co_await pool_->GetContext(task::Context::Background());
    if (!pc) co_return Fail(pc.error());
    auto conn = *pc;
    auto* s = dynamic_cast<snell::Snell*>(conn->Upstream());
    // The caller's context governs only this step. A pooled stream is already disguised and
    // framed, so the request is all it lacks.
    auto h = co_await WriteHeader(std::move(ctx), *s, m);
    if (!h) {
      (void)conn->Close();
      co_return Fail(h.error());
    }
    co_return NewConn(std::move(conn), *this);
  }
  StreamStep step = [this, &m](task::Context c, net::ConnPtr conn) {
    return StreamConnContext(std::move(c), std::move(conn), m);
  };
  ServerDial dial = [this](task::Context c) { return DialServer(std::move(c)); };
  auto c = co_await DialServerThen(std::move(ctx), addr_, std::move(dial), std::move(step));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Snell::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  constant::Metadata m = md;
  // Resolved before dialling, so a name that cannot be resolved costs no connection to the server.
  auto rr = co_await ResolveUDP(ctx, m);
  if (!rr) co_return Fail(rr.error());
  // Dialled directly even when a pool exists, so the stream belongs to this packet connection
  // alone.
  auto c = co_await dialer_->DialContext(ctx, "tcp", addr_);
  if (!c) co_return Fail(c.error());
  auto raw = *c;
  // WriteHeader chooses the UDP request by this field, so it is set here whatever the caller's
  // metadata said.
  m.NetWork = constant::NetWork::UDP;
  auto s = StreamConn(raw);
  auto h = co_await WriteHeader(std::move(ctx), *s, m);
  if (!h) {
    (void)raw->Close();
    co_return Fail(h.error());
  }
  auto pc = std::make_shared<snell::PacketConn>(std::move(s));
  co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(pc)), shared_from_this());
}

}  // namespace nimbra::outbound
