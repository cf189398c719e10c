/*
 * Lists the fields of the listener server records for the structure codec and renders each server
 * record as JSON. A Describe method calls f once per field, giving a name, a member pointer and,
 * where the JSON key differs from the name or may be dropped, a tag; the call order is the key
 * order in the output. String passes the record to JSON, which draws on these lists, and JSONOf
 * turns an encoded node into text. Helpers add the TLS keys and the leading enable and listen
 * keys, so records that share them stay alike.
 */
#include <algorithm>

#include "common/json/json.h"
#include "common/yaml/node.h"
#include "listener/config/config.h"

#include <boost/json/value.hpp>

namespace nimbra::listener::config {

// Goes through a JSON value rather than writing text straight from the node: ToJson converts the
// tree, Encode prints it.
std::string JSONOf(const structure::Node& encoded) { return json::Encode(yaml::ToJson(encoded)); }

// Without tags the JSON keys are the names given here, as in "Dest" and "ShortID", so renaming a
// string changes the output.
void RealityConfig::Describe(structure::Fields<RealityConfig>& f) {
  f("Dest", &RealityConfig::Dest);
  f("PrivateKey", &RealityConfig::PrivateKey);
  f("ShortID", &RealityConfig::ShortID);
  f("ServerNames", &RealityConfig::ServerNames);
  f("MaxTimeDifference", &RealityConfig::MaxTimeDifference);
  f("Proxy", &RealityConfig::Proxy);
  f("LimitFallbackUpload", &RealityConfig::LimitFallbackUpload);
  f("LimitFallbackDownload", &RealityConfig::LimitFallbackDownload);
}

// Untagged as well: inside a Shadowsocks record the outer key is shadow-tls while the keys within
// it keep their capitals, such as StrictMode.
void ShadowTLS::Describe(structure::Fields<ShadowTLS>& f) {
  f("Enable", &ShadowTLS::Enable);
  f("Version", &ShadowTLS::Version);
  f("Password", &ShadowTLS::Password);
  f("Users", &ShadowTLS::Users);
  f("Handshake", &ShadowTLS::Handshake);
  f("HandshakeForServerName", &ShadowTLS::HandshakeForServerName);
  f("StrictMode", &ShadowTLS::StrictMode);
  f("WildcardSNI", &ShadowTLS::WildcardSNI);
}

void KcpTun::Describe(structure::Fields<KcpTun>& f) {
  f("Enable", &KcpTun::Enable, R"(json:"enable")");
  // Embed puts the keys of Config beside enable instead of under a key of their own: the default
  // record starts {"enable":false,"key":"","crypt":"".
  f.Embed("Config", &KcpTun::Config);
}

// Mixes both key styles: Enable, Listen, Password, Cipher and Udp keep their names, the rest are
// tagged in lower case.
void ShadowsocksServer::Describe(structure::Fields<ShadowsocksServer>& f) {
  f("Enable", &ShadowsocksServer::Enable);
  f("Listen", &ShadowsocksServer::Listen);
  f("Password", &ShadowsocksServer::Password);
  f("Cipher", &ShadowsocksServer::Cipher);
  f("Users", &ShadowsocksServer::Users, R"(json:"users,omitempty")");
  f("Udp", &ShadowsocksServer::Udp);
  // omitempty does not remove a nested record. A default MuxOption is still written, as
  // "mux-option":{"brutal":{"enabled":false}}, and so are the three records below.
  f("MuxOption", &ShadowsocksServer::MuxOption, R"(json:"mux-option,omitempty")");
  f("ShadowTLS", &ShadowsocksServer::ShadowTLS, R"(json:"shadow-tls,omitempty")");
  f("KcpTun", &ShadowsocksServer::KcpTun, R"(json:"kcp-tun,omitempty")");
  f("SimpleObfs", &ShadowsocksServer::SimpleObfs, R"(json:"simple-obfs,omitempty")");
}

namespace {

// How a server record names its TLS keys in JSON: by their field names, or
// by their own names with the ECH key always written or left out when
// empty (the records differ there).
enum class TlsKeys { kFieldNames, kEchKeyAlways, kEchKeyOmitEmpty };

// The TLS server keys, in their order.
template <class T>
void DescribeTls(structure::Fields<T>& f, TlsKeys keys) {
  // The two tagged choices treat the first four keys alike and part ways at the ECH key.
  bool tagged = keys != TlsKeys::kFieldNames;
  f("Certificate", &T::Certificate, tagged ? R"(json:"certificate")" : "");
  f("PrivateKey", &T::PrivateKey, tagged ? R"(json:"private-key")" : "");
  // Client authentication keys vanish when empty, unlike certificate and private-key, which the
  // tagged forms write even when blank.
  f("ClientAuthType", &T::ClientAuthType, tagged ? R"(json:"client-auth-type,omitempty")" : "");
  f("ClientAuthCert", &T::ClientAuthCert, tagged ? R"(json:"client-auth-cert,omitempty")" : "");
  // For an empty ECH key, kEchKeyAlways still writes "ech-key":"", kEchKeyOmitEmpty writes
  // nothing, and kFieldNames writes it under the name EchKey.
  const char* ech = keys == TlsKeys::kEchKeyAlways      ? R"(json:"ech-key")"
                    : keys == TlsKeys::kEchKeyOmitEmpty ? R"(json:"ech-key,omitempty")"
                                                        : "";
  f("EchKey", &T::EchKey, ech);
}

// The keys a server record with JSON names opens with.
template <class T>
void DescribeEnableListen(structure::Fields<T>& f) {
  // Any record passed in needs members called Enable and Listen, and calling this first is what
  // puts them at the front.
  f("Enable", &T::Enable, R"(json:"enable")");
  f("Listen", &T::Listen, R"(json:"listen")");
}

}  // namespace

// Field names serve as keys except for mux-option. Users come out as objects, for instance
// {"Username":"u","UUID":"id","AlterID":1}.
void VmessServer::Describe(structure::Fields<VmessServer>& f) {
  f("Enable", &VmessServer::Enable);
  f("Listen", &VmessServer::Listen);
  f("Users", &VmessServer::Users);
  f("WsPath", &VmessServer::WsPath);
  f("GrpcServiceName", &VmessServer::GrpcServiceName);
  DescribeTls(f, TlsKeys::kFieldNames);
  f("RealityConfig", &VmessServer::RealityConfig);
  f("MuxOption", &VmessServer::MuxOption, R"(json:"mux-option,omitempty")");
}

// Has no tags, so these names are the keys of the object that VlessServer nests under XHTTPConfig.
void XHTTPConfig::Describe(structure::Fields<XHTTPConfig>& f) {
  using T = XHTTPConfig;
  f("Path", &T::Path);
  f("Host", &T::Host);
  f("Mode", &T::Mode);
  f("XPaddingBytes", &T::XPaddingBytes);
  f("XPaddingObfsMode", &T::XPaddingObfsMode);
  f("XPaddingKey", &T::XPaddingKey);
  f("XPaddingHeader", &T::XPaddingHeader);
  f("XPaddingPlacement", &T::XPaddingPlacement);
  f("XPaddingMethod", &T::XPaddingMethod);
  f("UplinkHTTPMethod", &T::UplinkHTTPMethod);
  f("SessionPlacement", &T::SessionPlacement);
  f("SessionKey", &T::SessionKey);
  f("SeqPlacement", &T::SeqPlacement);
  f("SeqKey", &T::SeqKey);
  f("UplinkDataPlacement", &T::UplinkDataPlacement);
  f("UplinkDataKey", &T::UplinkDataKey);
  f("UplinkChunkSize", &T::UplinkChunkSize);
  f("NoSSEHeader", &T::NoSSEHeader);
  f("ScStreamUpServerSecs", &T::ScStreamUpServerSecs);
  f("ScMaxBufferedPosts", &T::ScMaxBufferedPosts);
  f("ScMaxEachPostBytes", &T::ScMaxEachPostBytes);
}

void VlessServer::Describe(structure::Fields<VlessServer>& f) {
  f("Enable", &VlessServer::Enable);
  f("Listen", &VlessServer::Listen);
  f("Users", &VlessServer::Users);
  f("Decryption", &VlessServer::Decryption);
  f("WsPath", &VlessServer::WsPath);
  f("XHTTPConfig", &VlessServer::XHTTPConfig);
  f("GrpcServiceName", &VlessServer::GrpcServiceName);
  DescribeTls(f, TlsKeys::kFieldNames);
  f("AllowInsecure", &VlessServer::AllowInsecure);
  f("RealityConfig", &VlessServer::RealityConfig);
  f("MuxOption", &VlessServer::MuxOption, R"(json:"mux-option,omitempty")");
}

void TrojanServer::Describe(structure::Fields<TrojanServer>& f) {
  f("Enable", &TrojanServer::Enable);
  f("Listen", &TrojanServer::Listen);
  f("Users", &TrojanServer::Users);
  f("WsPath", &TrojanServer::WsPath);
  f("GrpcServiceName", &TrojanServer::GrpcServiceName);
  DescribeTls(f, TlsKeys::kFieldNames);
  f("AllowInsecure", &TrojanServer::AllowInsecure);
  f("RealityConfig", &TrojanServer::RealityConfig);
  // No tag here: the key is MuxOption, whereas VmessServer and VlessServer write mux-option.
  f("MuxOption", &TrojanServer::MuxOption);
  f("TrojanSSOption", &TrojanServer::TrojanSSOption);
}

void TuicServer::Describe(structure::Fields<TuicServer>& f) {
  using T = TuicServer;
  DescribeEnableListen(f);
  f("Token", &T::Token, R"(json:"token,omitempty")");
  f("Users", &T::Users, R"(json:"users,omitempty")");
  DescribeTls(f, TlsKeys::kEchKeyAlways);
  f("CongestionController", &T::CongestionController, R"(json:"congestion-controller,omitempty")");
  f("MaxIdleTime", &T::MaxIdleTime, R"(json:"max-idle-time,omitempty")");
  f("AuthenticationTimeout", &T::AuthenticationTimeout, R"(json:"authentication-timeout,omitempty")");
  f("ALPN", &T::ALPN, R"(json:"alpn,omitempty")");
  f("MaxUdpRelayPacketSize", &T::MaxUdpRelayPacketSize, R"(json:"max-udp-relay-packet-size,omitempty")");
  f("MaxDatagramFrameSize", &T::MaxDatagramFrameSize, R"(json:"max-datagram-frame-size,omitempty")");
  f("CWND", &T::CWND, R"(json:"cwnd,omitempty")");
  f("BBRProfile", &T::BBRProfile, R"(json:"bbr-profile,omitempty")");
  f("MuxOption", &T::MuxOption, R"(json:"mux-option,omitempty")");
}

void Hysteria2RealmOption::Describe(structure::Fields<Hysteria2RealmOption>& f) {
  using T = Hysteria2RealmOption;
  // Shares RealmSettings with the proxy side and flattens it, so its keys and proxy form one
  // object.
  f.Embed("RealmSettings", &T::realm);
  // Carries an inbound tag too, since the listener decoder reads this key from the configuration
  // while RealmSettings describes its own keys.
  f("Proxy", &T::Proxy, R"(inbound:"proxy,omitempty" json:"proxy,omitempty")");
}

void Hysteria2Server::Describe(structure::Fields<Hysteria2Server>& f) {
  // enable and listen go first; DescribeInto then appends the remaining keys, realm-opts among
  // them.
  DescribeEnableListen(f);
  DescribeInto(f);
}

void Hysteria2RealmServer::Describe(structure::Fields<Hysteria2RealmServer>& f) {
  using T = Hysteria2RealmServer;
  DescribeEnableListen(f);
  // token has no omitempty, so it appears even when empty, while the limits and the pattern below
  // are dropped.
  f("Token", &T::Token, R"(json:"token")");
  f("MaxRealms", &T::MaxRealms, R"(json:"max-realms,omitempty")");
  f("MaxRealmsPerIP", &T::MaxRealmsPerIP, R"(json:"max-realms-per-ip,omitempty")");
  f("TrustedProxyHeader", &T::TrustedProxyHeader, R"(json:"trusted-proxy-header,omitempty")");
  f("RealmNamePattern", &T::RealmNamePattern, R"(json:"realm-name-pattern,omitempty")");
  DescribeTls(f, TlsKeys::kEchKeyOmitEmpty);
  f("ALPN", &T::ALPN, R"(json:"alpn,omitempty")");
}

void AnyTLSServer::Describe(structure::Fields<AnyTLSServer>& f) {
  using T = AnyTLSServer;
  DescribeEnableListen(f);
  f("Users", &T::Users, R"(json:"users,omitempty")");
  // An empty ECH key is left out here, in contrast to the TUIC and TrustTunnel records.
  DescribeTls(f, TlsKeys::kEchKeyOmitEmpty);
  f("AllowInsecure", &T::AllowInsecure, R"(json:"allow-insecure,omitempty")");
  f("PaddingScheme", &T::PaddingScheme, R"(json:"padding-scheme,omitempty")");
}

void SudokuServer::Describe(structure::Fields<SudokuServer>& f) {
  using T = SudokuServer;
  DescribeEnableListen(f);
  f("Key", &T::Key, R"(json:"key")");
  f("AEADMethod", &T::AEADMethod, R"(json:"aead-method,omitempty")");
  // The value may be absent, and omitempty goes by presence: PaddingMin set to 0 gives
  // "padding-min":0, an unset one gives no key.
  f("PaddingMin", &T::PaddingMin, R"(json:"padding-min,omitempty")");
  f("PaddingMax", &T::PaddingMax, R"(json:"padding-max,omitempty")");
  f("TableType", &T::TableType, R"(json:"table-type,omitempty")");
  f("HandshakeTimeoutSecond", &T::HandshakeTimeoutSecond, R"(json:"handshake-timeout,omitempty")");
  f("EnablePureDownlink", &T::EnablePureDownlink, R"(json:"enable-pure-downlink,omitempty")");
  f("CustomTable", &T::CustomTable, R"(json:"custom-table,omitempty")");
  f("CustomTables", &T::CustomTables, R"(json:"custom-tables,omitempty")");
  f("DisableHTTPMask", &T::DisableHTTPMask, R"(json:"disable-http-mask,omitempty")");
  f("HTTPMaskMode", &T::HTTPMaskMode, R"(json:"http-mask-mode,omitempty")");
  f("PathRoot", &T::PathRoot, R"(json:"path-root,omitempty")");
  f("Fallback", &T::Fallback, R"(json:"fallback,omitempty")");
  f("MuxOption", &T::MuxOption, R"(json:"mux-option,omitempty")");
}

void TrustTunnelServer::Describe(structure::Fields<TrustTunnelServer>& f) {
  using T = TrustTunnelServer;
  DescribeEnableListen(f);
  f("Users", &T::Users, R"(json:"users,omitempty")");
  DescribeTls(f, TlsKeys::kEchKeyAlways);
  f("Network", &T::Network, R"(json:"network,omitempty")");
  f("CongestionController", &T::CongestionController, R"(json:"congestion-controller,omitempty")");
  f("CWND", &T::CWND, R"(json:"cwnd,omitempty")");
  f("BBRProfile", &T::BBRProfile, R"(json:"bbr-profile,omitempty")");
}

// Each String goes through the same JSON call, so a field added to a record shows up here once its
// Describe lists it, and not before.
std::string ShadowsocksServer::String() const { return JSON(*this); }
std::string VmessServer::String() const { return JSON(*this); }
std::string VlessServer::String() const { return JSON(*this); }
std::string TrojanServer::String() const { return JSON(*this); }
std::string TuicServer::String() const { return JSON(*this); }
std::string Hysteria2Server::String() const { return JSON(*this); }
std::string Hysteria2RealmServer::String() const { return JSON(*this); }
std::string AnyTLSServer::String() const { return JSON(*this); }
std::string SudokuServer::String() const { return JSON(*this); }
std::string TrustTunnelServer::String() const { return JSON(*this); }

}  // namespace nimbra::listener::config
