/*
 * Builds the Shadowsocks outbound and dials through it. NewShadowSocks turns the options into
 * ready state once: the cipher method, the settings of the chosen plugin and a mode string that
 * names the disguise. The dials then only read that state. A TCP dial goes through DialStream for
 * the server connection and then StreamConnContext, which adds the disguise and starts the
 * Shadowsocks stream on top. UDP either takes the same path with a packet layer over the stream,
 * or uses a datagram socket to the server, depending on UDPOverTCP.
 */
#include "adapter/outbound/shadowsocks.h"

#include "adapter/outbound/http.h"
#include "adapter/outbound/stream_dial.h"
#include "common/net/packet/packet.h"
#include "common/uot/uot.h"
#include "ntp/clock.h"
#include "transport/gost/websocket.h"
#include "transport/v2ray-plugin/v2rayplugin.h"
#include "transport/simple-obfs/obfs.h"

namespace nimbra::outbound {

// The shared server keys come from DescribeServerKeys; the rest are listed here. The tags use the
// name "proxy", while the plugin options below use "obfs", the name given to the Decoder in
// NewShadowSocks, so a new plugin field needs an "obfs" tag.
void ShadowSocksOption::Describe(structure::Fields<ShadowSocksOption>& f) {
  DescribeServerKeys(f);
  f("Password", &ShadowSocksOption::Password, R"(proxy:"password")");
  f("Cipher", &ShadowSocksOption::Cipher, R"(proxy:"cipher")");
  f("UDP", &ShadowSocksOption::UDP, R"(proxy:"udp,omitempty")");
  f("Plugin", &ShadowSocksOption::Plugin, R"(proxy:"plugin,omitempty")");
  f("PluginOpts", &ShadowSocksOption::PluginOpts, R"(proxy:"plugin-opts,omitempty")");
  f("UDPOverTCP", &ShadowSocksOption::UDPOverTCP, R"(proxy:"udp-over-tcp,omitempty")");
  f("UDPOverTCPVersion", &ShadowSocksOption::UDPOverTCPVersion, R"(proxy:"udp-over-tcp-version,omitempty")");
  f("ClientFingerprint", &ShadowSocksOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
}

void ShadowTLSPluginOption::Describe(structure::Fields<ShadowTLSPluginOption>& f) {
  f("Password", &ShadowTLSPluginOption::Password, R"(obfs:"password,omitempty")");
  f("Host", &ShadowTLSPluginOption::Host, R"(obfs:"host")");
  f("Fingerprint", &ShadowTLSPluginOption::Fingerprint, R"(obfs:"fingerprint,omitempty")");
  f("Certificate", &ShadowTLSPluginOption::Certificate, R"(obfs:"certificate,omitempty")");
  f("PrivateKey", &ShadowTLSPluginOption::PrivateKey, R"(obfs:"private-key,omitempty")");
  f("SkipCertVerify", &ShadowTLSPluginOption::SkipCertVerify, R"(obfs:"skip-cert-verify,omitempty")");
  f("Version", &ShadowTLSPluginOption::Version, R"(obfs:"version,omitempty")");
  f("ALPN", &ShadowTLSPluginOption::ALPN, R"(obfs:"alpn,omitempty")");
}

void RestlsPluginOption::Describe(structure::Fields<RestlsPluginOption>& f) {
  f("Password", &RestlsPluginOption::Password, R"(obfs:"password")");
  f("Host", &RestlsPluginOption::Host, R"(obfs:"host")");
  f("VersionHint", &RestlsPluginOption::VersionHint, R"(obfs:"version-hint")");
  f("RestlsScript", &RestlsPluginOption::RestlsScript, R"(obfs:"restls-script,omitempty")");
}

void SimpleObfsOption::Describe(structure::Fields<SimpleObfsOption>& f) {
  f("Mode", &SimpleObfsOption::Mode, R"(obfs:"mode,omitempty")");
  f("Host", &SimpleObfsOption::Host, R"(obfs:"host,omitempty")");
}

void V2rayObfsOption::Describe(structure::Fields<V2rayObfsOption>& f) {
  f("Mode", &V2rayObfsOption::Mode, R"(obfs:"mode")");
  f("Host", &V2rayObfsOption::Host, R"(obfs:"host,omitempty")");
  f("Path", &V2rayObfsOption::Path, R"(obfs:"path,omitempty")");
  f("TLS", &V2rayObfsOption::TLS, R"(obfs:"tls,omitempty")");
  f("ECHOpts", &V2rayObfsOption::ECHOpts, R"(obfs:"ech-opts,omitempty")");
  f("Fingerprint", &V2rayObfsOption::Fingerprint, R"(obfs:"fingerprint,omitempty")");
  f("Certificate", &V2rayObfsOption::Certificate, R"(obfs:"certificate,omitempty")");
  f("PrivateKey", &V2rayObfsOption::PrivateKey, R"(obfs:"private-key,omitempty")");
  f("Headers", &V2rayObfsOption::Headers, R"(obfs:"headers,omitempty")");
  f("SkipCertVerify", &V2rayObfsOption::SkipCertVerify, R"(obfs:"skip-cert-verify,omitempty")");
  f("Mux", &V2rayObfsOption::Mux, R"(obfs:"mux,omitempty")");
  f("V2rayHttpUpgrade", &V2rayObfsOption::V2rayHttpUpgrade, R"(obfs:"v2ray-http-upgrade,omitempty")");
  f("V2rayHttpUpgradeFastOpen", &V2rayObfsOption::V2rayHttpUpgradeFastOpen,
    R"(obfs:"v2ray-http-upgrade-fast-open,omitempty")");
}

void KcpTunOption::Describe(structure::Fields<KcpTunOption>& f) { f.Embed("Config", &KcpTunOption::Config); }

namespace {

// The clock handed to the cipher method: whole seconds since the epoch, read from ntp::Now rather
// than straight from the system clock. The cast drops the fraction, so 1.9 seconds becomes 1.
int64_t EngineNow() { return std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count(); }

}  // namespace

// Takes the options by value because it rewrites them (UDPOverTCP, UDPOverTCPVersion) before
// moving them into the adapter. At most one plugin branch runs, and it fills only its own locals;
// the others reach the constructor empty. With no plugin, mode stays empty and StreamConnContext
// adds no disguise.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption o) {
  const std::string addr = ServerAddr(o.Server, o.Port);
  // Built before the plugin options are looked at, so a bad cipher or password is the first error
  // reported.
  auto method = ssmethod::New(o.Cipher, o.Password, EngineNow);
  if (!method) return Fail(method.error().WithText(fmt::format("ss {} cipher: {} initialize error: {}", addr, o.Cipher,
                                                               method.error().Message())));
  std::string mode;
  SimpleObfsOption obfs;
  V2rayObfsOption v2ray;
  tls::ConfigPtr v2ray_tls;
  ech::ConfigPtr v2ray_ech;
  shadowtls::ShadowTLSOption stls;
  tls::ConfigPtr stls_tls;
  restls::ClientConfigPtr rcfg;
  kcptun::ClientPtr kcp;
  structure::Decoder dec(structure::DecoderOption{"obfs", true});
  if (o.Plugin == "obfs") {
    // Set before decoding, so that a host given in the options replaces it.
    obfs.Host = std::string(kDefaultObfsHost);
    if (!o.PluginOpts.IsNull()) {
      auto d = dec.Decode(o.PluginOpts, &obfs);
      if (!d) return Fail(d.error().WithText(fmt::format("ss {} initialize obfs error: {}", addr, d.error().Message())));
    }
    // Mode has no default. With no plugin-opts it is still empty here, so the plugin is refused
    // rather than run without a disguise.
    if (obfs.Mode != "tls" && obfs.Mode != "http") return Failf("ss {} obfs mode error: {}", addr, obfs.Mode);
    mode = obfs.Mode;
  } else if (o.Plugin == "v2ray-plugin" || o.Plugin == "gost-plugin") {
    // Both are WebSocket carriers with the same keys; gost multiplexes with
    // smux where v2ray-plugin uses Mux.Cool.
    const std::string& plugin = o.Plugin;
    v2ray.Host = std::string(kDefaultObfsHost);
    v2ray.Mux = true;
    if (!o.PluginOpts.IsNull()) {
      auto d = dec.Decode(o.PluginOpts, &v2ray);
      if (!d)
        return Fail(d.error().WithText(fmt::format("ss {} initialize {} error: {}", addr, plugin, d.error().Message())));
    }
    // Here too an absent mode is an error, since the empty string is not "websocket".
    if (v2ray.Mode != "websocket") return Failf("ss {} obfs mode error: {}", addr, v2ray.Mode);
    // Parsed even when TLS is off, so malformed ECH options are reported either way, but the
    // result is kept only in the TLS branch below.
    auto ech = v2ray.ECHOpts.Parse();
    if (!ech) return Fail(ech.error().WithText(fmt::format("ss {} initialize {} error: {}", addr, plugin, ech.error().Message())));
    if (v2ray.TLS) {
      ServerTLSOption t{v2ray.Host, v2ray.SkipCertVerify, v2ray.Fingerprint, v2ray.Certificate, v2ray.PrivateKey};
      auto cfg = NewServerTLSConfig(t);
      if (!cfg)
        return Fail(cfg.error().WithText(fmt::format("ss {} initialize {} error: {}", addr, plugin, cfg.error().Message())));
      v2ray_tls = *cfg;
      v2ray_ech = *ech;
    }
    // After the check above v2ray.Mode is the same for both plugins, so the plugin name has to be
    // folded into mode for StreamConnContext to pick the right carrier.
    mode = plugin == "gost-plugin" ? "gost" : "websocket";
  } else if (o.Plugin == "shadow-tls") {
    ShadowTLSPluginOption p;
    if (!o.PluginOpts.IsNull()) {
      auto d = dec.Decode(o.PluginOpts, &p);
      if (!d)
        return Fail(d.error().WithText(fmt::format("ss {} initialize shadow-tls-plugin error: {}", addr, d.error().Message())));
    }
    // A positional list, so its order must follow the fields of ShadowTLSOption. The client
    // fingerprint comes from the outer proxy options, not from plugin-opts. An empty ALPN list is
    // replaced by h2 and http/1.1.
    stls = {p.Password, p.Host, p.Fingerprint, p.Certificate, p.PrivateKey, o.ClientFingerprint, p.SkipCertVerify,
            p.Version, p.ALPN.empty() ? std::vector<std::string>{"h2", "http/1.1"} : p.ALPN};
    // The handshake config is made in two steps: a general TLS config from the host and
    // certificate settings, then HandshakeConfig on top of it. The second step reads stls, which
    // must therefore be filled first.
    ServerTLSOption t{p.Host, p.SkipCertVerify, p.Fingerprint, p.Certificate, p.PrivateKey};
    auto base = NewServerTLSConfig(t);
    if (!base)
      return Fail(base.error().WithText(fmt::format("ss {} initialize shadow-tls-plugin error: {}", addr, base.error().Message())));
    auto cfg = shadowtls::HandshakeConfig(stls, **base);
    if (!cfg)
      return Fail(cfg.error().WithText(fmt::format("ss {} initialize shadow-tls-plugin error: {}", addr, cfg.error().Message())));
    stls_tls = *cfg;
    mode = "shadow-tls";
  } else if (o.Plugin == "restls") {
    RestlsPluginOption p;
    if (!o.PluginOpts.IsNull()) {
      auto d = dec.Decode(o.PluginOpts, &p);
      if (!d)
        return Fail(d.error().WithText(fmt::format("ss {} initialize restls-plugin error: {}", addr, d.error().Message())));
    }
    // As with ShadowTLS, the client fingerprint is the one from the outer proxy options.
    auto c = restls::NewClientConfig({p.Host, p.Password, p.VersionHint, p.RestlsScript, o.ClientFingerprint});
    if (!c) return Fail(c.error().WithText(fmt::format("ss {} initialize restls-plugin error: {}", addr, c.error().Message())));
    rcfg = *c;
    mode = "restls";
  } else if (o.Plugin == "kcptun") {
    KcpTunOption k;
    if (!o.PluginOpts.IsNull()) {
      auto d = dec.Decode(o.PluginOpts, &k);
      if (!d)
        return Fail(d.error().WithText(fmt::format("ss {} initialize kcptun-plugin error: {}", addr, d.error().Message())));
    }
    auto c = kcptun::Client::New(k.Config);
    if (!c)
      return Fail(c.error().WithText(fmt::format("ss {} initialize kcptun-plugin error: {}", addr, c.error().Message())));
    kcp = *c;
    // TCP is the only thing a kcptun server carries: UDP rides the streams.
    o.UDPOverTCP = true;
    mode = "kcptun";
  }
  // Zero stands for an absent key and selects version 1. A given 2 is kept, and a given 3 fails
  // the next check. The check runs even when udp-over-tcp is off.
  if (o.UDPOverTCPVersion == 0) o.UDPOverTCPVersion = 1;
  if (o.UDPOverTCPVersion != 1 && o.UDPOverTCPVersion != 2)
    return Failf("ss {} unknown udp over tcp protocol version: {}", addr, o.UDPOverTCPVersion);
  // Must come before the return below, which moves o away: the name and the basic settings are
  // still read from it here.
  auto s = o.Basic.Settings(o.Name, addr, constant::AdapterType::Shadowsocks);
  // UDP support follows the "udp" key alone; the kcptun branch switches UDPOverTCP on but leaves
  // this flag as configured.
  s.UDP = o.UDP;
  return std::make_shared<ShadowSocks>(s, std::move(o), std::move(*method), std::move(mode), std::move(obfs),
                                       std::move(v2ray), std::move(v2ray_tls), std::move(v2ray_ech), std::move(stls),
                                       std::move(stls_tls), std::move(kcp), std::move(rcfg));
}

ShadowSocks::ShadowSocks(const BaseSettings& s, ShadowSocksOption o, ssmethod::MethodPtr method,
                         std::string obfs_mode, SimpleObfsOption obfs, V2rayObfsOption v2ray,
                         tls::ConfigPtr v2ray_tls, ech::ConfigPtr v2ray_ech, shadowtls::ShadowTLSOption stls,
                         tls::ConfigPtr stls_tls, kcptun::ClientPtr kcp, restls::ClientConfigPtr restls)
    : Base(s),
      option_(std::move(o)),
      method_(std::move(method)),
      obfs_mode_(std::move(obfs_mode)),
      obfs_(std::move(obfs)),
      v2ray_(std::move(v2ray)),
      v2ray_tls_(std::move(v2ray_tls)),
      v2ray_ech_(std::move(v2ray_ech)),
      stls_(std::move(stls)),
      stls_tls_(std::move(stls_tls)),
      kcp_(std::move(kcp)),
      restls_(std::move(restls)) {
  // Made in the body, once option_ and the base are in place, because it is built from both.
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

// The kcptun client is the one member with sessions that outlast a single dial. In every other
// mode kcp_ is null and there is nothing to close.
Result<> ShadowSocks::Close() {
  if (kcp_) kcp_->Close();
  return Ok();
}

// Gives the kcptun client the socket for a session: it resolves the server under the adapter's
// address preference, opens a datagram socket, and returns both, since the client needs the
// address to send to. The socket comes from dialer_, so the basic dial options apply to kcptun as
// well.
Task<Result<kcptun::Dialed>> ShadowSocks::DialKcp(task::Context ctx) {
  auto server = co_await ResolveUDPAddr(ctx, "udp", addr_, prefer_);
  if (!server) co_return Fail(server.error());
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return Fail(pc.error());
  co_return kcptun::Dialed{*pc, *server};
}

// Without kcptun this is the ordinary server dial. With it, the client opens a stream and calls
// back to DialKcp when it needs a socket.
Task<Result<net::ConnPtr>> ShadowSocks::DialStream(task::Context ctx) {
  if (!kcp_) co_return co_await DialServer(std::move(ctx));
  // The callback holds a shared pointer, so the adapter stays alive for as long as the kcptun
  // client keeps the callback. This requires the adapter to be owned by a shared_ptr, as
  // NewShadowSocks arranges.
  auto self = std::static_pointer_cast<ShadowSocks>(shared_from_this());
  kcptun::DialFunc dial = [self](task::Context c) { return self->DialKcp(std::move(c)); };
  auto st = co_await kcp_->OpenStream(ctx, std::move(dial));
  if (!st) co_return Fail(st.error().WithText(fmt::format("{} connect error: {}", addr_, st.error().Message())));
  co_return *st;
}

constant::ProxyInfo ShadowSocks::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

// Layers the connection from the outside in. Each branch replaces c with its disguised form, and
// the Shadowsocks client is then started on the result, so its bytes travel inside the disguise.
// An empty mode and "kcptun" match no branch and leave c as it came.
Task<Result<net::ConnPtr>> ShadowSocks::StreamConnContext(task::Context ctx, net::ConnPtr c, const constant::Metadata& m) {
  if (obfs_mode_ == "tls") {
    c = obfs::NewTLSObfs(c, obfs_.Host);
  } else if (obfs_mode_ == "http") {
    // The HTTP disguise also takes the server port; the TLS one needs only the host.
    c = obfs::NewHTTPObfs(c, obfs_.Host, std::to_string(option_.Port));
  } else if (obfs_mode_ == "websocket") {
    // A positional list whose order must follow v2rayplugin::Option. v2ray_tls_ and v2ray_ech_ are
    // null when TLS is off, as NewShadowSocks sets them only in its TLS branch.
    v2rayplugin::Option w{v2ray_.Host,  "",        v2ray_.Path,          v2ray_.Headers,
                          v2ray_.TLS,   v2ray_tls_, v2ray_.Mux,          v2ray_.V2rayHttpUpgrade,
                          v2ray_.V2rayHttpUpgradeFastOpen, v2ray_ech_};
    auto ws = co_await v2rayplugin::NewV2rayObfs(ctx, c, std::move(w));
    if (!ws) co_return Fail(ws.error().WithText(fmt::format("{} connect error: {}", addr_, ws.error().Message())));
    c = *ws;
  } else if (obfs_mode_ == "gost") {
    // The two HTTP upgrade settings are not passed on, so they have no effect under gost-plugin
    // even though its options are decoded into the same struct.
    gost::Option g{v2ray_.Host, "", v2ray_.Path, v2ray_.Headers, v2ray_.TLS, v2ray_tls_, v2ray_.Mux, v2ray_ech_};
    auto ws = co_await gost::NewGostWebsocket(ctx, c, std::move(g));
    if (!ws) co_return Fail(ws.error().WithText(fmt::format("{} connect error: {}", addr_, ws.error().Message())));
    c = *ws;
  } else if (obfs_mode_ == "shadow-tls") {
    auto st = co_await shadowtls::NewShadowTLS(ctx, c, stls_, stls_tls_);
    if (!st) co_return Fail(st.error());
    c = *st;
  } else if (obfs_mode_ == "restls") {
    auto rc = co_await restls::NewRestls(ctx, c, restls_);
    if (!rc) co_return Fail(rc.error().WithText(fmt::format("{} (restls) connect error: {}", addr_, rc.error().Message())));
    c = *rc;
  }
  socks5::Addr dest;
  if (m.NetWork == constant::NetWork::UDP && option_.UDPOverTCP) {
    // The stream carries datagrams: its destination is the marker name.
    dest = socks5::AddrFromHostPort(uot::MagicAddress(option_.UDPOverTCPVersion), 0);
  } else {
    NIMBRA_CO_TRY(dest, SerializesSocksAddr(m));
  }
  // Behind ShadowTLS and RESTLS the request waits for the first write, so
  // that it travels in the same record as the first data.
  const bool early = obfs_mode_ == "shadow-tls" || obfs_mode_ == "restls" || c->NeedHandshake();
  // The Client call takes no context, so cancellation is brought in by closing the connection
  // beneath it, which makes its pending I/O fail. The lambda copies c and so keeps the connection
  // alive until the hook is gone.
  auto reg = ctx.AfterFunc([c] { (void)c->Close(); });
  auto s = co_await method_->Client(c, dest, early);
  reg.Stop();
  // Checked before s is returned. After a cancellation the caller gets the context's error instead
  // of the closed connection's, and a stream that finished just as its connection was closed is
  // not handed out as good.
  if (auto err = ctx.Err()) co_return Fail(*err);
  co_return s;
}

// Passes the two halves, reaching the server and layering on the connection, to the shared dial
// helper. The lambdas hold this and m by reference; awaiting the helper here keeps this frame
// alive while they run, but the caller must keep the adapter and m alive until the task ends.
Task<Result<constant::ConnPtr>> ShadowSocks::DialContext(task::Context ctx, const constant::Metadata& m) {
  ServerDial dial = [this](task::Context c) { return DialStream(std::move(c)); };
  StreamStep step = [this, &m](task::Context c, net::ConnPtr conn) {
    return StreamConnContext(std::move(c), std::move(conn), m);
  };
  co_return co_await DialConnThen(std::move(ctx), *this, std::move(dial), std::move(step));
}

// Works on a copy of the metadata because ResolveUDP takes it by non-const reference and the
// caller's is const.
Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  constant::Metadata m = md;
  if (option_.UDPOverTCP) {
    ServerDial dial = [this](task::Context c) { return DialStream(std::move(c)); };
    StreamStep step = [this, &m](task::Context c, net::ConnPtr conn) {
      return StreamConnContext(std::move(c), std::move(conn), m);
    };
    // The step picks the udp-over-tcp marker only if m.NetWork says UDP, so the caller's metadata
    // must already say so. From here on the stream is open, and both failure exits below have to
    // close it before returning.
    auto s = co_await DialThen(ctx, std::move(dial), std::move(step));
    if (!s) co_return Fail(s.error());
    auto rr = co_await ResolveUDP(ctx, m);
    if (!rr) {
      (void)(*s)->Close();
      co_return Fail(rr.error());
    }
    // The packet layer needs a concrete address, so a destination that still has none after
    // resolving is refused.
    auto dest = m.UDPAddr();
    if (!dest) {
      (void)(*s)->Close();
      co_return Fail(Error(ErrNoSupport, "udp-over-tcp: the destination has no address"));
    }
    auto pc = uot::NewClientConn(*s, option_.UDPOverTCPVersion, *dest);
    co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(pc)), shared_from_this());
  }
  // Native UDP resolves two addresses: the destination, left in m, and the server, to which the
  // socket is opened. Nothing is open yet while they are resolved, so these failures need no
  // cleanup.
  auto rr = co_await ResolveUDP(ctx, m);
  if (!rr) co_return Fail(rr.error());
  auto server = co_await ResolveUDPAddr(ctx, "udp", addr_, prefer_);
  if (!server) co_return Fail(server.error());
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return Fail(pc.error());
  // The cipher method wraps the socket, so that what leaves it are Shadowsocks datagrams sent to
  // the server's address.
  co_return NewPacketConn(method_->PacketClient(*pc, *server), shared_from_this());
}

}  // namespace nimbra::outbound
