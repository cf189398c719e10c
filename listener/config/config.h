// Plain records that servers are configured from: the TUN configuration, the
// fixed-target tunnel entry and the protocol server records. Their JSON form
// (String) is what the listener manager compares and reports.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/addr.h"
#include "common/net/prefix.h"
#include "common/structure/structure.h"
#include "transport/hysteria2/realm_settings.h"
#include "transport/hysteria2/settings.h"
#include "transport/kcptun/config.h"
#include "constant/metadata.h"
#include "listener/config/tun.h"

namespace nimbra::listener::config {

using net::Prefix;

// One fixed-target tunnel: listen on Address, send everything to Target,
// through Proxy (empty: the rules decide). No JSON form.
struct Tunnel {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;

  // A text entry (see ParseTunnel) or a mapping {network, address, target,
  // proxy}; networks are "tcp" and "udp" in both forms. Anything else fails
  // with the reader's error.
  static Result<Tunnel> FromNode(const structure::Node& n);
  structure::Node ToNode() const;
};

// The text form "network[/network],address,target[,proxy]"; networks are
// "tcp" and "udp" only, address and target must be host and port.
Result<Tunnel> ParseTunnel(std::string_view text);

// The stream multiplexer of the protocol servers.
struct BrutalOptions {
  bool Enabled = false;
  std::string Up;
  std::string Down;
  // Describe is what the encoder and decoder see of a record: a member without a line here is
  // neither read nor written. The json and yaml tags name its key in each form.
  static void Describe(structure::Fields<BrutalOptions>& f) {
    // No omitempty here, so a switched-off option is still written as "enabled": false, while
    // empty Up and Down are left out.
    f("Enabled", &BrutalOptions::Enabled, R"(json:"enabled" yaml:"enabled")");
    f("Up", &BrutalOptions::Up, R"(json:"up,omitempty" yaml:"up")");
    f("Down", &BrutalOptions::Down, R"(json:"down,omitempty" yaml:"down")");
  }
  // Compares every member, Up and Down as plain text: "10 Mbps" and "10Mbps" count as different.
  friend bool operator==(const BrutalOptions&, const BrutalOptions&) = default;
};
struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
  static void Describe(structure::Fields<MuxOption>& f) {
    f("Padding", &MuxOption::Padding, R"(json:"padding,omitempty" yaml:"padding")");
    // Written even at its defaults: a default MuxOption encodes as {"brutal":{"enabled":false}},
    // the false padding being left out.
    f("Brutal", &MuxOption::Brutal, R"(json:"brutal" yaml:"brutal")");
  }
  // Relies on the operator of BrutalOptions; without that one this default would be deleted and a
  // comparison would not compile.
  friend bool operator==(const MuxOption&, const MuxOption&) = default;
};

// The REALITY server settings as the servers receive them (all under their
// field names).
struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
  static void Describe(structure::Fields<RealityLimitFallback>& f) {
    f("AfterBytes", &RealityLimitFallback::AfterBytes);
    f("BytesPerSec", &RealityLimitFallback::BytesPerSec);
    f("BurstBytesPerSec", &RealityLimitFallback::BurstBytesPerSec);
  }
};
struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
  static void Describe(structure::Fields<RealityConfig>& f);
};

