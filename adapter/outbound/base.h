// The adapter base every outbound is built on, the chain-carrying connection
// wrappers every adapter hands back, the auto-closing handle around parsed
// adapters and the address helpers protocol adapters share.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/socks5/addr.h"
#include "common/structure/structure.h"
#include "common/utils/uuid.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"
#include "component/tls/client.h"
#include "component/tls/reality.h"
#include "component/tls/uclient.h"
#include "constant/adapters.h"
#include "constant/tunnel.h"

namespace nimbra::outbound {

inline const ErrorKind ErrNoSupport{"no support"};
inline const ErrorKind ErrHostTooLong{"host name longer than 255 bytes"};

// The system dialer's options, in the order a base lists them.
using DialOpts = std::vector<dialer::Option>;

// The package's adapter: the shared interface plus what connection wrappers
// and the multiplexing layer need of it. Adapters are always owned by a
// shared_ptr (packet connections keep their adapter alive for ResolveUDP).
class ProxyAdapter : public constant::ProxyAdapter, public std::enable_shared_from_this<ProxyAdapter> {
 public:
  virtual DialOpts DialOptions() const = 0;
  virtual Task<Result<>> ResolveUDP(task::Context ctx, constant::Metadata& m) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// "ip-version" as a profile writes it: any letter case, unknown texts are dual.
struct IPPreference {
  constant::DNSPrefer value = constant::DNSPrefer::DualStack;
  static constexpr std::string_view kTypeName = "C.DNSPrefer";
  static Result<IPPreference> FromText(std::string_view s) { return IPPreference{constant::ParseDNSPrefer(s)}; }
  std::string ToText() const { return std::string(constant::ToString(value)); }
};

struct BaseSettings {
  std::string Name;
  std::string Addr;
  constant::AdapterType Type = constant::AdapterType::Direct;
  std::string ProviderName;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int32_t RoutingMark = 0;
  constant::DNSPrefer Prefer = constant::DNSPrefer::DualStack;
};

// The keys every proxy definition accepts; the last three fields come from
// the caller, never from a profile.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int32_t RoutingMark = 0;
  IPPreference IPVersion;
  std::string DialerProxy;
  std::shared_ptr<constant::Dialer> DialerForAPI;
  // The tunnel whose proxy table "dialer-proxy" names are looked up in.
  std::shared_ptr<constant::Tunnel> TunnelForAPI;
  std::string ProviderName;

  // The dialer through which an adapter reaches its server.
  std::shared_ptr<constant::Dialer> NewDialer(DialOpts opts) const;
  // The base settings of a server adapter: these keys plus name, address, kind.
  BaseSettings Settings(std::string name, std::string addr, constant::AdapterType type) const;

  static void Describe(structure::Fields<BasicOption>& f);
};

class Base : public ProxyAdapter {
 public:
  explicit Base(const BaseSettings& s);

  std::string Addr() const override { return addr_; }
  Result<> Close() override { return Ok(); }
  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  Result<std::string> MarshalJSON() const override;
  const std::string& Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return tp_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  DialOpts DialOptions() const override;
  Task<Result<>> ResolveUDP(task::Context ctx, constant::Metadata& m) override;

  const utils::UUID& Id() const { return id_; }
  constant::DNSPrefer Prefer() const { return prefer_; }

 protected:
  // For the built-ins whose identity is fixed (PASS, PASS-RULE).
  void SetId(const utils::UUID& id) { id_ = id; }
  // A TCP connection to the server through the adapter's dialer; a failure
  // names the server ("<addr> connect error: <cause>").
  Task<Result<net::ConnPtr>> DialServer(task::Context ctx);

  std::string name_;
  std::string addr_;
  constant::AdapterType tp_;
  std::string pd_name_;
  bool udp_;
  bool xudp_;
  bool tfo_;
  bool mptcp_;
  std::string iface_;
  int32_t rmark_;
  constant::DNSPrefer prefer_;
  std::shared_ptr<constant::Dialer> dialer_;
  utils::UUID id_;
};

// A connection that keeps an object alive for as long as it lives.
class RefHolder {
 public:
  virtual ~RefHolder() = default;
  virtual void AddRef(std::shared_ptr<void> ref) = 0;
};

// Wraps what an adapter dialled; its chain starts with the adapter's name.
constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& a);
// The same for packet connections; `a` answers ResolveUDP later.
constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc, const ProxyAdapterPtr& a);

// Closes the inner adapter exactly once: at the first Close, or when the last
// owner (the proxy table or a connection it handed out) lets it go.
class AutoCloseProxyAdapter final : public ProxyAdapter {
 public:
  explicit AutoCloseProxyAdapter(ProxyAdapterPtr inner) : inner_(std::move(inner)) {}
  ~AutoCloseProxyAdapter() override;

