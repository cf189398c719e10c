/*
 * Turns a trusttunnel option record into a working adapter. NewTrustTunnel checks the ALPN list
 * and builds the TLS and ECH settings; the constructor then gives a connection pool callbacks into
 * the adapter. TCP and UDP requests go to that pool, which gets new server connections through
 * DialTLS or, with "quic", DialQUIC. Both dials read the same tls_, ech_ and option_, which
 * nothing here changes after construction.
 */
#include "adapter/outbound/trusttunnel.h"

#include <algorithm>

#include "adapter/outbound/http.h"
#include "adapter/outbound/quic_dial.h"
#include "common/net/packet/packet.h"
#include "transport/tuic/common/congestion.h"

namespace nimbra::outbound {

void TrustTunnelOption::Describe(structure::Fields<TrustTunnelOption>& f) {
  using T = TrustTunnelOption;
  // Basic, Name, Server and Port are left to this shared helper, and the certificate fields to
  // DescribeServerTLSKeys further down; a field that neither they nor this list registers cannot
  // be set from the configuration.
  DescribeServerKeys(f);
  f("UserName", &T::UserName, R"(proxy:"username,omitempty")");
  f("Password", &T::Password, R"(proxy:"password,omitempty")");
  f("ALPN", &T::ALPN, R"(proxy:"alpn,omitempty")");
  f("SNI", &T::SNI, R"(proxy:"sni,omitempty")");
  f("ECHOpts", &T::ECHOpts, R"(proxy:"ech-opts,omitempty")");
  f("ClientFingerprint", &T::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
  DescribeServerTLSKeys(f);
  f("UDP", &T::UDP, R"(proxy:"udp,omitempty")");
  f("HealthCheck", &T::HealthCheck, R"(proxy:"health-check,omitempty")");
  f("QUIC", &T::QUIC, R"(proxy:"quic,omitempty")");
  f("CongestionController", &T::CongestionController, R"(proxy:"congestion-controller,omitempty")");
  f("CWND", &T::CWND, R"(proxy:"cwnd,omitempty")");
  f("BBRProfile", &T::BBRProfile, R"(proxy:"bbr-profile,omitempty")");
  f("MaxConnections", &T::MaxConnections, R"(proxy:"max-connections,omitempty")");
  f("MinStreams", &T::MinStreams, R"(proxy:"min-streams,omitempty")");
  f("MaxStreams", &T::MaxStreams, R"(proxy:"max-streams,omitempty")");
}

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption o) {
  std::vector<std::string> alpn = o.ALPN.value_or(std::vector<std::string>{});
  const std::string want = o.QUIC ? "h3" : "h2";
  // A missing list and an empty one are treated alike and become the one protocol the transport
  // needs. A list that is given is kept whole but must contain it: with "quic" on, {"h2"} fails
  // with ErrTrustTunnelRequireH3, while {"h2", "h3"} passes.
  if (alpn.empty()) {
    alpn = {want};
  } else if (std::find(alpn.begin(), alpn.end(), want) == alpn.end()) {
    return Fail(o.QUIC ? ErrTrustTunnelRequireH3 : ErrTrustTunnelRequireH2);
  }
  NIMBRA_TRY(auto ech, o.ECHOpts.Parse());
  NIMBRA_TRY(auto cfg, NewServerTLSConfig(o, o.SNI.empty() ? o.Server : o.SNI));
  cfg->NextProtos = alpn;
  // Built while o is still intact, because the return statement moves o into the adapter.
  auto s = o.Basic.Settings(o.Name, ServerAddr(o.Server, o.Port), constant::AdapterType::TrustTunnel);
  s.UDP = o.UDP;
  return std::make_shared<TrustTunnel>(s, std::move(o), std::move(cfg), std::move(ech));
}

TrustTunnel::TrustTunnel(const BaseSettings& s, TrustTunnelOption o, tls::ConfigPtr tls, ech::ConfigPtr ech)
    : Base(s), option_(std::move(o)), tls_(std::move(tls)), ech_(std::move(ech)) {
  fp_ = ClientFingerprint(option_.ClientFingerprint);
  dialer_ = option_.Basic.NewDialer(DialOptions());
  trusttunnel::ClientOptions co;
  // The callbacks hold a bare this, so the pool must not outlive the adapter. pool_ is the last
  // member declared in the class, hence the first one destroyed.
  co.Dial = [this](task::Context c) { return DialTLS(std::move(c)); };
  if (option_.QUIC) co.DialQUIC = [this](task::Context c) { return DialQUIC(std::move(c)); };
  co.Server = addr_;
  co.Username = option_.UserName;
  co.Password = option_.Password;
  co.HealthCheck = option_.HealthCheck;
  co.MaxConnections = option_.MaxConnections;
  co.MinStreams = option_.MinStreams;
  co.MaxStreams = option_.MaxStreams;
  pool_ = std::make_unique<trusttunnel::PoolClient>(std::move(co));
}

constant::ProxyInfo TrustTunnel::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Task<Result<net::ConnPtr>> TrustTunnel::DialTLS(task::Context ctx) {
  if (!dialer_) co_return Fail(ErrNoSupport);
  auto c = co_await dialer_->DialContext(ctx, "tcp", addr_);
  if (!c) co_return Fail(c.error());
  auto raw = *c;
  // raw is passed as a copy, so that the TCP connection can still be closed here when the TLS
  // handshake fails.
  auto t = co_await tls::ClientWithFingerprint(std::move(ctx), raw, tls_, fp_, false, ech_);
  if (!t) {
    (void)raw->Close();
    co_return Fail(t.error());
  }
  co_return net::ConnPtr(std::move(*t));
}

Task<Result<quic::ConnectionPtr>> TrustTunnel::DialQUIC(task::Context ctx) {
  quic::ClientConfig cfg;
  // Each connection its own copy: nothing changes under a running handshake.
  auto t = std::make_shared<tls::Config>(*tls_);
  // ECH works on the private copy in t, so tls_ stays as it was for other dials running at the
  // same time.
  auto ech = co_await ech::ClientHandle(ech_, ctx, *t);
  if (!ech) co_return Fail(ech.error());
  cfg.tls = std::move(t);
  cfg.transport.max_idle_timeout = std::chrono::seconds(74);
  cfg.transport.initial_stream_window = 128 * 1024;
  cfg.early_data = true;
  auto c = co_await DialQuic(ctx, addr_, prefer_, dialer_, std::move(cfg));
  if (!c) co_return Fail(c.error());
  // The configured list may offer more than "h3", so the server can settle on another protocol;
  // such a connection is closed before the pool sees it.
  if ((*c)->Alpn() != "h3") {
    (void)(*c)->CloseWithError(0, "");
    co_return Fail(Error::New("trusttunnel: the server did not agree on ALPN h3"));
  }
  tuic::SetCongestionController(**c, option_.CongestionController, option_.CWND, option_.BBRProfile);
  co_return *c;
}

Task<Result<constant::ConnPtr>> TrustTunnel::DialContext(task::Context ctx, const constant::Metadata& m) {
  // The address passed on is the request's destination; the server's own address went to the pool
  // as co.Server.
  auto c = co_await pool_->Dial(std::move(ctx), m.RemoteAddress());
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> TrustTunnel::ListenPacketContext(task::Context ctx,
                                                                      const constant::Metadata& md) {
  // The metadata arrives const, so resolving works on a copy and the caller's record stays
  // unchanged.
  constant::Metadata m = md;
  auto rr = co_await ResolveUDP(ctx, m);
  if (!rr) co_return Fail(rr.error());
  auto pc = co_await pool_->ListenPacket(std::move(ctx));
  if (!pc) co_return Fail(pc.error());
  co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(*pc)), shared_from_this());
}

}  // namespace nimbra::outbound
