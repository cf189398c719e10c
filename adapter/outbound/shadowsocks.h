// The ss proxy type: one Shadowsocks stream per connection (optionally under
// a simple-obfs, WebSocket, ShadowTLS or RESTLS disguise, or as a stream of a kcptun session), UDP as native Shadowsocks datagrams to the
// server's port or over a stream (udp-over-tcp).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech.h"
#include "transport/kcptun/kcptun.h"
#include "transport/shadowsocks/method/method.h"
#include "transport/restls/restls.h"
#include "transport/shadowtls/client.h"

namespace nimbra::outbound {

struct ShadowSocksOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  structure::Node PluginOpts;
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint;
  static void Describe(structure::Fields<ShadowSocksOption>& f);
};

// plugin "obfs" (simple-obfs).
struct SimpleObfsOption {
  std::string Mode;
  std::string Host;
  static void Describe(structure::Fields<SimpleObfsOption>& f);
};

// plugin "v2ray-plugin" (mode "websocket").
struct V2rayObfsOption {
  std::string Mode;
  std::string Host;
  std::string Path;
  bool TLS = false;
  ECHOptions ECHOpts;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  bool Mux = true;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  static void Describe(structure::Fields<V2rayObfsOption>& f);
};

// plugin "shadow-tls".
struct ShadowTLSPluginOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool SkipCertVerify = false;
  int Version = 2;
  std::vector<std::string> ALPN;
  static void Describe(structure::Fields<ShadowTLSPluginOption>& f);
};

// plugin "restls".
struct RestlsPluginOption {
  std::string Password;
  std::string Host;
  std::string VersionHint;
  std::string RestlsScript;
  static void Describe(structure::Fields<RestlsPluginOption>& f);
};

// plugin "kcptun": the kcptun client's settings under their own keys.
struct KcpTunOption {
  kcptun::Config Config;
  static void Describe(structure::Fields<KcpTunOption>& f);
};

// The host a disguise names when the options give none.
inline constexpr std::string_view kDefaultObfsHost = "bing.com";

class ShadowSocks final : public Base {
 public:
  ShadowSocks(const BaseSettings& s, ShadowSocksOption o, ssmethod::MethodPtr method, std::string obfs_mode,
              SimpleObfsOption obfs, V2rayObfsOption v2ray, tls::ConfigPtr v2ray_tls,
              ech::ConfigPtr v2ray_ech = nullptr, shadowtls::ShadowTLSOption stls = {},
              tls::ConfigPtr stls_tls = nullptr, kcptun::ClientPtr kcp = nullptr,
              restls::ClientConfigPtr restls = nullptr);

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<net::ConnPtr>> StreamConnContext(task::Context ctx, net::ConnPtr c, const constant::Metadata& m);
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  Result<> Close() override;
  constant::ProxyInfo ProxyInfo() const override;

 private:
  ShadowSocksOption option_;
  ssmethod::MethodPtr method_;
  std::string obfs_mode_;
  SimpleObfsOption obfs_;
  V2rayObfsOption v2ray_;
  tls::ConfigPtr v2ray_tls_;
  ech::ConfigPtr v2ray_ech_;
  shadowtls::ShadowTLSOption stls_;
  tls::ConfigPtr stls_tls_;
  kcptun::ClientPtr kcp_;
  restls::ClientConfigPtr restls_;

  // The server connection a Shadowsocks stream starts on: a TCP connection,
  // or a stream of one of the kcptun client's sessions.
  Task<Result<net::ConnPtr>> DialStream(task::Context ctx);
  Task<Result<kcptun::Dialed>> DialKcp(task::Context ctx);
};

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption o);

}  // namespace nimbra::outbound