  std::string Addr() const override { return inner_->Addr(); }
  Result<> Close() override;
  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  bool IsL3Protocol(const constant::Metadata& m) const override { return inner_->IsL3Protocol(m); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  const std::string& Name() const override { return inner_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return inner_->ProxyInfo(); }
  bool SupportUDP() const override { return inner_->SupportUDP(); }
  bool SupportUOT() const override { return inner_->SupportUOT(); }
  constant::AdapterType Type() const override { return inner_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return inner_->Unwrap(m, touch); }
  DialOpts DialOptions() const override { return inner_->DialOptions(); }
  Task<Result<>> ResolveUDP(task::Context ctx, constant::Metadata& m) override {
    return inner_->ResolveUDP(std::move(ctx), m);
  }

  const ProxyAdapterPtr& Inner() const { return inner_; }

 private:
  ProxyAdapterPtr inner_;
  std::mutex mu_;
  std::optional<Result<>> closed_;
};

// TLS towards a proxy server, from the keys the server adapters share.
struct ServerTLSOption {
  std::string ServerName;
  bool SkipCertVerify = false;
  std::string Fingerprint;  // SHA-256 pin; replaces chain verification
  std::string Certificate;  // client certificate and key, PEM text or paths
  std::string PrivateKey;
};
// "reality-opts" of the adapters that speak REALITY.
struct RealityOptions {
  std::string PublicKey;
  std::string ShortID;
  bool SupportX25519MLKEM768 = false;
  static void Describe(structure::Fields<RealityOptions>& f);
  // The client settings, none when "public-key" is empty.
  Result<tls::RealityConfigPtr> Parse() const;
};

// The keys every server adapter's option record starts with: the embedded
// basic options, then name, server and port.
template <class Opt>
void DescribeServerKeys(structure::Fields<Opt>& f) {
  f.Embed("BasicOption", &Opt::Basic);
  f("Name", &Opt::Name, R"(proxy:"name")");
  f("Server", &Opt::Server, R"(proxy:"server")");
  f("Port", &Opt::Port, R"(proxy:"port")");
}
// The shared TLS keys of the option records, in their order.
template <class Opt>
void DescribeServerTLSKeys(structure::Fields<Opt>& f) {
  f("SkipCertVerify", &Opt::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")");
  f("Fingerprint", &Opt::Fingerprint, R"(proxy:"fingerprint,omitempty")");
  f("Certificate", &Opt::Certificate, R"(proxy:"certificate,omitempty")");
  f("PrivateKey", &Opt::PrivateKey, R"(proxy:"private-key,omitempty")");
}

// The client configuration, completed by the certificate component (roots,
// pin, client certificate); its error is the adapter's construction error.
Result<tls::ConfigPtr> NewServerTLSConfig(const ServerTLSOption& o);
// The same from an option record with the shared TLS keys
// (skip-cert-verify, fingerprint, certificate, private-key).
template <class Opt>
Result<tls::ConfigPtr> NewServerTLSConfig(const Opt& o, std::string serverName) {
  ServerTLSOption t;
  t.ServerName = std::move(serverName);
  t.SkipCertVerify = o.SkipCertVerify;
  t.Fingerprint = o.Fingerprint;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  return NewServerTLSConfig(t);
}
// The TLS handshake over a server connection, bounded by ctx; a failure
// names the server the way a failed dial does.
// With fp the browser's hello is sent through our own TLS engine; http11
// pins its ALPN to "http/1.1" for protocols that speak only that.
Task<Result<net::ConnPtr>> ServerTLSHandshake(task::Context ctx, net::ConnPtr c, tls::ConfigPtr cfg,
                                              std::string addr,
                                              std::optional<tls::HelloIdentity> fp = std::nullopt,
                                              bool http11 = false, ech::ConfigPtr ech = nullptr);
// The identity a `client-fingerprint` setting names, none when it names none.
std::optional<tls::HelloIdentity> ClientFingerprint(std::string_view name);

// The XUDP global id of a flow: the process's keyed hash of the source
// address text in the machine's byte order, zeros without a valid source.
std::array<uint8_t, 8> XUDPGlobalID(const constant::Metadata& m);
// The metadata of the one UDP request of the packet-address form: m with
// the marker "sp.packet-addr.v2fly.arpa" port 443 as its destination.
constant::Metadata PacketAddrMarker(const constant::Metadata& m);

// The destination in the SOCKS5 address form.
Result<socks5::Addr> SerializesSocksAddr(const constant::Metadata& m);
// One IP of host by preference, through r.
Task<Result<net::IP>> ResolveIPWithResolver(task::Context ctx, std::string host, constant::DNSPrefer prefer,
                                            resolver::ResolverPtr r);
// A UDP server address, resolved through the proxy-server resolver.
Task<Result<net::AddrPort>> ResolveUDPAddr(task::Context ctx, std::string network, std::string address,
                                           constant::DNSPrefer prefer);

}  // namespace nimbra::outbound
