#include "listener/inbound/shadowsocks.h"

#include "listener/shadowsocks/server.h"
#include "log/log.h"

namespace nimbra::inbound {

void ShadowSocksOption::Describe(structure::Fields<ShadowSocksOption>& f) {
  f.Embed("BaseOption", &ShadowSocksOption::base);
  f("Password", &ShadowSocksOption::Password, R"(inbound:"password")");
  f("Cipher", &ShadowSocksOption::Cipher, R"(inbound:"cipher")");
  f("UDP", &ShadowSocksOption::UDP, R"(inbound:"udp,omitempty")");
  f("MuxOption", &ShadowSocksOption::MuxOption, R"(inbound:"mux-option,omitempty")");
  f("ShadowTLS", &ShadowSocksOption::ShadowTLS, R"(inbound:"shadow-tls,omitempty")");
  f("KcpTun", &ShadowSocksOption::KcpTun, R"(inbound:"kcp-tun,omitempty")");
  f("SimpleObfs", &ShadowSocksOption::SimpleObfs, R"(inbound:"simple-obfs,omitempty")");
}

namespace {

class ShadowSocks final : public constant::InboundListener {
 public:
  ShadowSocks(Base base, ShadowSocksOption o)
      : base_(std::move(base)), config_(std::make_shared<OptionConfig<ShadowSocksOption>>(std::move(o))) {}
  const std::string& Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  constant::InboundConfigPtr Config() const override { return config_; }
  std::string Address() const override {
    std::string out;
    if (l_)
      for (const auto& a : l_->AddrList()) out += (out.empty() ? "" : ",") + a.String();
    return out;
  }
  Result<> Listen(constant::Tunnel& tunnel) override {
    const auto& o = config_->Option();
    listener::config::ShadowsocksServer s;
    s.Enable = true;
    s.Listen = base_.RawAddress();
    s.Password = o.Password;
    s.Cipher = o.Cipher;
    s.Udp = o.UDP;
    s.MuxOption.Padding = o.MuxOption.Padding;
    s.MuxOption.Brutal = {o.MuxOption.Brutal.Enabled, o.MuxOption.Brutal.Up, o.MuxOption.Brutal.Down};
    s.ShadowTLS.Enable = o.ShadowTLS.Enable;
    s.KcpTun.Enable = o.KcpTun.Enable;
    s.SimpleObfs = {o.SimpleObfs.Enable, o.SimpleObfs.Mode};
    NIMBRA_TRY(l_, sslistener::New(s, tunnel, base_.GetAdditions()));
    log::Infoln("ShadowSocks[%s] proxy listening at: %s", Name(), Address());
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
  std::shared_ptr<OptionConfig<ShadowSocksOption>> config_;
  std::shared_ptr<constant::MultiAddrListener> l_;
};

}  // namespace

Result<std::shared_ptr<constant::InboundListener>> NewShadowSocks(ShadowSocksOption option) {
  NIMBRA_TRY(auto base, Base::New(option.base));
  return std::shared_ptr<constant::InboundListener>(std::make_shared<ShadowSocks>(std::move(base), std::move(option)));
}

}  // namespace nimbra::inbound
