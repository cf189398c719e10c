/*
 * Connects the configuration to the fake IP pool: it registers the function that builds pools from
 * options and turns skipper settings into a Skipper.
 */
#include "component/fakeip/install.h"

namespace nimbra::fakeip {

void InstallPoolMaker() {
  config::SetFakeIPPoolMaker([](const config::FakeIPPoolOptions& o) -> Result<std::shared_ptr<Pool>> {
    return New(Prefix{o.prefix.addr, o.prefix.bits}, o.size, o.persistence);
  });
}

SkipperPtr SkipperFromConfig(const config::FakeIPSkipper& s) {
  auto out = std::make_shared<Skipper>();
  out->Rules = s.rules;
  out->Host = s.host;
  out->Mode = s.mode;
  return out;
}

}  // namespace nimbra::fakeip
