// The vless proxy type: TCP with or without TLS to the server, then the
// VLESS request with the first write and the response before the first read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "transport/vless/vless.h"

namespace nimbra::outbound {

inline const ErrorKind ErrVlessNotBuilt{"not available for vless in this build"};

struct VlessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  std::string ServerName;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  static void Describe(structure::Fields<VlessOption>& f);
};

class Vless final : public Base {
 public:
  Vless(const BaseSettings& s, VlessOption o, tls::ConfigPtr tls);

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  // The TLS step when "tls" is on, then the VLESS stream for m.
  Task<Result<net::ConnPtr>> StreamConnContext(task::Context ctx, net::ConnPtr c, const constant::Metadata& m);
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;

 private:
  VlessOption option_;
  utils::UUID id_;
  std::string addons_;
  tls::ConfigPtr tls_;
  std::optional<tls::HelloIdentity> fp_;
};

Result<std::shared_ptr<Vless>> NewVless(VlessOption o);

}  // namespace nimbra::outbound
