#include "listener/inbound/hysteria2.h"

#include "listener/hysteria2/hysteria2.h"
#include "listener/hysteria2_realm/realm.h"
#include "log/log.h"

namespace nimbra::inbound {

void Hysteria2Option::Describe(structure::Fields<Hysteria2Option>& f) {
  using T = Hysteria2Option;
  f.Embed("BaseOption", &T::base);
  f("Users", &T::Users, R"(inbound:"users,omitempty")");
  f("Obfs", &T::Obfs, R"(inbound:"obfs,omitempty")");
  f("ObfsPassword", &T::ObfsPassword, R"(inbound:"obfs-password,omitempty")");
  f("ObfsMinPacketSize", &T::ObfsMinPacketSize, R"(inbound:"obfs-min-packet-size,omitempty")");
  f("ObfsMaxPacketSize", &T::ObfsMaxPacketSize, R"(inbound:"obfs-max-packet-size,omitempty")");
  // QUIC needs TLS: the certificate and its key are required.
  f("Certificate", &T::Certificate, R"(inbound:"certificate")");
  f("PrivateKey", &T::PrivateKey, R"(inbound:"private-key")");
  f("ClientAuthType", &T::ClientAuthType, R"(inbound:"client-auth-type,omitempty")");
  f("ClientAuthCert", &T::ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")");
  f("EchKey", &T::EchKey, R"(inbound:"ech-key,omitempty")");
  f("MaxIdleTime", &T::MaxIdleTime, R"(inbound:"max-idle-time,omitempty")");
  f("ALPN", &T::ALPN, R"(inbound:"alpn,omitempty")");
  f("Up", &T::Up, R"(inbound:"up,omitempty")");
  f("Down", &T::Down, R"(inbound:"down,omitempty")");
  f("IgnoreClientBandwidth", &T::IgnoreClientBandwidth, R"(inbound:"ignore-client-bandwidth,omitempty")");
  f("Masquerade", &T::Masquerade, R"(inbound:"masquerade,omitempty")");
  f("CWND", &T::CWND, R"(inbound:"cwnd,omitempty")");
  f("BBRProfile", &T::BBRProfile, R"(inbound:"bbr-profile,omitempty")");
  f("UdpMTU", &T::UdpMTU, R"(inbound:"udp-mtu,omitempty")");
  f("MuxOption", &T::MuxOption, R"(inbound:"mux-option,omitempty")");
  f("RealmOpts", &T::RealmOpts, R"(inbound:"realm-opts,omitempty")");
  f("InitialStreamReceiveWindow", &T::InitialStreamReceiveWindow,
    R"(inbound:"initial-stream-receive-window,omitempty")");
  f("MaxStreamReceiveWindow", &T::MaxStreamReceiveWindow, R"(inbound:"max-stream-receive-window,omitempty")");
  f("InitialConnectionReceiveWindow", &T::InitialConnectionReceiveWindow,
    R"(inbound:"initial-connection-receive-window,omitempty")");
  f("MaxConnectionReceiveWindow", &T::MaxConnectionReceiveWindow,
    R"(inbound:"max-connection-receive-window,omitempty")");
}

namespace {

class Hysteria2 final : public MultiAddrInbound<Hysteria2Option> {
 public:
  using MultiAddrInbound::MultiAddrInbound;
  Result<> Listen(constant::Tunnel& tunnel) override {
    const auto& o = Option();
    listener::config::Hysteria2Server rec;
    rec.Enable = true;
    rec.Listen = base_.RawAddress();
    rec.Users = o.Users;
    rec.Obfs = o.Obfs;
    rec.ObfsPassword = o.ObfsPassword;
    rec.ObfsMinPacketSize = o.ObfsMinPacketSize;
    rec.ObfsMaxPacketSize = o.ObfsMaxPacketSize;
    CopyTLSServerKeys(rec, o);
    rec.MaxIdleTime = o.MaxIdleTime;
    rec.ALPN = o.ALPN;
    rec.Up = o.Up;
    rec.Down = o.Down;
    rec.IgnoreClientBandwidth = o.IgnoreClientBandwidth;
    rec.Masquerade = o.Masquerade;
    rec.CWND = o.CWND;
    rec.BBRProfile = o.BBRProfile;
    rec.UdpMTU = o.UdpMTU;
    rec.MuxOption = o.MuxOption.ToServer();
    rec.RealmOpts = o.RealmOpts;
    rec.InitialStreamReceiveWindow = o.InitialStreamReceiveWindow;
    rec.MaxStreamReceiveWindow = o.MaxStreamReceiveWindow;
    rec.InitialConnectionReceiveWindow = o.InitialConnectionReceiveWindow;
    rec.MaxConnectionReceiveWindow = o.MaxConnectionReceiveWindow;
    NIMBRA_TRY(l_, hysteria2server::Listener::New(rec, tunnel, base_.GetAdditions()));
    log::Infoln("Hysteria2[%s] proxy listening at: %s", Name(), Address());
    return Ok();
  }
};

class Hysteria2Realm final : public MultiAddrInbound<Hysteria2RealmServerOption> {
 public:
  using MultiAddrInbound::MultiAddrInbound;
  Result<> Listen(constant::Tunnel& tunnel) override {
    const auto& o = Option();
    listener::config::Hysteria2RealmServer rec;
    rec.Enable = true;
    rec.Listen = base_.RawAddress();
    rec.Token = o.Token;
    rec.MaxRealms = o.MaxRealms;
    rec.MaxRealmsPerIP = o.MaxRealmsPerIP;
    rec.TrustedProxyHeader = o.TrustedProxyHeader;
    rec.RealmNamePattern = o.RealmNamePattern;
    CopyTLSServerKeys(rec, o);
    rec.ALPN = o.ALPN;
    NIMBRA_TRY(l_, realmserver::Listener::New(rec, tunnel, base_.GetAdditions()));
    log::Infoln("Hysteria2_Realm[%s] proxy listening at: %s", Name(), Address());
    return Ok();
  }
};

}  // namespace

void Hysteria2RealmServerOption::Describe(structure::Fields<Hysteria2RealmServerOption>& f) {
  using T = Hysteria2RealmServerOption;
  f.Embed("BaseOption", &T::base);
  f("Token", &T::Token, R"(inbound:"token")");
  f("MaxRealms", &T::MaxRealms, R"(inbound:"max-realms,omitempty")");
  f("MaxRealmsPerIP", &T::MaxRealmsPerIP, R"(inbound:"max-realms-per-ip,omitempty")");
  f("TrustedProxyHeader", &T::TrustedProxyHeader, R"(inbound:"trusted-proxy-header,omitempty")");
  f("RealmNamePattern", &T::RealmNamePattern, R"(inbound:"realm-name-pattern,omitempty")");
  NIMBRA_TLS_SERVER_FIELDS(T);
  f("ALPN", &T::ALPN, R"(inbound:"alpn,omitempty")");
}

Result<std::shared_ptr<constant::InboundListener>> NewHysteria2RealmServer(Hysteria2RealmServerOption option) {
  NIMBRA_TRY(auto base, Base::New(option.base));
  return std::shared_ptr<constant::InboundListener>(
      std::make_shared<Hysteria2Realm>(std::move(base), std::move(option)));
}

Result<std::shared_ptr<constant::InboundListener>> NewHysteria2(Hysteria2Option option) {
  NIMBRA_TRY(auto base, Base::New(option.base));
  return std::shared_ptr<constant::InboundListener>(std::make_shared<Hysteria2>(std::move(base), std::move(option)));
}

}  // namespace nimbra::inbound
