// The ssr proxy type: ShadowsocksR over TCP (obfs plug-in on the socket, a
// Shadowsocks stream cipher, a protocol plug-in inside it, the destination
// as a SOCKS5 address first) and UDP as datagrams to the server's port
// through the cipher and protocol layers.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/protocol/protocol.h"

namespace nimbra::outbound {

inline const ErrorKind ErrInvalidConnType{"invalid connection type"};
inline const ErrorKind ErrSSRParseAddr{"parse addr error"};

struct ShadowSocksROption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;
  static void Describe(structure::Fields<ShadowSocksROption>& f);
};

class ShadowSocksR final : public Base {
 public:
  ShadowSocksR(const BaseSettings& s, ShadowSocksROption o, sscore::CipherPtr cipher, ssrobfs::ObfsPtr obfs,
               ssrprotocol::ProtocolPtr protocol);

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<net::ConnPtr>> StreamConnContext(task::Context ctx, net::ConnPtr c, const constant::Metadata& m);
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  constant::ProxyInfo ProxyInfo() const override;

 private:
  ShadowSocksROption option_;
  sscore::CipherPtr cipher_;
  ssrobfs::ObfsPtr obfs_;
  ssrprotocol::ProtocolPtr protocol_;
};

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(ShadowSocksROption o);

}  // namespace nimbra::outbound
