/*
 * Builds the VLESS adapter and opens its streams. NewVless settles the flow and UDP encoding,
 * makes the carrier, and for network "xhttp" also a split-HTTP client with an upload leg and an
 * optional download leg. OpenStream picks the path: the split-HTTP client if there is one,
 * otherwise the carrier. Either way VlessStream adds the layers on top in a fixed order:
 * encryption, VLESS header, then Vision. TCP requests use that stream directly, while UDP wraps it
 * as XUDP or packet-address. The split-HTTP callbacks point back at the adapter, so the client
 * must be ended first.
 */
#include "adapter/outbound/vless.h"

#include "transport/mux/client.h"

#include "adapter/outbound/http.h"
#include "adapter/outbound/quic_dial.h"
#include "adapter/outbound/stream_dial.h"

namespace nimbra::outbound {

void VlessOption::Describe(structure::Fields<VlessOption>& f) {
  // Basic, Name, Server and Port are left to this helper. The TLS name is read from "servername"
  // here, where the tuic and trusttunnel types use "sni".
  DescribeServerKeys(f);
  f("UUID", &VlessOption::UUID, R"(proxy:"uuid")");
  f("Flow", &VlessOption::Flow, R"(proxy:"flow,omitempty")");
  f("TLS", &VlessOption::TLS, R"(proxy:"tls,omitempty")");
  f("ALPN", &VlessOption::ALPN, R"(proxy:"alpn,omitempty")");
  f("UDP", &VlessOption::UDP, R"(proxy:"udp,omitempty")");
  f("PacketAddr", &VlessOption::PacketAddr, R"(proxy:"packet-addr,omitempty")");
  f("XUDP", &VlessOption::XUDP, R"(proxy:"xudp,omitempty")");
  f("PacketEncoding", &VlessOption::PacketEncoding, R"(proxy:"packet-encoding,omitempty")");
  f("Encryption", &VlessOption::Encryption, R"(proxy:"encryption,omitempty")");
  f("Network", &VlessOption::Network, R"(proxy:"network,omitempty")");
  f("ServerName", &VlessOption::ServerName, R"(proxy:"servername,omitempty")");
  DescribeServerTLSKeys(f);
  f("ClientFingerprint", &VlessOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
  f("RealityOpts", &VlessOption::RealityOpts, R"(proxy:"reality-opts,omitempty")");
  f("WSOpts", &VlessOption::WSOpts, R"(proxy:"ws-opts,omitempty")");
  f("HTTP2Opts", &VlessOption::HTTP2Opts, R"(proxy:"h2-opts,omitempty")");
  f("HTTPOpts", &VlessOption::HTTPOpts, R"(proxy:"http-opts,omitempty")");
  f("GrpcOpts", &VlessOption::GrpcOpts, R"(proxy:"grpc-opts,omitempty")");
  f("XHTTPOpts", &VlessOption::XHTTPOpts, R"(proxy:"xhttp-opts,omitempty")");
  f("ECHOpts", &VlessOption::ECHOpts, R"(proxy:"ech-opts,omitempty")");
}

void XHTTPOptions::Describe(structure::Fields<XHTTPOptions>& f) {
  using T = XHTTPOptions;
  f("Path", &T::Path, R"(proxy:"path,omitempty")");
  f("Host", &T::Host, R"(proxy:"host,omitempty")");
  f("Mode", &T::Mode, R"(proxy:"mode,omitempty")");
  f("Headers", &T::Headers, R"(proxy:"headers,omitempty")");
  f("NoGRPCHeader", &T::NoGRPCHeader, R"(proxy:"no-grpc-header,omitempty")");
  f("XPaddingBytes", &T::XPaddingBytes, R"(proxy:"x-padding-bytes,omitempty")");
  f("XPaddingObfsMode", &T::XPaddingObfsMode, R"(proxy:"x-padding-obfs-mode,omitempty")");
  f("XPaddingKey", &T::XPaddingKey, R"(proxy:"x-padding-key,omitempty")");
  f("XPaddingHeader", &T::XPaddingHeader, R"(proxy:"x-padding-header,omitempty")");
  f("XPaddingPlacement", &T::XPaddingPlacement, R"(proxy:"x-padding-placement,omitempty")");
  f("XPaddingMethod", &T::XPaddingMethod, R"(proxy:"x-padding-method,omitempty")");
  f("UplinkHTTPMethod", &T::UplinkHTTPMethod, R"(proxy:"uplink-http-method,omitempty")");
  f("SessionPlacement", &T::SessionPlacement, R"(proxy:"session-placement,omitempty")");
  f("SessionKey", &T::SessionKey, R"(proxy:"session-key,omitempty")");
  f("SeqPlacement", &T::SeqPlacement, R"(proxy:"seq-placement,omitempty")");
  f("SeqKey", &T::SeqKey, R"(proxy:"seq-key,omitempty")");
  f("UplinkDataPlacement", &T::UplinkDataPlacement, R"(proxy:"uplink-data-placement,omitempty")");
  f("UplinkDataKey", &T::UplinkDataKey, R"(proxy:"uplink-data-key,omitempty")");
  f("UplinkChunkSize", &T::UplinkChunkSize, R"(proxy:"uplink-chunk-size,omitempty")");
  f("ScMaxEachPostBytes", &T::ScMaxEachPostBytes, R"(proxy:"sc-max-each-post-bytes,omitempty")");
  f("ScMinPostsIntervalMs", &T::ScMinPostsIntervalMs, R"(proxy:"sc-min-posts-interval-ms,omitempty")");
  f("ReuseSettings", &T::ReuseSettings, R"(proxy:"reuse-settings,omitempty")");
  f("DownloadSettings", &T::DownloadSettings, R"(proxy:"download-settings,omitempty")");
}

void XHTTPReuseSettings::Describe(structure::Fields<XHTTPReuseSettings>& f) {
  using T = XHTTPReuseSettings;
  f("MaxConcurrency", &T::MaxConcurrency, R"(proxy:"max-concurrency,omitempty")");
  f("MaxConnections", &T::MaxConnections, R"(proxy:"max-connections,omitempty")");
  f("CMaxReuseTimes", &T::CMaxReuseTimes, R"(proxy:"c-max-reuse-times,omitempty")");
  f("HMaxRequestTimes", &T::HMaxRequestTimes, R"(proxy:"h-max-request-times,omitempty")");
  f("HMaxReusableSecs", &T::HMaxReusableSecs, R"(proxy:"h-max-reusable-secs,omitempty")");
  f("HKeepAlivePeriod", &T::HKeepAlivePeriod, R"(proxy:"h-keep-alive-period,omitempty")");
}

void XHTTPDownloadSettings::Describe(structure::Fields<XHTTPDownloadSettings>& f) {
  using T = XHTTPDownloadSettings;
  f("Path", &T::Path, R"(proxy:"path,omitempty")");
  f("Host", &T::Host, R"(proxy:"host,omitempty")");
  f("Headers", &T::Headers, R"(proxy:"headers,omitempty")");
  f("ReuseSettings", &T::ReuseSettings, R"(proxy:"reuse-settings,omitempty")");
  f("Server", &T::Server, R"(proxy:"server,omitempty")");
  f("Port", &T::Port, R"(proxy:"port,omitempty")");
  f("TLS", &T::TLS, R"(proxy:"tls,omitempty")");
  f("ALPN", &T::ALPN, R"(proxy:"alpn,omitempty")");
  f("ECHOpts", &T::ECHOpts, R"(proxy:"ech-opts,omitempty")");
  f("RealityOpts", &T::RealityOpts, R"(proxy:"reality-opts,omitempty")");
  DescribeServerTLSKeys(f);
  f("ServerName", &T::ServerName, R"(proxy:"servername,omitempty")");
  f("ClientFingerprint", &T::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
}

namespace {

std::shared_ptr<xhttp::ReuseConfig> ReuseOf(const std::optional<XHTTPReuseSettings>& r) {
  // Null tells the client that no reuse settings were given, which differs from a record full of
  // zeros. The keep-alive period is left out because it goes to the transport through KeepAliveOf.
  if (!r) return nullptr;
  auto c = std::make_shared<xhttp::ReuseConfig>();
  c->MaxConcurrency = r->MaxConcurrency;
  c->MaxConnections = r->MaxConnections;
  c->CMaxReuseTimes = r->CMaxReuseTimes;
  c->HMaxRequestTimes = r->HMaxRequestTimes;
  c->HMaxReusableSecs = r->HMaxReusableSecs;
  return c;
}

std::chrono::seconds KeepAliveOf(const std::optional<XHTTPReuseSettings>& r) {
  // The configured number is in whole seconds; without a reuse record the period is 0.
  return std::chrono::seconds(r ? r->HKeepAlivePeriod : 0);
}

// The TLS step of one leg: exactly "h2" when the leg speaks HTTP/2, else
// the leg's own list.
Result<CarrierPtr> LegTLS(CarrierSettings s) {
  s.network = "xhttp";
  // s is a by-value copy, so narrowing its list leaves the caller's untouched. NewVless depends on
  // that when it later passes the leg's configured list to XHTTPMaker.
  if (xhttp::UsesH2(s.alpn)) s.alpn = {"h2"};
  return Carrier::New(std::move(s));
}

// One leg of the split-HTTP client, as the adapter dials it.
struct XHTTPLeg {
  std::string addr;  // empty: the adapter's own server
  CarrierSettings tls;
  std::chrono::seconds keepalive{0};
};

// The carrier records of "xhttp-opts" (with its download leg); the request
// host falls back to "servername", then "server".
Result<xhttp::Config> XHTTPConfigOf(const VlessOption& o, const CarrierSettings& main, XHTTPLeg& up,
                                    std::optional<XHTTPLeg>& down) {
  const auto& x = o.XHTTPOpts;
  xhttp::Config c;
  xhttp::CopySettings(x, c);
  // The first name that is not empty wins: "host", then "servername", then "server".
  c.Host = !x.Host.empty() ? x.Host : !o.ServerName.empty() ? o.ServerName : o.Server;
  c.Reuse = ReuseOf(x.ReuseSettings);
  up.tls = main;
  up.keepalive = KeepAliveOf(x.ReuseSettings);
  if (!x.DownloadSettings) return c;
  // In "stream-one" mode a single request carries both directions, which leaves nothing for a
  // separate download leg to do.
  if (x.Mode == "stream-one") return Fail(Error::New(R"(xhttp mode "stream-one" cannot be used with download-settings)"));
  const auto& d = *x.DownloadSettings;
  XHTTPLeg leg;
  auto& t = leg.tls;
  // The download leg starts as a full copy of the main one, so each key below replaces just its
  // own setting. With only "port" given as 8443, the leg goes to the same server on 8443 with the
  // same TLS settings.
  t = main;
  if (d.Server) t.server = *d.Server;
  if (d.Port) t.port = *d.Port;
  if (d.TLS) t.tls = *d.TLS;
  if (d.ALPN) t.alpn = *d.ALPN;
  if (d.ECHOpts) t.ech = *d.ECHOpts;
  if (d.RealityOpts) t.reality = *d.RealityOpts;
  if (d.SkipCertVerify) t.tls_keys.SkipCertVerify = *d.SkipCertVerify;
  if (d.Fingerprint) t.tls_keys.Fingerprint = *d.Fingerprint;
  if (d.Certificate) t.tls_keys.Certificate = *d.Certificate;
  if (d.PrivateKey) t.tls_keys.PrivateKey = *d.PrivateKey;
  if (d.ServerName) t.server_name = *d.ServerName;
  if (d.ClientFingerprint) t.client_fingerprint = *d.ClientFingerprint;
  // Its parsers' errors stop the construction here, as the main leg's do.
  NIMBRA_TRY_VOID(t.ech.Parse());
  NIMBRA_TRY_VOID(t.reality.Parse());
  // Filled even when the leg uses the main server, so a download leg is dialed by address and not
  // through DialServer.
  leg.addr = ServerAddr(t.server, t.port);
  // The reuse record is taken whole from one side or the other: a download record that sets only
  // one limit does not inherit the remaining ones.
  const auto& reuse = d.ReuseSettings ? d.ReuseSettings : x.ReuseSettings;
  leg.keepalive = KeepAliveOf(reuse);
  // Copied before c.Download is set below, so the download record does not point to a download of
  // its own.
  auto dc = std::make_shared<xhttp::Config>(c);
  dc->Path = d.Path ? *d.Path : x.Path;
  // An empty "host" falls through to the leg's own names, after its overrides. If neither record
  // names a host and the download sets "servername", that name becomes the Host, not the main
  // leg's.
  std::string host = d.Host ? *d.Host : x.Host;
  if (host.empty()) host = !t.server_name.empty() ? t.server_name : t.server;
  dc->Host = host;
  // Download headers replace the main ones and are not merged with them; an empty map that is
  // present therefore removes them all.
  if (d.Headers) {
    dc->Headers.clear();
    for (const auto& [k, v] : *d.Headers) dc->Headers.emplace_back(k, v);
  }
  dc->Reuse = ReuseOf(reuse);
  c.Download = std::move(dc);
  down = std::move(leg);
  return c;
}

}  // namespace

Result<std::shared_ptr<Vless>> NewVless(VlessOption o) {
  // Only the first 16 characters count. A longer flow that starts with kFlowVision loses its
  // suffix, another value of that length is an error, and anything shorter leaves the flow off.
  if (o.Flow.size() >= 16) {
    auto cut = o.Flow.substr(0, 16);
    if (cut != vless::kFlowVision) return Fail(Error::New(fmt::format("unsupported xtls flow type: {}", cut)));
    o.Flow = cut;
  } else {
    o.Flow.clear();
  }
  // After these tests exactly one of PacketAddr and XUDP is true. An encoding of "packetaddr" or
  // "packet" forces the first. Otherwise XUDP is the default, and it also wins when both keys are
  // set; packet-address stays only if it was asked for alone.
  if (o.PacketEncoding == "packetaddr" || o.PacketEncoding == "packet") {
    o.PacketAddr = true;
    o.XUDP = false;
  } else if (!o.PacketAddr) {
    o.XUDP = true;
  }
  if (o.XUDP) o.PacketAddr = false;
  NIMBRA_TRY(auto enc, vless::encryption::NewClient(o.Encryption));
  auto settings = CarrierSettingsOf(o, CarrierFor::Vless);
  std::optional<xhttp::Config> split;
  XHTTPLeg up;
  std::optional<XHTTPLeg> down;
  if (o.Network == "xhttp") {
    // Must run before settings is moved into the carrier below, since the upload leg copies it.
    NIMBRA_TRY(split, XHTTPConfigOf(o, settings, up, down));
  }
  NIMBRA_TRY(auto carrier, Carrier::New(std::move(settings)));
  auto s = o.Basic.Settings(o.Name, ServerAddr(o.Server, o.Port), constant::AdapterType::Vless);
  s.UDP = o.UDP;
  s.XUDP = o.XUDP;
  // Read now because o is moved into the adapter on the next line.
  const bool reality = !o.RealityOpts.PublicKey.empty();
  auto v = std::make_shared<Vless>(s, std::move(o), std::move(carrier));
  v->encryption_ = std::move(enc);
  if (split) {
    NIMBRA_TRY(auto up_tls, LegTLS(up.tls));
    v->xhttp_legs_.push_back(up_tls);
    // The empty address stands for the adapter's own server. The list passed on is the configured
    // one, not the narrowed one LegTLS used, so the transport can still tell which HTTP version
    // was asked for.
    auto upload = v->XHTTPMaker("", up_tls, up.tls.alpn, up.keepalive);
    // Stays empty without a download leg.
    xhttp::TransportMaker download;
    if (down) {
      NIMBRA_TRY(auto down_tls, LegTLS(down->tls));
      v->xhttp_legs_.push_back(down_tls);
      download = v->XHTTPMaker(down->addr, down_tls, down->tls.alpn, down->keepalive);
    }
    NIMBRA_TRY(v->xhttp_, xhttp::Client::New(std::move(*split), std::move(upload), std::move(download), reality));
  }
  return v;
}

xhttp::TransportMaker Vless::XHTTPMaker(std::string addr, CarrierPtr tls, std::vector<std::string> alpn,
                                        std::chrono::seconds keepalive) {
  // The adapter outlives its client (Close ends the client first).
  Vless* self = this;
  // The maker and its callbacks capture the address, carrier and list by value, because NewVless's
  // locals are gone by the time they run. Only the adapter is held by bare pointer.
  return [self, addr, tls, alpn, keepalive] {
    xhttp::DialRawFunc dial = [self, addr](task::Context ctx) -> Task<Result<net::ConnPtr>> {
      // The main server goes through DialServer, the same route the carrier uses; another address
      // goes straight to the dialer, with the address added to the error text.
      if (addr.empty()) co_return co_await self->DialServer(std::move(ctx));
      auto c = co_await self->dialer_->DialContext(std::move(ctx), "tcp", addr);
      if (!c) co_return Fail(c.error().WithText(addr + " connect error: " + c.error().Message()));
      co_return std::move(*c);
    };
    xhttp::WrapTLSFunc wrap = [tls](task::Context ctx, net::ConnPtr c, bool) { return tls->Wrap(std::move(ctx), std::move(c)); };
    xhttp::DialQUICFunc quic = [self, addr, tls](task::Context ctx, quic::TransportConfig tc) {
      return self->DialXHTTPQuic(std::move(ctx), addr, tls, tc);
    };
    return xhttp::NewTransport(std::move(dial), std::move(wrap), alpn, keepalive, std::move(quic));
  };
}

Task<Result<quic::ConnectionPtr>> Vless::DialXHTTPQuic(task::Context ctx, std::string addr, CarrierPtr tls,
                                                       quic::TransportConfig tc) {
  // QUIC needs TLS settings to start from, so a leg without TLS fails here, and so does one with
  // REALITY. The checks come before any socket is opened.
  const auto& base = tls->TLSConfig();
  if (!base) co_return Fail(Error::New("xhttp HTTP/3 requires TLS"));
  if (base->Reality) co_return Fail(Error::New("xhttp HTTP/3 does not support reality"));
  // The protocol list is replaced in a private copy; the leg's own settings still serve its TCP
  // connections.
  auto cfg = std::make_shared<tls::Config>(*base);
  cfg->NextProtos = {"h3"};
  auto ech = co_await ech::ClientHandle(tls->ECH(), ctx, *cfg);
  if (!ech) co_return Fail(ech.error());
  quic::ClientConfig qc;
  qc.tls = std::move(cfg);
  qc.transport = tc;
  qc.early_data = true;
  auto c = co_await DialQuic(ctx, addr.empty() ? addr_ : addr, prefer_, dialer_, std::move(qc));
  if (!c) co_return Fail(c.error());
  // A connection that settled on anything else is closed here, so HTTP/3 does not start on it.
  if ((*c)->Alpn() != "h3") {
    (void)(*c)->CloseWithError(0, "");
    co_return Fail(Error::New("xhttp: the server did not agree on ALPN h3"));
  }
  co_return *c;
}

Vless::Vless(const BaseSettings& s, VlessOption o, CarrierPtr carrier)
    : Base(s), option_(std::move(o)), id_(utils::UUIDMap(option_.UUID)), carrier_(std::move(carrier)) {
  // The initializers and this body read option_ and not o, which has been moved from. Without a
  // flow, addons_ keeps its default value.
  if (!option_.Flow.empty()) addons_ = vless::EncodeAddons({option_.Flow, ""});
  dialer_ = option_.Basic.NewDialer(DialOptions());
  // The carrier keeps a callback with a bare this, so it must not dial after the adapter is gone.
  carrier_->SetServerDial([this](task::Context c) { return DialServer(std::move(c)); });
}

constant::ProxyInfo Vless::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.XUDP = option_.XUDP;
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Task<Result<net::ConnPtr>> Vless::StreamConnContext(task::Context ctx, net::ConnPtr c, const constant::Metadata& m) {
  {
    // The carrier's layers go on first, so the VLESS header written later travels inside them.
    auto t = co_await carrier_->Wrap(ctx, std::move(c));
    if (!t) co_return Fail(t.error());
    c = std::move(*t);
  }
  co_return co_await VlessStream(ctx, std::move(c), m);
}

Task<Result<net::ConnPtr>> Vless::VlessStream(task::Context ctx, net::ConnPtr c, const constant::Metadata& m) {
  if (encryption_) {
    // A cancelled dial closes the carrier under the handshake.
    auto reg = ctx.AfterFunc([c] { (void)c->Close(); });
    auto e = co_await encryption_->Handshake(c);
    reg.Stop();
    // Cancellation is tested before the handshake result. Closing the carrier makes the handshake
    // fail with a plain I/O error, and the caller should see the cancellation; even a handshake
    // that just finished is of no use on a closed carrier.
    if (auto err = ctx.Err()) co_return Fail(*err);
    if (!e) co_return Fail(e.error());
    c = std::move(*e);
  }
  vless::DstAddr dst;
  if (!m.Host.empty() || !m.DstIP) {
    dst.addr = socks5::AddrFromHostPort(m.Host, m.DstPort);
    if (dst.addr.Empty()) co_return Fail(ErrHostTooLong);
  } else {
    dst.addr = socks5::AddrFromStdAddrPort(net::AddrPort(*m.DstIP, m.DstPort).Unmapped());
  }
  dst.UDP = m.NetWork == constant::NetWork::UDP;
  // Mux is set for UDP only, and only with XUDP; packet-address requests go out as plain UDP.
  dst.Mux = dst.UDP && option_.XUDP;
  // c is copied and not moved, because Vision below needs the layer under the VLESS stream as
  // well.
  net::ConnPtr stream = std::make_shared<vless::Conn>(c, id_, addons_, std::move(dst));
  if (!option_.Flow.empty()) {
    // Vision looks for TLS or the encryption layer under the stream.
    auto v = vision::Conn::New(std::move(stream), c, id_);
    if (!v) co_return Fail(v.error());
    stream = std::move(*v);
  }
  co_return stream;
}

Task<Result<net::ConnPtr>> Vless::OpenStream(task::Context ctx, const constant::Metadata& m) {
  // The split-HTTP client has already applied TLS through its legs, so this path skips the carrier
  // and adds only the VLESS layers. If they fail, the HTTP stream is closed here.
  if (xhttp_) {
    auto t = co_await xhttp_->Dial(ctx);
    if (!t) co_return Fail(t.error().WithText(addr_ + " connect error: " + t.error().Message()));
    auto c = co_await VlessStream(ctx, *t, m);
    if (!c) {
      (void)(*t)->Close();
      co_return Fail(c.error());
    }
    co_return std::move(*c);
  }
  // The step refers to m and does not copy it, so m must live until the awaited dial ends. Callers
  // ensure this by awaiting OpenStream while their metadata is in scope.
  StreamStep step = [this, &m](task::Context c, net::ConnPtr conn) {
    return StreamConnContext(std::move(c), std::move(conn), m);
  };
  ServerDial dial = [this](task::Context c) { return carrier_->Dial(std::move(c)); };
  co_return co_await DialServerThen(std::move(ctx), addr_, std::move(dial), std::move(step));
}

Task<Result<constant::ConnPtr>> Vless::DialContext(task::Context ctx, const constant::Metadata& m) {
  auto c = co_await OpenStream(std::move(ctx), m);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Vless::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  // Resolving and the network change below work on a copy, since the caller's metadata is const.
  constant::Metadata m = md;
  auto rr = co_await ResolveUDP(ctx, m);
  if (!rr) co_return Fail(rr.error());
  // VlessStream chooses the UDP command, and with it XUDP, from this field, so it must be set
  // before OpenStream.
  m.NetWork = constant::NetWork::UDP;
  if (!option_.XUDP) {
    // The packet-address form: one UDP request to the marker, each
    // datagram addressed inside.
    const constant::Metadata marker = PacketAddrMarker(m);
    auto c = co_await OpenStream(std::move(ctx), marker);
    if (!c) co_return Fail(c.error());
    // The stream went to the marker, so the real destination is taken from m. DstIP is
    // dereferenced unchecked, which makes the ResolveUDP call above a precondition.
    const net::AddrPort dst(*m.DstIP, m.DstPort);
    auto pc = mux::NewPacketAddrConn(std::make_shared<vless::PacketConn>(std::move(*c), dst));
    co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(pc)), shared_from_this());
  }
  auto c = co_await OpenStream(std::move(ctx), m);
  if (!c) co_return Fail(c.error());
  // In this form the VLESS request is marked as mux, and the XUDP layer carries the addresses,
  // along with an ID derived from the request's metadata.
  auto pc = mux::NewXUDPClientConn(std::move(*c), XUDPGlobalID(m));
  co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(pc)), shared_from_this());
}

}  // namespace nimbra::outbound
