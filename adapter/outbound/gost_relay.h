// The gost-relay proxy type: one relay connection per stream or UDP flow
// (TCP, then TLS and a single-stream smux session when set), the relay
// request with the target (none in forward mode) and the user, the
// response, then the payload; UDP as length-framed datagrams bound to the
// flow's destination.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "adapter/outbound/base.h"

namespace nimbra::outbound {

inline const ErrorKind ErrGostRelayServer{"requires a valid server and port"};

struct GostRelayOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  bool Forward = false;
  bool UDP = false;
  bool TLS = false;
  bool Mux = false;
  std::string SNI;
  std::string UserName;
  std::string Password;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  static void Describe(structure::Fields<GostRelayOption>& f);
};

class GostRelay final : public Base {
 public:
  GostRelay(const BaseSettings& s, GostRelayOption o, tls::ConfigPtr tls);

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  constant::ProxyInfo ProxyInfo() const override;

 private:
  // A relay connection whose request for target was answered with success.
  Task<Result<net::ConnPtr>> OpenRelay(task::Context ctx, uint8_t flags, std::string target, uint16_t network);
  Task<Result<net::ConnPtr>> Handshake(task::Context ctx, net::ConnPtr c, uint8_t flags, std::string target,
                                       uint16_t network);

  GostRelayOption option_;
  tls::ConfigPtr tls_;
  std::optional<tls::HelloIdentity> fp_;
};

Result<std::shared_ptr<GostRelay>> NewGostRelay(GostRelayOption o);

}  // namespace nimbra::outbound
