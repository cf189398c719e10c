// Connects the fake-IP pool to the configuration parser: the pool maker the
// DNS section calls for fake-ip-range / fake-ip-range6, and the filter built
// from the parsed fake-ip-filter settings.
#pragma once

#include "component/fakeip/pool.h"
#include "config/dns.h"

namespace nimbra::config {

// Installs fakeip::New as the configuration's pool maker (once at start-up).
void InstallFakeIPPoolMaker();

fakeip::SkipperPtr FakeIPSkipperOf(const FakeIPSkipper& s);

}  // namespace nimbra::config
