// The named inbounds of the stream protocol servers: "trojan" (and, as they
// are built, "vless" and "vmess"). Each keeps its option record, turns it
// into the server's record and starts one server over all its addresses.
#pragma once

#include "listener/config/config.h"
#include "listener/inbound/inbounds.h"

namespace nimbra::inbound {

struct TrojanUser {
  std::string Username;
  std::string Password;
  static void Describe(structure::Fields<TrojanUser>& f) {
    f("Username", &TrojanUser::Username, R"(inbound:"username,omitempty")");
    f("Password", &TrojanUser::Password, R"(inbound:"password")");
  }
};

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  static void Describe(structure::Fields<TrojanSSOption>& f) {
    f("Enabled", &TrojanSSOption::Enabled, R"(inbound:"enabled,omitempty")");
    f("Method", &TrojanSSOption::Method, R"(inbound:"method,omitempty")");
    f("Password", &TrojanSSOption::Password, R"(inbound:"password,omitempty")");
  }
};

struct TrojanOption {
  BaseOption base;
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  NIMBRA_TLS_SERVER_MEMBERS;
  bool AllowInsecure = false;
  inbound::RealityConfig RealityConfig;
  inbound::MuxOption MuxOption;
  TrojanSSOption SSOption;
  static void Describe(structure::Fields<TrojanOption>& f);
};

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
  static void Describe(structure::Fields<VlessUser>& f) {
    f("Username", &VlessUser::Username, R"(inbound:"username,omitempty")");
    f("UUID", &VlessUser::UUID, R"(inbound:"uuid")");
    f("Flow", &VlessUser::Flow, R"(inbound:"flow,omitempty")");
  }
};

// The server record's fields under the profile's keys.
struct XHTTPConfig : listener::config::XHTTPConfig {
  static void Describe(structure::Fields<XHTTPConfig>& f);
};

struct VlessOption {
  BaseOption base;
  std::vector<VlessUser> Users;
  std::string Decryption;
  std::string WsPath;
  inbound::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName;
  NIMBRA_TLS_SERVER_MEMBERS;
  bool AllowInsecure = false;
  inbound::RealityConfig RealityConfig;
  inbound::MuxOption MuxOption;
  static void Describe(structure::Fields<VlessOption>& f);
};

struct VmessUser {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
  static void Describe(structure::Fields<VmessUser>& f) {
    f("Username", &VmessUser::Username, R"(inbound:"username,omitempty")");
    f("UUID", &VmessUser::UUID, R"(inbound:"uuid")");
    f("AlterID", &VmessUser::AlterID, R"(inbound:"alterId,omitempty")");
  }
};

struct VmessOption {
  BaseOption base;
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  NIMBRA_TLS_SERVER_MEMBERS;
  inbound::RealityConfig RealityConfig;
  inbound::MuxOption MuxOption;
  static void Describe(structure::Fields<VmessOption>& f);
};

struct TrustTunnelOption {
  BaseOption base;
  AuthUsers Users;
  NIMBRA_TLS_SERVER_MEMBERS;
  std::vector<std::string> Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  static void Describe(structure::Fields<TrustTunnelOption>& f);
};

Result<std::shared_ptr<constant::InboundListener>> NewTrojan(TrojanOption option);
Result<std::shared_ptr<constant::InboundListener>> NewTrustTunnel(TrustTunnelOption option);
Result<std::shared_ptr<constant::InboundListener>> NewVmess(VmessOption option);
Result<std::shared_ptr<constant::InboundListener>> NewVless(VlessOption option);

}  // namespace nimbra::inbound
