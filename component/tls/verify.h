// Standard chain verification of a presented chain against a configuration,
// the same rules the OpenSSL client applies: roots (system ones when none),
// server name or IP address, and the configuration's clock.
#pragma once

#include "component/tls/config.h"

namespace nimbra::tls {

Result<> VerifyChain(const Config& cfg, const std::vector<Der>& chain);

}  // namespace nimbra::tls
