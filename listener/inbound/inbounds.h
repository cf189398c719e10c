// The named inbound types of the local ports: "http", "socks", "mixed",
// "redir", "tproxy" and "tunnel". Each is built idle from its option record
// and opens one server (or a TCP and a UDP one) per listen address on Listen.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "listener/inbound/base.h"

namespace nimbra::inbound {

// The five TLS server keys, in their order.
#define NIMBRA_TLS_SERVER_FIELDS(T)                                                      \
  f("Certificate", &T::Certificate, R"(inbound:"certificate,omitempty")");              \
  f("PrivateKey", &T::PrivateKey, R"(inbound:"private-key,omitempty")");                \
  f("ClientAuthType", &T::ClientAuthType, R"(inbound:"client-auth-type,omitempty")");   \
  f("ClientAuthCert", &T::ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")");   \
  f("EchKey", &T::EchKey, R"(inbound:"ech-key,omitempty")")

#define NIMBRA_TLS_SERVER_MEMBERS \
  std::string Certificate;        \
  std::string PrivateKey;         \
  std::string ClientAuthType;     \
  std::string ClientAuthCert;     \
  std::string EchKey

// The five TLS server keys of an option record, into a server's record.
template <class Record, class Option>
void CopyTLSServerKeys(Record& rec, const Option& o) {
  rec.Certificate = o.Certificate;
  rec.PrivateKey = o.PrivateKey;
  rec.ClientAuthType = o.ClientAuthType;
  rec.ClientAuthCert = o.ClientAuthCert;
  rec.EchKey = o.EchKey;
}

struct HTTPOption {
  BaseOption base;
  AuthUsers Users;
  NIMBRA_TLS_SERVER_MEMBERS;
  inbound::RealityConfig RealityConfig;
  static void Describe(structure::Fields<HTTPOption>& f);
};

struct SocksOption {
  BaseOption base;
  AuthUsers Users;
  bool UDP = false;
  NIMBRA_TLS_SERVER_MEMBERS;
  inbound::RealityConfig RealityConfig;
  static void Describe(structure::Fields<SocksOption>& f);
};

struct MixedOption {
  BaseOption base;
  AuthUsers Users;
  bool UDP = false;
  NIMBRA_TLS_SERVER_MEMBERS;
  inbound::RealityConfig RealityConfig;
  static void Describe(structure::Fields<MixedOption>& f);
};

struct RedirOption {
  BaseOption base;
  static void Describe(structure::Fields<RedirOption>& f);
};

struct TProxyOption {
  BaseOption base;
  bool UDP = false;
  static void Describe(structure::Fields<TProxyOption>& f);
};

struct TunnelOption {
  BaseOption base;
  std::vector<std::string> Network;
  std::string Target;
  static void Describe(structure::Fields<TunnelOption>& f);
};

// The constructors: the base is checked ("listen" must be an IP literal,
// "port" a range list); nothing is opened.
Result<std::shared_ptr<constant::InboundListener>> NewHTTP(HTTPOption option);
Result<std::shared_ptr<constant::InboundListener>> NewSocks(SocksOption option);
Result<std::shared_ptr<constant::InboundListener>> NewMixed(MixedOption option);
Result<std::shared_ptr<constant::InboundListener>> NewRedir(RedirOption option);
Result<std::shared_ptr<constant::InboundListener>> NewTProxy(TProxyOption option);
Result<std::shared_ptr<constant::InboundListener>> NewTunnel(TunnelOption option);

}  // namespace nimbra::inbound
