/*
 * Turns an "anytls" entry into a running AnyTLS server. The option is described for the decoder,
 * NewAnyTLS validates its base keys and wraps it, and Listen later copies it into the server's own
 * record and starts the listener.
 */
#include "listener/inbound/anytls.h"

#include "listener/anytls/anytls.h"
#include "log/log.h"

namespace nimbra::inbound {

void AnyTLSOption::Describe(structure::Fields<AnyTLSOption>& f) {
  f.Embed("BaseOption", &AnyTLSOption::base);
  f("Users", &AnyTLSOption::Users, R"(inbound:"users,omitempty")");
  NIMBRA_TLS_SERVER_FIELDS(AnyTLSOption);
  f("AllowInsecure", &AnyTLSOption::AllowInsecure, R"(inbound:"allow-insecure,omitempty")");
  f("PaddingScheme", &AnyTLSOption::PaddingScheme, R"(inbound:"padding-scheme,omitempty")");
}

namespace {

class AnyTLS final : public MultiAddrInbound<AnyTLSOption> {
 public:
  using MultiAddrInbound::MultiAddrInbound;
  Result<> Listen(constant::Tunnel& tunnel) override {
    const auto& o = Option();
    listener::config::AnyTLSServer rec;
    rec.Enable = true;
    // All ports go in as one comma-joined string, so a single server covers them.
    rec.Listen = base_.RawAddress();
    rec.Users = o.Users;
    CopyTLSServerKeys(rec, o);
    rec.AllowInsecure = o.AllowInsecure;
    rec.PaddingScheme = o.PaddingScheme;
    // Fills the base class's l_, which Address() reads for the log line below; on failure the
    // function returns before logging.
    NIMBRA_TRY(l_, anytlsserver::Listener::New(rec, tunnel, base_.GetAdditions()));
    log::Infoln("AnyTLS[%s] proxy listening at: %s", Name(), Address());
    return Ok();
  }
};

}  // namespace

Result<std::shared_ptr<constant::InboundListener>> NewAnyTLS(AnyTLSOption option) {
  NIMBRA_TRY(auto base, Base::New(option.base));
  return std::shared_ptr<constant::InboundListener>(std::make_shared<AnyTLS>(std::move(base), std::move(option)));
}

}  // namespace nimbra::inbound
