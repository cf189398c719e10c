#include "listener/inbound/tuic.h"

#include "listener/tuic/tuic.h"
#include "log/log.h"

namespace nimbra::inbound {

void TuicOption::Describe(structure::Fields<TuicOption>& f) {
  using T = TuicOption;
  f.Embed("BaseOption", &T::base);
  f("Token", &T::Token, R"(inbound:"token,omitempty")");
  f("Users", &T::Users, R"(inbound:"users,omitempty")");
  // QUIC needs TLS: the certificate and its key are required.
  f("Certificate", &T::Certificate, R"(inbound:"certificate")");
  f("PrivateKey", &T::PrivateKey, R"(inbound:"private-key")");
  f("ClientAuthType", &T::ClientAuthType, R"(inbound:"client-auth-type,omitempty")");
  f("ClientAuthCert", &T::ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")");
  f("EchKey", &T::EchKey, R"(inbound:"ech-key,omitempty")");
  f("CongestionController", &T::CongestionController, R"(inbound:"congestion-controller,omitempty")");
  f("MaxIdleTime", &T::MaxIdleTime, R"(inbound:"max-idle-time,omitempty")");
  f("AuthenticationTimeout", &T::AuthenticationTimeout, R"(inbound:"authentication-timeout,omitempty")");
  f("ALPN", &T::ALPN, R"(inbound:"alpn,omitempty")");
  f("MaxUdpRelayPacketSize", &T::MaxUdpRelayPacketSize, R"(inbound:"max-udp-relay-packet-size,omitempty")");
  f("CWND", &T::CWND, R"(inbound:"cwnd,omitempty")");
  f("BBRProfile", &T::BBRProfile, R"(inbound:"bbr-profile,omitempty")");
  f("MuxOption", &T::MuxOption, R"(inbound:"mux-option,omitempty")");
}

namespace {

class Tuic final : public MultiAddrInbound<TuicOption> {
 public:
  using MultiAddrInbound::MultiAddrInbound;
  Result<> Listen(constant::Tunnel& tunnel) override {
    const auto& o = Option();
    listener::config::TuicServer rec;
    rec.Enable = true;
    rec.Listen = base_.RawAddress();
    rec.Token = o.Token;
    rec.Users = o.Users;
    CopyTLSServerKeys(rec, o);
    rec.CongestionController = o.CongestionController;
    rec.MaxIdleTime = o.MaxIdleTime;
    rec.AuthenticationTimeout = o.AuthenticationTimeout;
    rec.ALPN = o.ALPN;
    rec.MaxUdpRelayPacketSize = o.MaxUdpRelayPacketSize;
    rec.CWND = o.CWND;
    rec.BBRProfile = o.BBRProfile;
    rec.MuxOption = o.MuxOption.ToServer();
    NIMBRA_TRY(l_, tuicserver::Listener::New(rec, tunnel, base_.GetAdditions()));
    log::Infoln("Tuic[%s] proxy listening at: %s", Name(), Address());
    return Ok();
  }
};

}  // namespace

Result<std::shared_ptr<constant::InboundListener>> NewTuic(TuicOption option) {
  NIMBRA_TRY(auto base, Base::New(option.base));
  return std::shared_ptr<constant::InboundListener>(std::make_shared<Tuic>(std::move(base), std::move(option)));
}

}  // namespace nimbra::inbound
