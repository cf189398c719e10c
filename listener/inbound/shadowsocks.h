// The "shadowsocks" named inbound: one Shadowsocks server over every listen
// address of the entry.
#pragma once

#include <memory>
#include <string>

#include "listener/inbound/base.h"

namespace nimbra::inbound {

struct ShadowTLSOption {
  bool Enable = false;
  static void Describe(structure::Fields<ShadowTLSOption>& f) {
    f("Enable", &ShadowTLSOption::Enable, R"(inbound:"enable")");
  }
};
struct KcpTunOption {
  bool Enable = false;
  static void Describe(structure::Fields<KcpTunOption>& f) { f("Enable", &KcpTunOption::Enable, R"(inbound:"enable")"); }
};
struct SimpleObfsOption {
  bool Enable = false;
  std::string Mode;
  static void Describe(structure::Fields<SimpleObfsOption>& f) {
    f("Enable", &SimpleObfsOption::Enable, R"(inbound:"enable,omitempty")");
    f("Mode", &SimpleObfsOption::Mode, R"(inbound:"mode,omitempty")");
  }
};

struct ShadowSocksOption {
  BaseOption base;
  std::string Password;
  std::string Cipher;
  bool UDP = true;
  inbound::MuxOption MuxOption;
  inbound::ShadowTLSOption ShadowTLS;
  inbound::KcpTunOption KcpTun;
  inbound::SimpleObfsOption SimpleObfs;
  static void Describe(structure::Fields<ShadowSocksOption>& f);
};

Result<std::shared_ptr<constant::InboundListener>> NewShadowSocks(ShadowSocksOption option);

}  // namespace nimbra::inbound
