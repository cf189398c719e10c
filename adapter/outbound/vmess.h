// The vmess proxy type: TCP with or without TLS to the server, the VMess
// request header (the AEAD form, or the older form for alterId > 0), the
// body in the security the profile names; UDP as XUDP, in the packet-address
// form (one request to the marker, each datagram addressed inside), or to
// one destination per flow.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/carrier.h"
#include "adapter/outbound/ech.h"
#include "transport/vmess/conn.h"

namespace nimbra::outbound {

struct VmessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  int AlterID = 0;
  std::string Cipher;
  bool UDP = false;
  std::string Network;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  std::string ClientFingerprint;
  RealityOptions RealityOpts;
  ECHOptions ECHOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  WSOptions WSOpts;
  HTTP2Options HTTP2Opts;
  HTTPOptions HTTPOpts;
  GrpcOptions GrpcOpts;
  static void Describe(structure::Fields<VmessOption>& f);
};

class Vmess final : public Base {
 public:
  Vmess(const BaseSettings& s, VmessOption o, vmess::Security sec, CarrierPtr carrier);

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  // The carrier step (TLS when "tls" is on), then the VMess stream for m.
  Task<Result<std::shared_ptr<vmess::ClientConn>>> StreamConnContext(task::Context ctx, net::ConnPtr c,
                                                                     const constant::Metadata& m);
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<> Close() override { return carrier_->Close(); }

 private:
  Task<Result<std::shared_ptr<vmess::ClientConn>>> Dial(task::Context ctx, const constant::Metadata& m);
  Task<Result<net::ConnPtr>> Step(task::Context ctx, net::ConnPtr c, const constant::Metadata& m);

  VmessOption option_;
  vmess::Security security_;
  utils::UUID id_;
  vmess::Key16 cmd_key_;
  std::vector<utils::UUID> alter_ids_;
  CarrierPtr carrier_;
};

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption o);

}  // namespace nimbra::outbound
