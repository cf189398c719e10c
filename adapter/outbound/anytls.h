// The anytls proxy type: every connection is one stream of a pooled AnyTLS
// session (TLS to the server through the adapter's dialer, then the
// password digest); UDP is UDP over a stream, version 2, on such a stream.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "component/tls/fingerprint.h"
#include "transport/anytls/anytls.h"

namespace nimbra::outbound {

struct AnyTLSOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  int IdleSessionCheckInterval = 0;
  int IdleSessionTimeout = 0;
  int MinIdleSession = 0;
  static void Describe(structure::Fields<AnyTLSOption>& f);
};

class AnyTLS final : public Base {
 public:
  AnyTLS(const BaseSettings& s, AnyTLSOption o, tls::ConfigPtr tls, ech::ConfigPtr ech);

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<> Close() override;

  const anytls::Client& Client() const { return *client_; }

 private:
  friend Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption o);
  // TCP to the server and TLS over it: what each new session starts on.
  static Task<Result<net::ConnPtr>> DialTLS(std::weak_ptr<AnyTLS> weak, task::Context ctx);

  AnyTLSOption option_;
  tls::ConfigPtr tls_;
  std::optional<tls::HelloIdentity> fp_;
  ech::ConfigPtr ech_;
  std::unique_ptr<anytls::Client> client_;
};

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption o);

}  // namespace nimbra::outbound
