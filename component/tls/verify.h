// Standard chain verification of a presented chain against a configuration,
// the same rules the OpenSSL client applies: roots (system ones when none),
// server name or IP address, and the configuration's clock.
#pragma once

#include "component/tls/config.h"

namespace nimbra::tls {

Result<> VerifyChain(const Config& cfg, const std::vector<Der>& chain);
// The same for another name (an ECH public name after a rejection).
Result<> VerifyChain(const Config& cfg, const std::vector<Der>& chain, const std::string& name);
// A client's chain against the server's client roots (never the system's).
Result<> VerifyClientChain(const std::shared_ptr<x509_store_st>& roots,
                           const std::function<std::chrono::system_clock::time_point()>& time,
                           const std::vector<Der>& chain);

}  // namespace nimbra::tls