// ShadowsocksUser below is an alias of this type, so a member or key changed here changes the
// Shadowsocks records as well.
struct ShadowTLSUser {
  std::string Name;
  std::string Password;
  static void Describe(structure::Fields<ShadowTLSUser>& f) {
    f("Name", &ShadowTLSUser::Name);
    f("Password", &ShadowTLSUser::Password);
  }
};
struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
  static void Describe(structure::Fields<ShadowTLSHandshakeOptions>& f) {
    f("Dest", &ShadowTLSHandshakeOptions::Dest);
    f("Proxy", &ShadowTLSHandshakeOptions::Proxy);
  }
};
struct ShadowTLS {
  bool Enable = false;
  int Version = 0;
  std::string Password;
  std::vector<ShadowTLSUser> Users;
  ShadowTLSHandshakeOptions Handshake;
  // The same options as Handshake, kept per server name. A std::map iterates in key order, so the
  // JSON form does not depend on the order in which the names were configured.
  std::map<std::string, ShadowTLSHandshakeOptions> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
  static void Describe(structure::Fields<ShadowTLS>& f);
};
// The KCP transport's settings, flattened beside "enable".
struct KcpTun {
  // Config's keys are laid on the same level as this one, so neither may use a name the other has.
  bool Enable = false;
  kcptun::Config Config;
  static void Describe(structure::Fields<KcpTun>& f);
};
struct SimpleObfs {
  bool Enable = false;
  std::string Mode;
  static void Describe(structure::Fields<SimpleObfs>& f) {
    f("Enable", &SimpleObfs::Enable);
    f("Mode", &SimpleObfs::Mode);
  }
};

// A user of a multi-user (2022) Shadowsocks server: a name and the user's
// own key, the same pair as a ShadowTLS user.
using ShadowsocksUser = ShadowTLSUser;

struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen, Password, Cipher;
  std::vector<ShadowsocksUser> Users;
  bool Udp = false;
  // The config:: is needed in this and the later records: a member with its type's own name hides
  // that type inside the struct, and using the bare name for both is ill-formed.
  config::MuxOption MuxOption;
  config::ShadowTLS ShadowTLS;
  config::KcpTun KcpTun;
  config::SimpleObfs SimpleObfs;
  // A new setting has to be described as well as declared. Left out, it would be missing from the
  // JSON form, and the listener manager would see no difference when it alone changed.
  static void Describe(structure::Fields<ShadowsocksServer>& f);
  std::string String() const;
};

struct VmessUser {
  std::string Username, UUID;
  int AlterID = 0;
  static void Describe(structure::Fields<VmessUser>& f) {
    f("Username", &VmessUser::Username);
    f("UUID", &VmessUser::UUID);
    f("AlterID", &VmessUser::AlterID);
  }
};
struct VmessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VmessUser> Users;
  // Certificate to EchKey have the names and types of the five strings in
  // bridge::ServerTLSOptions; the later server records with TLS keys repeat them in the same
  // spelling.
  std::string WsPath, GrpcServiceName, Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  config::RealityConfig RealityConfig;
  config::MuxOption MuxOption;
  static void Describe(structure::Fields<VmessServer>& f);
  std::string String() const;
};

struct VlessUser {
  std::string Username, UUID, Flow;
  static void Describe(structure::Fields<VlessUser>& f) {
    f("Username", &VlessUser::Username);
    f("UUID", &VlessUser::UUID);
    f("Flow", &VlessUser::Flow);
  }
};
struct XHTTPConfig {
  std::string Path, Host, Mode, XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey, XPaddingHeader, XPaddingPlacement, XPaddingMethod, UplinkHTTPMethod, SessionPlacement,
      SessionKey, SeqPlacement, SeqKey, UplinkDataPlacement, UplinkDataKey, UplinkChunkSize;
  bool NoSSEHeader = false;
  // These are text, not numbers: unset is an empty string and not 0, and whoever uses a value as a
  // number has to parse it.
  std::string ScStreamUpServerSecs, ScMaxBufferedPosts, ScMaxEachPostBytes;
  static void Describe(structure::Fields<XHTTPConfig>& f);
};
struct VlessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VlessUser> Users;
  std::string Decryption, WsPath;
  config::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName, Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  bool AllowInsecure = false;
  config::RealityConfig RealityConfig;
  config::MuxOption MuxOption;
  static void Describe(structure::Fields<VlessServer>& f);
  std::string String() const;
};

