// The "shadowsocks" named inbound: one Shadowsocks server over every listen
// address of the entry.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "listener/config/config.h"
#include "listener/inbound/base.h"

namespace nimbra::inbound {

struct ShadowTLSUser {
  std::string Name;
  std::string Password;
  static void Describe(structure::Fields<ShadowTLSUser>& f) {
    f("Name", &ShadowTLSUser::Name, R"(inbound:"name,omitempty")");
    f("Password", &ShadowTLSUser::Password, R"(inbound:"password,omitempty")");
  }
};
struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
  static void Describe(structure::Fields<ShadowTLSHandshakeOptions>& f) {
    f("Dest", &ShadowTLSHandshakeOptions::Dest, R"(inbound:"dest")");
    f("Proxy", &ShadowTLSHandshakeOptions::Proxy, R"(inbound:"proxy,omitempty")");
  }
};
struct ShadowTLSOption {
  bool Enable = false;
  int Version = 0;
  std::string Password;
  std::vector<ShadowTLSUser> Users;
  ShadowTLSHandshakeOptions Handshake;
  std::map<std::string, ShadowTLSHandshakeOptions> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
  static void Describe(structure::Fields<ShadowTLSOption>& f) {
    f("Enable", &ShadowTLSOption::Enable, R"(inbound:"enable")");
    f("Version", &ShadowTLSOption::Version, R"(inbound:"version,omitempty")");
    f("Password", &ShadowTLSOption::Password, R"(inbound:"password,omitempty")");
    f("Users", &ShadowTLSOption::Users, R"(inbound:"users,omitempty")");
    f("Handshake", &ShadowTLSOption::Handshake, R"(inbound:"handshake,omitempty")");
    f("HandshakeForServerName", &ShadowTLSOption::HandshakeForServerName,
      R"(inbound:"handshake-for-server-name,omitempty")");
    f("StrictMode", &ShadowTLSOption::StrictMode, R"(inbound:"strict-mode,omitempty")");
    f("WildcardSNI", &ShadowTLSOption::WildcardSNI, R"(inbound:"wildcard-sni,omitempty")");
  }
  listener::config::ShadowTLS Build() const;
};
struct KcpTunOption {
  bool Enable = false;
  kcptun::Config Config;
  static void Describe(structure::Fields<KcpTunOption>& f) {
    f("Enable", &KcpTunOption::Enable, R"(inbound:"enable")");
    f.Embed("Config", &KcpTunOption::Config);
  }
};
struct SimpleObfsOption {
  bool Enable = false;
  std::string Mode;
  static void Describe(structure::Fields<SimpleObfsOption>& f) {
    f("Enable", &SimpleObfsOption::Enable, R"(inbound:"enable,omitempty")");
    f("Mode", &SimpleObfsOption::Mode, R"(inbound:"mode,omitempty")");
  }
};

// A user of a multi-user 2022 server: its name and its own key.
struct ShadowSocksUser {
  std::string Name;
  std::string Password;
  static void Describe(structure::Fields<ShadowSocksUser>& f) {
    f("Name", &ShadowSocksUser::Name, R"(inbound:"name,omitempty")");
    f("Password", &ShadowSocksUser::Password, R"(inbound:"password")");
  }
};

struct ShadowSocksOption {
  BaseOption base;
  std::string Password;
  std::string Cipher;
  std::vector<ShadowSocksUser> Users;
  bool UDP = true;
  inbound::MuxOption MuxOption;
  inbound::ShadowTLSOption ShadowTLS;
  inbound::KcpTunOption KcpTun;
  inbound::SimpleObfsOption SimpleObfs;
  static void Describe(structure::Fields<ShadowSocksOption>& f);
};

Result<std::shared_ptr<constant::InboundListener>> NewShadowSocks(ShadowSocksOption option);

}  // namespace nimbra::inbound
