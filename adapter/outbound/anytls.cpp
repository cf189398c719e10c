/*
 * Outbound adapter that carries TCP and UDP over streams of an AnyTLS session client. NewAnyTLS
 * builds the adapter first and then gives it the client, so an adapter constructed any other way
 * has no client to dial with. Both dial methods ask that client for a stream, and the client calls
 * back into DialTLS for a new TLS connection to the server.
 */
#include "adapter/outbound/anytls.h"

#include "adapter/outbound/http.h"
#include "common/net/packet/packet.h"
#include "common/uot/uot.h"

namespace nimbra::outbound {

void AnyTLSOption::Describe(structure::Fields<AnyTLSOption>& f) {
  DescribeServerKeys(f);
  f("Password", &AnyTLSOption::Password, R"(proxy:"password")");
  f("ALPN", &AnyTLSOption::ALPN, R"(proxy:"alpn,omitempty")");
  f("SNI", &AnyTLSOption::SNI, R"(proxy:"sni,omitempty")");
  f("ECHOpts", &AnyTLSOption::ECHOpts, R"(proxy:"ech-opts,omitempty")");
  f("ClientFingerprint", &AnyTLSOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
  DescribeServerTLSKeys(f);
  f("UDP", &AnyTLSOption::UDP, R"(proxy:"udp,omitempty")");
  f("IdleSessionCheckInterval", &AnyTLSOption::IdleSessionCheckInterval,
    R"(proxy:"idle-session-check-interval,omitempty")");
  f("IdleSessionTimeout", &AnyTLSOption::IdleSessionTimeout, R"(proxy:"idle-session-timeout,omitempty")");
  f("MinIdleSession", &AnyTLSOption::MinIdleSession, R"(proxy:"min-idle-session,omitempty")");
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption o) {
  auto s = o.Basic.Settings(o.Name, ServerAddr(o.Server, o.Port), constant::AdapterType::AnyTLS);
  s.UDP = o.UDP;
  NIMBRA_TRY(auto ech, o.ECHOpts.Parse());
  NIMBRA_TRY(auto tls, NewServerTLSConfig(o, o.SNI.empty() ? o.Server : o.SNI));
  tls->NextProtos = o.ALPN;
  // `o` is moved away here, so the code below reads the options through the adapter.
  auto a = std::make_shared<AnyTLS>(s, std::move(o), std::move(tls), std::move(ech));
  const auto& opt = a->option_;
  anytls::ClientConfig c;
  c.password = opt.Password;
  c.check_interval = std::chrono::seconds(opt.IdleSessionCheckInterval);
  c.idle_timeout = std::chrono::seconds(opt.IdleSessionTimeout);
  c.min_idle = opt.MinIdleSession;
  // The adapter owns the client and the client owns this callback. A strong pointer would close
  // that circle and neither would ever be freed.
  c.dial = [weak = std::weak_ptr<AnyTLS>(a)](task::Context ctx) { return AnyTLS::DialTLS(weak, std::move(ctx)); };
  a->client_ = std::make_unique<anytls::Client>(std::move(c));
  return a;
}

AnyTLS::AnyTLS(const BaseSettings& s, AnyTLSOption o, tls::ConfigPtr tls, ech::ConfigPtr ech)
    : Base(s), option_(std::move(o)), tls_(std::move(tls)), fp_(ClientFingerprint(option_.ClientFingerprint)),
      ech_(std::move(ech)) {
  // Built from the stored options, since the parameter `o` has been moved from.
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

constant::ProxyInfo AnyTLS::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Result<> AnyTLS::Close() { return client_->Close(); }

Task<Result<net::ConnPtr>> AnyTLS::DialTLS(std::weak_ptr<AnyTLS> weak, task::Context ctx) {
  // The locked pointer keeps the adapter alive across the awaits below. Once the adapter is gone,
  // the dial fails with ErrClosed.
  auto self = weak.lock();
  if (!self) co_return Fail(ErrClosed);
  auto c = co_await self->DialServer(ctx);
  if (!c) co_return Fail(c.error());
  auto raw = *c;
  auto t = co_await ServerTLSHandshake(ctx, raw, self->tls_, self->addr_, self->fp_, false, self->ech_);
  if (!t) {
    (void)raw->Close();
    co_return Fail(t.error());
  }
  co_return *t;
}

Task<Result<constant::ConnPtr>> AnyTLS::DialContext(task::Context ctx, const constant::Metadata& m) {
  // `target` stays in the coroutine frame during the await, so the view passed on remains valid.
  NIMBRA_CO_TRY(auto target, SerializesSocksAddr(m));
  auto c = co_await client_->CreateProxy(std::move(ctx), target.View());
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> AnyTLS::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  // A private copy, because ResolveUDP takes the record to fill in the address and the caller's is
  // const.
  constant::Metadata m = md;
  auto rr = co_await ResolveUDP(ctx, m);
  if (!rr) co_return Fail(rr.error());
  auto dest = m.UDPAddr();
  if (!dest) co_return Fail(Error::New("anytls: the destination has no address"));
  // The stream is opened to a marker address instead of the real destination, which goes to the
  // UoT connection below. The marker and kVersion2 have to match.
  auto marker = socks5::AddrFromHostPort(uot::kMagicAddressV2, 0);
  auto c = co_await client_->CreateProxy(std::move(ctx), marker.View());
  if (!c) co_return Fail(c.error());
  auto pc = uot::NewClientConn(std::move(*c), uot::kVersion2, *dest);
  // The shared pointer lets the packet connection keep the adapter, and with it the client, alive.
  co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(pc)), shared_from_this());
}

}  // namespace nimbra::outbound