struct TrojanUser {
  std::string Username, Password;
  static void Describe(structure::Fields<TrojanUser>& f) {
    f("Username", &TrojanUser::Username);
    f("Password", &TrojanUser::Password);
  }
};
struct TrojanSSOption {
  // Spelled Enabled, as in BrutalOptions, where the server records say Enable. The name is the key
  // of this untagged field, so the spelling is part of the JSON form.
  bool Enabled = false;
  std::string Method, Password;
  static void Describe(structure::Fields<TrojanSSOption>& f) {
    f("Enabled", &TrojanSSOption::Enabled);
    f("Method", &TrojanSSOption::Method);
    f("Password", &TrojanSSOption::Password);
  }
};
struct TrojanServer {
  bool Enable = false;
  std::string Listen;
  std::vector<TrojanUser> Users;
  std::string WsPath, GrpcServiceName, Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  bool AllowInsecure = false;
  config::RealityConfig RealityConfig;
  config::MuxOption MuxOption;
  config::TrojanSSOption TrojanSSOption;
  static void Describe(structure::Fields<TrojanServer>& f);
  std::string String() const;
};

struct TuicServer {
  bool Enable = false;
  std::string Listen;
  // A list keeps the order and the repeats it was given, so the same tokens in another order make
  // a different JSON form. Users, a map, is sorted by key and holds each key once.
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey, CongestionController;
  // A plain int at 0 cannot be told from one never set; SudokuServer uses std::optional to keep
  // the two apart.
  int MaxIdleTime = 0, AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int MaxUdpRelayPacketSize = 0, MaxDatagramFrameSize = 0, CWND = 0;
  std::string BBRProfile;
  config::MuxOption MuxOption;
  static void Describe(structure::Fields<TuicServer>& f);
  std::string String() const;
};

// The proxy's settings, and the listener's own: the proxy that reaches the
// rendezvous server.
struct Hysteria2RealmOption {
  hysteria2::realm::RealmSettings realm;
  std::string Proxy;
  static void Describe(structure::Fields<Hysteria2RealmOption>& f);
};
// The keys of a Hysteria2 server, which the named inbound reads and the
// server's record carries under the same names. Each adds its own MuxOption:
// the inbound's record and the one the bridge takes differ.
struct Hysteria2ServerKeys : hysteria2::ObfsSettings, hysteria2::ReceiveWindows {
  std::map<std::string, std::string> Users;  // user name -> password
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  int MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up, Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;
  Hysteria2RealmOption RealmOpts;

  // The keys in their order, into T, which derives from this record.
  template <class T>
  static void DescribeInto(structure::Fields<T>& f);
};

struct Hysteria2Server : Hysteria2ServerKeys {
  bool Enable = false;
  std::string Listen;
  // DescribeInto names this member as T::MuxOption, so a record built on Hysteria2ServerKeys must
  // have one of exactly this name.
  config::MuxOption MuxOption;
  static void Describe(structure::Fields<Hysteria2Server>& f);
  std::string String() const;
};

struct Hysteria2RealmServer {
  bool Enable = false;
  std::string Listen, Token;
  int MaxRealms = 0, MaxRealmsPerIP = 0;
  std::string TrustedProxyHeader, RealmNamePattern, Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::vector<std::string> ALPN;
  static void Describe(structure::Fields<Hysteria2RealmServer>& f);
  std::string String() const;
};

struct AnyTLSServer {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  bool AllowInsecure = false;
  std::string PaddingScheme;
  static void Describe(structure::Fields<AnyTLSServer>& f);
  std::string String() const;
};

struct SudokuServer {
  bool Enable = false;
  std::string Listen, Key, AEADMethod;
  // An empty optional says the setting was not given, which a plain int could not: a PaddingMin of
  // 0 is a given value, nullopt is none.
  std::optional<int> PaddingMin, PaddingMax;
  std::string TableType;
  std::optional<int> HandshakeTimeoutSecond;
  // Three states: not given, true and false. A plain bool would turn not given into false.
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode, PathRoot, Fallback;
  config::MuxOption MuxOption;
  static void Describe(structure::Fields<SudokuServer>& f);
  std::string String() const;
};

