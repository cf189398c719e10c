/*
 * Builds two named inbounds, the Hysteria 2 proxy and the realm rendezvous server. For each, a
 * factory validates the base keys and wraps the option, and Listen later converts that option into
 * the server's record and opens one listener over all its addresses. The two differ in the
 * conversion: the proxy copies a shared block of keys at once, the realm server goes field by
 * field.
 */
#include "listener/inbound/hysteria2.h"

#include "listener/hysteria2/hysteria2.h"
#include "listener/hysteria2_realm/realm.h"
#include "log/log.h"

namespace nimbra::inbound {

void Hysteria2Option::Describe(structure::Fields<Hysteria2Option>& f) {
  f.Embed("BaseOption", &Hysteria2Option::base);
  DescribeInto(f);
}

listener::config::Hysteria2Server Hysteria2Option::ToServer(std::string listen) const {
  listener::config::Hysteria2Server rec;
  // Assigns just the base part that option and record have in common, so a key added to that
  // struct is carried over without a change here.
  static_cast<listener::config::Hysteria2ServerKeys&>(rec) = *this;
  rec.Enable = true;
  rec.Listen = std::move(listen);
  // The inbound's mux record is a type of its own and has to be converted for the server.
  rec.MuxOption = MuxOption.ToServer();
  return rec;
}

namespace {

class Hysteria2 final : public MultiAddrInbound<Hysteria2Option> {
 public:
  using MultiAddrInbound::MultiAddrInbound;
  Result<> Listen(constant::Tunnel& tunnel) override {
    // Option() is const and stays untouched, so later comparisons still see the configuration as
    // it was given.
    auto rec = Option().ToServer(base_.RawAddress());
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
    // Copied by hand: a new realm option has no effect on the server until it is also assigned
    // here.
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
    // The tunnel and additions only satisfy the common listener shape, since this server relays no
    // traffic. A failure returns before l_ is used, so the log line reports addresses really
    // bound.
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
  // Must come before option is moved: it rejects a bad address or port and fills an empty "listen"
  // in the option that is then stored.
  NIMBRA_TRY(auto base, Base::New(option.base));
  return std::shared_ptr<constant::InboundListener>(
      std::make_shared<Hysteria2Realm>(std::move(base), std::move(option)));
}

Result<std::shared_ptr<constant::InboundListener>> NewHysteria2(Hysteria2Option option) {
  NIMBRA_TRY(auto base, Base::New(option.base));
  return std::shared_ptr<constant::InboundListener>(std::make_shared<Hysteria2>(std::move(base), std::move(option)));
}

}  // namespace nimbra::inbound
