// The hysteria2 proxy type: one QUIC connection per adapter (made on first
// use, made again after it ended) authenticated with the password; every TCP
// connection is one proxy stream, every UDP flow one session in datagrams.
// With a port list the connection hops between the server's ports;
// Salamander or Gecko disguise its packets; with realm-opts the server is
// found through a rendezvous server and reached by hole punching.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "transport/hysteria2/hysteria2.h"
#include "transport/hysteria2/realm_settings.h"
#include "transport/hysteria2/settings.h"

namespace nimbra::outbound {

inline const ErrorKind ErrProxyRemoved{"proxy removed"};
using hysteria2::ErrMissingObfsPassword;
inline const ErrorKind ErrInvalidPort{"invalid port"};

// Reaching the server through a rendezvous server.
using Hysteria2RealmOpts = hysteria2::realm::RealmSettings;

// The disguise and the QUIC windows are the server's keys too.
struct Hysteria2Option : hysteria2::ObfsSettings, hysteria2::ReceiveWindows {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Ports;
  std::string HopInterval;
  std::string Up;
  std::string Down;
  std::string Password;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  int CWND = 0;
  std::string BBRProfile;
  int UDPMTU = 0;
  Hysteria2RealmOpts RealmOpts;
  static void Describe(structure::Fields<Hysteria2Option>& f);
};

class Hysteria2 final : public Base {
 public:
  Hysteria2(const BaseSettings& s, Hysteria2Option o, tls::ConfigPtr tls);

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  constant::ProxyInfo ProxyInfo() const override;
  Result<> Close() override;

 private:
  friend Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option o);

  // The live client, connecting and authenticating first when there is none.
  Task<Result<std::shared_ptr<hysteria2::Client>>> Session(task::Context ctx);

  Hysteria2Option option_;
  tls::ConfigPtr tls_;
  tls::ConfigPtr realm_tls_;  // towards the rendezvous server
  ech::ConfigPtr ech_;        // null: no ECH
  std::vector<uint16_t> hop_ports_;
  std::chrono::milliseconds hop_min_{0}, hop_max_{0};
  uint64_t up_ = 0, down_ = 0;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<hysteria2::Client> client_;
};

Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option o);

// The hop interval text in seconds, "n" or "min-max" (either order): an
// empty or zero lower bound is 30, one below 5 is 5, and the upper bound is
// at least the lower.
Result<std::pair<std::chrono::seconds, std::chrono::seconds>> ParseHopInterval(std::string_view text);

}  // namespace nimbra::outbound
