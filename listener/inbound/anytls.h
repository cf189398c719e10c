// The "anytls" named inbound: one AnyTLS server over every listen address of
// the entry.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "listener/inbound/base.h"
#include "listener/inbound/inbounds.h"

namespace nimbra::inbound {

struct AnyTLSOption {
  BaseOption base;
  std::map<std::string, std::string> Users;  // user name -> password
  NIMBRA_TLS_SERVER_MEMBERS;
  bool AllowInsecure = false;
  std::string PaddingScheme;
  static void Describe(structure::Fields<AnyTLSOption>& f);
};

Result<std::shared_ptr<constant::InboundListener>> NewAnyTLS(AnyTLSOption option);

}  // namespace nimbra::inbound
