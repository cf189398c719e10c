#include "listener/inbound/tun.h"

#include "listener/tun/tun.h"
#include "log/log.h"

namespace nimbra::inbound {

void TunOption::Describe(structure::Fields<TunOption>& f) {
  f.Embed("BaseOption", &TunOption::base);
  f.Embed("Tun", &TunOption::tun);
}

namespace {

class Tun final : public constant::InboundListener {
 public:
  Tun(Base base, TunOption o) : base_(std::move(base)), config_(std::make_shared<OptionConfig<TunOption>>(o)) {
    tun_ = config_->Option().tun;
    tun_.Enable = true;
  }
  const std::string& Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  constant::InboundConfigPtr Config() const override { return config_; }
  std::string Address() const override { return l_ ? l_->Address() : std::string(); }
  Result<> Listen(constant::Tunnel& tunnel) override {
    NIMBRA_TRY(l_, listener::tun::Listener::New(tun_, tunnel, base_.GetAdditions()));
    log::Infoln("Tun[%s] proxy listening at: %s", Name(), Address());
    return Ok();
  }
  Result<> Close() override {
    if (!l_) return Ok();
    auto r = l_->Close();
    l_.reset();
    return r;
  }

 private:
  Base base_;
  std::shared_ptr<OptionConfig<TunOption>> config_;
  listener::config::Tun tun_;
  listener::tun::ListenerPtr l_;
};

}  // namespace

Result<std::shared_ptr<constant::InboundListener>> NewTun(TunOption option) {
  NIMBRA_TRY(auto base, Base::New(option.base));
  return std::shared_ptr<constant::InboundListener>(std::make_shared<Tun>(std::move(base), std::move(option)));
}

}  // namespace nimbra::inbound
