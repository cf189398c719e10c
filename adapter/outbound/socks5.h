// The SOCKS5 proxy adapter: CONNECT per stream, UDP ASSOCIATE per packet flow.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/base.h"

namespace nimbra::outbound {

inline const ErrorKind ErrInvalidUDPBindAddress{"invalid UDP bind address"};
inline const ErrorKind ErrParseUDPAddr{"parse udp addr error"};

struct Socks5Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  static void Describe(structure::Fields<Socks5Option>& f);
};

class Socks5 final : public Base {
 public:
  // tls: the client configuration towards the server, none for plain TCP.
  Socks5(const BaseSettings& s, Socks5Option o, tls::ConfigPtr tls = nullptr);

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<net::ConnPtr>> StreamConnContext(task::Context ctx, net::ConnPtr c, const constant::Metadata& m);
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  constant::ProxyInfo ProxyInfo() const override;

 private:
  Task<Result<socks5::Addr>> Handshake(task::Context ctx, net::ConnPtr c, socks5::AddrView target, uint8_t cmd);
  // The server connection with TLS over it when configured.
  Task<Result<net::ConnPtr>> Secure(task::Context ctx, net::ConnPtr c);

  Socks5Option option_;
  tls::ConfigPtr tls_;
  std::optional<tls::HelloIdentity> fp_;
};

Result<std::shared_ptr<Socks5>> NewSocks5(Socks5Option o);

}  // namespace nimbra::outbound
