// The trojan proxy type: TLS to the server (always), the Trojan header, then
// the payload; UDP as Trojan frames over one such stream per flow.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "transport/shadowsocks/core/cipher.h"
#include "adapter/outbound/carrier.h"
#include "transport/trojan/trojan.h"

namespace nimbra::outbound {

inline const ErrorKind ErrTrojanEmptyPassword{"empty password"};
// A key whose layer this build lacks: refused at load rather than ignored.
inline const ErrorKind ErrTrojanNotBuilt{"not available for trojan in this build"};

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  static void Describe(structure::Fields<TrojanSSOption>& f);
};

struct TrojanOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  std::string Network;
  std::string ClientFingerprint;
  RealityOptions RealityOpts;
  ECHOptions ECHOpts;
  TrojanSSOption SSOpts;
  WSOptions WSOpts;
  GrpcOptions GrpcOpts;
  static void Describe(structure::Fields<TrojanOption>& f);
};

class Trojan final : public Base {
 public:
  Trojan(const BaseSettings& s, TrojanOption o, CarrierPtr carrier, sscore::CipherPtr ss);

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  // The carrier step (TLS always), then the Trojan header for m.
  Task<Result<net::ConnPtr>> StreamConnContext(task::Context ctx, net::ConnPtr c, const constant::Metadata& m);
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<> Close() override { return carrier_->Close(); }

 private:
  Task<Result<net::ConnPtr>> Dial(task::Context ctx, const constant::Metadata& m);

  TrojanOption option_;
  trojan::Key key_;
  CarrierPtr carrier_;
  sscore::CipherPtr ss_;  // the ss-opts layer, or none
};

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption o);

}  // namespace nimbra::outbound
