#include "listener/inbound/shadowsocks.h"

#include "listener/shadowsocks/server.h"
#include "log/log.h"

namespace nimbra::inbound {

void ShadowSocksOption::Describe(structure::Fields<ShadowSocksOption>& f) {
  f.Embed("BaseOption", &ShadowSocksOption::base);
  f("Password", &ShadowSocksOption::Password, R"(inbound:"password")");
  f("Cipher", &ShadowSocksOption::Cipher, R"(inbound:"cipher")");
  f("Users", &ShadowSocksOption::Users, R"(inbound:"users,omitempty")");
  f("UDP", &ShadowSocksOption::UDP, R"(inbound:"udp,omitempty")");
  f("MuxOption", &ShadowSocksOption::MuxOption, R"(inbound:"mux-option,omitempty")");
  f("ShadowTLS", &ShadowSocksOption::ShadowTLS, R"(inbound:"shadow-tls,omitempty")");
  f("KcpTun", &ShadowSocksOption::KcpTun, R"(inbound:"kcp-tun,omitempty")");
  f("SimpleObfs", &ShadowSocksOption::SimpleObfs, R"(inbound:"simple-obfs,omitempty")");
}

namespace {

class ShadowSocks final : public MultiAddrInbound<ShadowSocksOption> {
 public:
  using MultiAddrInbound::MultiAddrInbound;
  Result<> Listen(constant::Tunnel& tunnel) override {
    const auto& o = Option();
    listener::config::ShadowsocksServer s;
    s.Enable = true;
    s.Listen = base_.RawAddress();
    s.Password = o.Password;
    s.Cipher = o.Cipher;
    for (const auto& u : o.Users) s.Users.push_back({u.Name, u.Password});
    s.Udp = o.UDP;
    s.MuxOption.Padding = o.MuxOption.Padding;
    s.MuxOption.Brutal = {o.MuxOption.Brutal.Enabled, o.MuxOption.Brutal.Up, o.MuxOption.Brutal.Down};
    s.ShadowTLS = o.ShadowTLS.Build();
    s.KcpTun = {o.KcpTun.Enable, o.KcpTun.Config};
    s.SimpleObfs = {o.SimpleObfs.Enable, o.SimpleObfs.Mode};
    NIMBRA_TRY(l_, sslistener::New(s, tunnel, base_.GetAdditions()));
    log::Infoln("ShadowSocks[%s] proxy listening at: %s", Name(), Address());
    return Ok();
  }
};

}  // namespace

listener::config::ShadowTLS ShadowTLSOption::Build() const {
  listener::config::ShadowTLS t;
  t.Enable = Enable;
  t.Version = Version;
  t.Password = Password;
  for (const auto& u : Users) t.Users.push_back({u.Name, u.Password});
  t.Handshake = {Handshake.Dest, Handshake.Proxy};
  for (const auto& [name, h] : HandshakeForServerName) t.HandshakeForServerName[name] = {h.Dest, h.Proxy};
  t.StrictMode = StrictMode;
  t.WildcardSNI = WildcardSNI;
  return t;
}

Result<std::shared_ptr<constant::InboundListener>> NewShadowSocks(ShadowSocksOption option) {
  NIMBRA_TRY(auto base, Base::New(option.base));
  return std::shared_ptr<constant::InboundListener>(std::make_shared<ShadowSocks>(std::move(base), std::move(option)));
}

}  // namespace nimbra::inbound
