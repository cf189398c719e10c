// The tuic proxy type: TCP and UDP through a pool of TUIC clients over our
// QUIC (version 4 when a token is set, else version 5 with uuid and
// password). Each QUIC connection gets its own UDP socket from the
// adapter's dialer and its own copy of the TLS settings; closing the proxy
// closes the pool's connections.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "transport/tuic/tuic.h"

namespace nimbra::outbound {

struct TuicOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Token;
  std::string UUID;
  std::string Password;
  std::string Ip;
  int HeartbeatInterval = 0;
  std::vector<std::string> ALPN;
  bool ReduceRtt = false;
  int RequestTimeout = 0;
  std::string UdpRelayMode;
  std::string CongestionController;
  bool DisableSni = false;
  int MaxUdpRelayPacketSize = 0;
  bool FastOpen = false;
  int MaxOpenStreams = 0;
  int CWND = 0;
  std::string BBRProfile;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  bool UDPOverStream = false;
  int UDPOverStreamVersion = 0;
  static void Describe(structure::Fields<TuicOption>& f);
};

class Tuic final : public Base {
 public:
  Tuic(const BaseSettings& s, TuicOption o);
  ~Tuic() override;

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  constant::ProxyInfo ProxyInfo() const override;
  Result<> Close() override;

  const tuic::ClientOption& ClientOption() const { return client_option_; }
  const quic::TransportConfig& Transport() const { return transport_; }

 private:
  friend Result<std::shared_ptr<Tuic>> NewTuic(TuicOption o);
  static Task<Result<quic::ConnectionPtr>> Dial(std::weak_ptr<Tuic> weak, task::Context ctx);

  TuicOption option_;
  tls::ConfigPtr tls_;
  ech::ConfigPtr ech_;  // null: no ECH
  quic::TransportConfig transport_;
  tuic::ClientOption client_option_;
  std::unique_ptr<tuic::PoolClient> pool_;
};

Result<std::shared_ptr<Tuic>> NewTuic(TuicOption o);

}  // namespace nimbra::outbound
