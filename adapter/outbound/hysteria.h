// The hysteria proxy type (the protocol's first generation): one client
// per proxy keeps one QUIC connection to the server, sends at the rate the
// server accepts with the fixed-rate sender, and carries every TCP
// connection as a stream and every UDP flow as a session. The packets under
// QUIC go plain, XPlus-obfuscated, in the WeChat-video disguise or over a
// hopping port set; "faketcp" needs raw sockets and is refused at the dial.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "transport/hysteria/client.h"

namespace nimbra::outbound {

struct HysteriaOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Ports;
  std::string Protocol;
  std::string ObfsProtocol;
  std::string Up;
  int UpSpeed = 0;  // Mbps
  std::string Down;
  int DownSpeed = 0;
  std::string Auth;  // standard base64
  std::string AuthString;
  std::string Obfs;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  int HopInterval = 0;  // seconds
  static void Describe(structure::Fields<HysteriaOption>& f);

  // (upload, download) in bytes per second from up and down.
  Result<std::pair<uint64_t, uint64_t>> Speed() const;
};

class Hysteria final : public Base {
 public:
  Hysteria(const BaseSettings& s, HysteriaOption o);
  ~Hysteria() override;

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  constant::ProxyInfo ProxyInfo() const override;
  Result<> Close() override;

  const hysteria::ClientConfig& ClientConfig() const { return config_; }

 private:
  friend Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption o);
  hysteria::PacketDialerPtr Dialer(task::Context ctx) const;

  HysteriaOption option_;
  ech::ConfigPtr ech_;
  hysteria::ClientConfig config_;
  hysteria::ClientPtr client_;
};

Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption o);

}  // namespace nimbra::outbound
