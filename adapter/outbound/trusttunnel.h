// The trusttunnel proxy type: CONNECT streams over a pool of HTTP/2-in-TLS
// connections to the server (with "quic": HTTP/3 over QUIC connections with
// the proxy's congestion controller), UDP through its "_udp2" pseudo-host.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "transport/trusttunnel/client.h"

namespace nimbra::outbound {

inline const ErrorKind ErrTrustTunnelRequireH2{"require alpn h2"};
inline const ErrorKind ErrTrustTunnelRequireH3{"require alpn h3"};

struct TrustTunnelOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::optional<std::vector<std::string>> ALPN;
  std::string SNI;
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  bool HealthCheck = false;
  bool QUIC = false;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  static void Describe(structure::Fields<TrustTunnelOption>& f);
};

class TrustTunnel final : public Base {
 public:
  TrustTunnel(const BaseSettings& s, TrustTunnelOption o, tls::ConfigPtr tls, ech::ConfigPtr ech);

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<> Close() override { return pool_->Close(); }

 private:
  // One TLS connection to the server that offers the ALPN list.
  Task<Result<net::ConnPtr>> DialTLS(task::Context ctx);
  // One QUIC connection that agreed on "h3", its congestion controller set.
  Task<Result<quic::ConnectionPtr>> DialQUIC(task::Context ctx);

  TrustTunnelOption option_;
  tls::ConfigPtr tls_;
  ech::ConfigPtr ech_;
  std::optional<tls::HelloIdentity> fp_;
  std::unique_ptr<trusttunnel::PoolClient> pool_;
};

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption o);

}  // namespace nimbra::outbound