struct TrustTunnelServer {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::vector<std::string> Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  static void Describe(structure::Fields<TrustTunnelServer>& f);
  std::string String() const;
};

// Lists the shared keys for a derived record T. A key has two tags, inbound for the named inbound
// and json for the server's record, spelled alike so that a value keeps its key in both. The
// definition stays in the header because the template is instantiated where a deriving record uses
// it. A member added to the base needs a line here too.
template <class T>
void Hysteria2ServerKeys::DescribeInto(structure::Fields<T>& f) {
  using K = Hysteria2ServerKeys;
  // The members belong to K while f describes T, so Inherited<T> turns each member pointer into
  // one that fits T. The auto in the parameter lets one lambda take strings, ints, bools, maps,
  // lists and the nested record.
  auto key = [&f](std::string_view name, auto K::*member, std::string_view tags) {
    f(name, hysteria2::Inherited<T>(member), tags);
  };
  key("Users", &K::Users, R"(inbound:"users,omitempty" json:"users,omitempty")");
  // The first base adds its own keys here, between the users and the certificate; the second base
  // adds its keys at the very end.
  hysteria2::ObfsSettings::DescribeInto(f);
  // QUIC needs TLS: the certificate and its key are required.
  key("Certificate", &K::Certificate, R"(inbound:"certificate" json:"certificate")");
  key("PrivateKey", &K::PrivateKey, R"(inbound:"private-key" json:"private-key")");
  key("ClientAuthType", &K::ClientAuthType, R"(inbound:"client-auth-type,omitempty" json:"client-auth-type,omitempty")");
  key("ClientAuthCert", &K::ClientAuthCert, R"(inbound:"client-auth-cert,omitempty" json:"client-auth-cert,omitempty")");
  key("EchKey", &K::EchKey, R"(inbound:"ech-key,omitempty" json:"ech-key,omitempty")");
  // With omitempty a 0 is left out, so an explicit 0 and an unset value give the same JSON form.
  // The same goes for false and for empty strings under the other omitempty keys.
  key("MaxIdleTime", &K::MaxIdleTime, R"(inbound:"max-idle-time,omitempty" json:"max-idle-time,omitempty")");
  key("ALPN", &K::ALPN, R"(inbound:"alpn,omitempty" json:"alpn,omitempty")");
  key("Up", &K::Up, R"(inbound:"up,omitempty" json:"up,omitempty")");
  key("Down", &K::Down, R"(inbound:"down,omitempty" json:"down,omitempty")");
  key("IgnoreClientBandwidth", &K::IgnoreClientBandwidth,
      R"(inbound:"ignore-client-bandwidth,omitempty" json:"ignore-client-bandwidth,omitempty")");
  key("Masquerade", &K::Masquerade, R"(inbound:"masquerade,omitempty" json:"masquerade,omitempty")");
  key("CWND", &K::CWND, R"(inbound:"cwnd,omitempty" json:"cwnd,omitempty")");
  key("BBRProfile", &K::BBRProfile, R"(inbound:"bbr-profile,omitempty" json:"bbr-profile,omitempty")");
  key("UdpMTU", &K::UdpMTU, R"(inbound:"udp-mtu,omitempty" json:"udp-mtu,omitempty")");
  // Goes through f and not key, because the member belongs to T and its type differs between the
  // deriving records. A T without one fails to compile here.
  f("MuxOption", &T::MuxOption, R"(inbound:"mux-option,omitempty" json:"mux-option,omitempty")");
  key("RealmOpts", &K::RealmOpts, R"(inbound:"realm-opts,omitempty" json:"realm-opts,omitempty")");
  hysteria2::ReceiveWindows::DescribeInto(f);
}

// The JSON form of any record of this package (empty when it cannot be written).
std::string JSONOf(const structure::Node& encoded);
// The record's type matters only for Encode, which follows the json tags; JSONOf takes the
// finished node and needs no template.
template <class T>
std::string JSON(const T& record) {
  return JSONOf(structure::Encode(record, "json"));
}

}  // namespace nimbra::listener::config
