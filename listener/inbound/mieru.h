// The "mieru" named inbound: a mieru server on every port of the entry,
// all of one transport.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "listener/inbound/base.h"
#include "transport/mieru/mieru.h"

namespace nimbra::inbound {

struct MieruOption {
  BaseOption base;
  std::string Transport;
  std::map<std::string, std::string> Users;  // user name -> password
  std::string TrafficPattern;
  bool UserHintIsMandatory = false;
  static void Describe(structure::Fields<MieruOption>& f);
};

Result<> ValidateMieruOption(const MieruOption& o);
Result<mieru::ServerConfig> BuildMieruServerConfig(const MieruOption& o, const utils::IntRanges<uint16_t>& ports);
Result<std::shared_ptr<constant::InboundListener>> NewMieru(MieruOption option);

}  // namespace nimbra::inbound
