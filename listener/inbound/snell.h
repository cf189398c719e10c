// The "snell" named inbound: one Snell server over every listen address of
// the entry.
#pragma once

#include <memory>
#include <string>

#include "listener/inbound/base.h"

namespace nimbra::inbound {

struct SnellObfsOption {
  std::string Mode;
  std::string Host;
  static void Describe(structure::Fields<SnellObfsOption>& f) {
    f("Mode", &SnellObfsOption::Mode, R"(inbound:"mode,omitempty")");
    f("Host", &SnellObfsOption::Host, R"(inbound:"host,omitempty")");
  }
};

struct SnellOption {
  BaseOption base;
  std::string Psk;
  int Version = 0;
  bool UDP = true;
  SnellObfsOption ObfsOpts;
  static void Describe(structure::Fields<SnellOption>& f);
};

Result<std::shared_ptr<constant::InboundListener>> NewSnell(SnellOption option);

}  // namespace nimbra::inbound
