#include "listener/inbound/snell.h"

#include "listener/snell/snell.h"
#include "log/log.h"

namespace nimbra::inbound {

void SnellOption::Describe(structure::Fields<SnellOption>& f) {
  f.Embed("BaseOption", &SnellOption::base);
  f("Psk", &SnellOption::Psk, R"(inbound:"psk")");
  f("Version", &SnellOption::Version, R"(inbound:"version,omitempty")");
  f("UDP", &SnellOption::UDP, R"(inbound:"udp,omitempty")");
  f("ObfsOpts", &SnellOption::ObfsOpts, R"(inbound:"obfs-opts,omitempty")");
}

namespace {

class Snell final : public MultiAddrInbound<SnellOption> {
 public:
  using MultiAddrInbound::MultiAddrInbound;
  Result<> Listen(constant::Tunnel& tunnel) override {
    const auto& o = Option();
    snellserver::Config c;
    c.Listen = base_.RawAddress();
    c.Psk = o.Psk;
    c.Version = o.Version;
    c.UDP = o.UDP;
    c.ObfsMode = o.ObfsOpts.Mode;
    c.ObfsHost = o.ObfsOpts.Host;
    NIMBRA_TRY(l_, snellserver::New(c, tunnel, base_.GetAdditions()));
    log::Infoln("Snell[%s] proxy listening at: %s", Name(), Address());
    return Ok();
  }
};

}  // namespace

Result<std::shared_ptr<constant::InboundListener>> NewSnell(SnellOption option) {
  NIMBRA_TRY(auto base, Base::New(option.base));
  // Version 0 means 4, and the record says so afterwards.
  if (option.Version == 0) option.Version = 4;
  if (option.Version != 4 && option.Version != 5)
    return Failf("snell inbound version {} is not supported", option.Version);
  return std::shared_ptr<constant::InboundListener>(std::make_shared<Snell>(std::move(base), std::move(option)));
}

}  // namespace nimbra::inbound
