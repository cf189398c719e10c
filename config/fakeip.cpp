/*
 * Links the parsed DNS settings to the fake-IP component: pools the parser asks for are built by
 * fakeip::New, and a parsed filter is copied into the component's own skipper.
 */
#include "config/fakeip.h"

namespace nimbra::config {

void InstallFakeIPPoolMaker() {
  SetFakeIPPoolMaker([](const FakeIPPoolOptions& o) -> Result<std::shared_ptr<fakeip::Pool>> {
    return fakeip::New(fakeip::Prefix{o.prefix.addr, o.prefix.bits}, o.size, o.persistence);
  });
}

fakeip::SkipperPtr FakeIPSkipperOf(const FakeIPSkipper& s) {
  auto out = std::make_shared<fakeip::Skipper>();
  out->Rules = s.rules;
  out->Host = s.host;
  out->Mode = s.mode;
  return out;
}

}  // namespace nimbra::config
