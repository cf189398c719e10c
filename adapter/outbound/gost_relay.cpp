/*
 * Carries TCP and UDP flows through a gost relay server, dialling the server anew for each flow.
 * OpenRelay makes the connection and Handshake layers it, with optional TLS, then an optional smux
 * stream, then the relay request and its reply. Both kinds of flow share that path and differ in
 * the flags, the network and the wrapper put around the result.
 */
#include "adapter/outbound/gost_relay.h"

#include "adapter/outbound/http.h"
#include "common/net/packet/packet.h"
#include "transport/gost/relay.h"

namespace nimbra::outbound {

void GostRelayOption::Describe(structure::Fields<GostRelayOption>& f) {
  DescribeServerKeys(f);
  f("Forward", &GostRelayOption::Forward, R"(proxy:"forward,omitempty")");
  f("UDP", &GostRelayOption::UDP, R"(proxy:"udp,omitempty")");
  f("TLS", &GostRelayOption::TLS, R"(proxy:"tls,omitempty")");
  f("Mux", &GostRelayOption::Mux, R"(proxy:"mux,omitempty")");
  f("SNI", &GostRelayOption::SNI, R"(proxy:"sni,omitempty")");
  f("UserName", &GostRelayOption::UserName, R"(proxy:"username,omitempty")");
  f("Password", &GostRelayOption::Password, R"(proxy:"password,omitempty")");
  DescribeServerTLSKeys(f);
  f("ClientFingerprint", &GostRelayOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
}

Result<std::shared_ptr<GostRelay>> NewGostRelay(GostRelayOption o) {
  // Checked before anything is built, so ports 0 and 65536 are both refused with the proxy's name
  // in the error.
  if (o.Server.empty() || o.Port < 1 || o.Port > 65535) {
    return Fail(Error(ErrGostRelayServer, fmt::format("gost-relay {} requires a valid server and port", o.Name)));
  }
  tls::ConfigPtr cfg;
  if (o.TLS) {
    // Without an SNI the server's own host name is used for TLS.
    NIMBRA_TRY(cfg, NewServerTLSConfig(o, o.SNI.empty() ? o.Server : o.SNI));
  }
  auto s = o.Basic.Settings(o.Name, ServerAddr(o.Server, o.Port), constant::AdapterType::GostRelay);
  s.UDP = o.UDP;
  return std::make_shared<GostRelay>(s, std::move(o), std::move(cfg));
}

GostRelay::GostRelay(const BaseSettings& s, GostRelayOption o, tls::ConfigPtr tls)
    : Base(s), option_(std::move(o)), tls_(std::move(tls)) {
  if (tls_) fp_ = ClientFingerprint(option_.ClientFingerprint);
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

constant::ProxyInfo GostRelay::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.SMUX = option_.Mux;
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

// The order of the layers is part of the protocol: the relay request must travel inside smux, and
// smux inside TLS. On failure the caller still has to close the raw connection, since several
// returns here leave it open.
Task<Result<net::ConnPtr>> GostRelay::Handshake(task::Context ctx, net::ConnPtr c, uint8_t flags, std::string target,
                                                uint16_t network) {
  if (tls_) {
    auto t = co_await tls::ClientWithFingerprint(ctx, c, tls_, fp_);
    if (!t) co_return Fail(t.error());
    c = std::move(*t);
  }
  if (option_.Mux) {
    auto s = gost::NewSmuxStream(c);
    if (!s) co_return Fail(s.error());
    c = std::move(*s);
  }
  // Closing the connection when the context ends is what wakes a write or read stuck on a silent
  // server. The capture holds the outermost layer, so this comes after the wrapping.
  auto reg = ctx.AfterFunc([c] { (void)c->Close(); });
  // Forward mode names no target: the server knows where to go.
  std::string_view sent;
  if (!option_.Forward) sent = target;
  auto w = co_await gost::WriteRelayRequest(*c, flags, sent, network, option_.UserName, option_.Password);
  // Starts as the result of the write, so the reply is read only if the request went out, and a
  // write error is kept.
  Result<> r = w;
  if (w) r = co_await gost::ReadRelayConnectResponse(*c);
  reg.Stop();
  // Tested before `r`, so a cancelled dial reports the cancellation and not the closed-connection
  // error it caused.
  if (auto err = ctx.Err()) co_return Fail(*err);
  if (!r) {
    (void)c->Close();
    co_return Fail(r.error());
  }
  co_return c;
}

Task<Result<net::ConnPtr>> GostRelay::OpenRelay(task::Context ctx, uint8_t flags, std::string target,
                                                uint16_t network) {
  if (!dialer_) co_return Fail(ErrNoSupport);
  auto c = co_await dialer_->DialContext(ctx, "tcp", addr_);
  if (!c) co_return Fail(c.error());
  // Kept apart from the layered connection so it can be closed even when TLS or smux setup fails.
  auto raw = *c;
  auto h = co_await Handshake(std::move(ctx), raw, flags, std::move(target), network);
  if (!h) {
    (void)raw->Close();
    co_return Fail(h.error());
  }
  co_return std::move(*h);
}

Task<Result<constant::ConnPtr>> GostRelay::DialContext(task::Context ctx, const constant::Metadata& m) {
  auto c = co_await OpenRelay(std::move(ctx), gost::kFlagConnect, m.RemoteAddress(), gost::kNetworkTCP);
  if (!c) co_return Fail(c.error().WithText(addr_ + " connect error: " + c.error().Message()));
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> GostRelay::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  // A copy, because ResolveUDP fills in the destination and the caller's metadata is const.
  constant::Metadata m = md;
  auto rr = co_await ResolveUDP(ctx, m);
  if (!rr) co_return Fail(rr.error());
  if (!m.DstIP) co_return Fail(Error::New("gost relay udp target address is required"));
  const net::AddrPort dst(net::Unmap(*m.DstIP), m.DstPort);
  auto c = co_await OpenRelay(std::move(ctx), gost::kFlagConnect | gost::kFlagUDP, dst.String(), gost::kNetworkUDP);
  if (!c) co_return Fail(c.error().WithText(addr_ + " udp connect error: " + c.error().Message()));
  // Replies of several flows may be written at once: one frame at a time.
  auto pc = packet::NewThreadSafePacketConn(std::make_shared<gost::RelayPacketConn>(std::move(*c), dst));
  co_return NewPacketConn(std::move(pc), shared_from_this());
}

}  // namespace nimbra::outbound
