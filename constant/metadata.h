// The description of one connection (Metadata) and the small enumerations in
// which every part of the core speaks about connections, outbounds, rules,
// DNS and the TUN stack. Numbering and texts reach configuration files, logs
// and REST replies: they are fixed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/addr.h"

namespace nimbra::json {
class Writer;
}

namespace nimbra::constant {

inline const ErrorKind ErrInvalidMode{"invalid mode"};
inline const ErrorKind ErrInvalidTunStack{"invalid tun stack"};
inline const ErrorKind ErrUnknownType{"unknown type"};

// Transport of a connection.
enum class NetWork : int32_t { TCP = 0, UDP = 1, ALLNet = 2 };
std::string_view ToString(NetWork n);  // "tcp", "udp", "all", else "invalid"

// The inbound kind that accepted a connection.
enum class Type : int32_t {
  HTTP = 0, HTTPS, SOCKS4, SOCKS5, SHADOWSOCKS, SNELL, VMESS, VLESS, REDIR, TPROXY, TROJAN,
  TUNNEL, TUN, TUIC, HYSTERIA2, ANYTLS, MIERU, SUDOKU, TRUSTTUNNEL, INNER,
};
std::string_view ToString(Type t);  // "HTTP" .. "Inner", else "Unknown"
// Exact upper-case words ("SOCKS5"); else "unknown type: <text>".
Result<Type> ParseType(std::string_view s);

// The outbound kind.
enum class AdapterType : int32_t {
  Direct = 0, Reject, RejectDrop, Compatible, Pass, PassRule, Dns, Relay, Selector, Fallback, URLTest,
  LoadBalance, Shadowsocks, ShadowsocksR, Snell, Socks5, Http, Vmess, Vless, Trojan, Hysteria, Hysteria2,
  WireGuard, Tuic, Ssh, Mieru, AnyTLS, Sudoku, Masque, TrustTunnel, OpenVPN, Tailscale, GostRelay,
};
std::string_view ToString(AdapterType t);  // else "Unknown"

// The rule kind; its text is what connection records show as "rule".
enum class RuleType : int32_t {
  Domain = 0, DomainSuffix, DomainKeyword, DomainRegex, DomainWildcard, GEOSITE, GEOIP, SrcGEOIP, IPASN,
  SrcIPASN, IPCIDR, SrcIPCIDR, IPSuffix, SrcIPSuffix, SrcPort, DstPort, InPort, DSCP, InUser, InName,
  InType, ProcessName, ProcessPath, ProcessNameRegex, ProcessPathRegex, ProcessNameWildcard,
  ProcessPathWildcard, RuleSet, Network, Uid, SubRules, MATCH, AND, OR, NOT,
};
std::string_view ToString(RuleType t);  // "Domain" .. "NOT", else "Unknown"

// How the destination name of a connection was obtained.
enum class DNSMode : int32_t { Normal = 0, FakeIP = 1, Mapping = 2, Hosts = 3 };
std::string_view ToString(DNSMode m);  // "normal", "fake-ip", "redir-host", "hosts", else "unknown"
// Case-insensitive; "hosts" is not accepted: "invalid mode".
Result<DNSMode> ParseDNSMode(std::string_view s);

// Address-family preference of dialers and resolvers.
enum class DNSPrefer : int32_t { DualStack = 0, IPv4Only, IPv6Only, IPv4Prefer, IPv6Prefer };
std::string_view ToString(DNSPrefer p);  // any unknown value prints "dual"
// Case-insensitive; an unknown word is no error and gives DualStack.
DNSPrefer ParseDNSPrefer(std::string_view s);

// Fake-IP filter mode.
enum class FilterMode : int32_t { FilterBlackList = 0, FilterWhiteList, FilterRule };
std::string_view ToString(FilterMode m);  // "blacklist", "whitelist", "rule", else "unknown"
Result<FilterMode> ParseFilterMode(std::string_view s);  // "invalid mode"

// Network stack of the TUN inbound; value 0 is the user-space TCP/IP stack,
// which profiles name by kUserStackText.
enum class TUNStack : int32_t { TunUser = 0, TunSystem, TunMixed };
inline constexpr std::string_view kUserStackText = "gVisor";
std::string_view ToString(TUNStack s);  // kUserStackText, "System", "Mixed", else "unknown"
Result<TUNStack> ParseTUNStack(std::string_view s);  // case-insensitive; "invalid tun stack"

// An HTTP version in its ALPN form.
using HTTPVersion = std::string;
inline const HTTPVersion HTTPVersion11 = "http/1.1";
inline const HTTPVersion HTTPVersion2 = "h2";
inline const HTTPVersion HTTPVersion3 = "h3";

// Adapter names a connection passed through, the adapter that really carries
// the traffic first and each enclosing group after it.
class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // "", the one name, or "<outermost>[<innermost>]".
  std::string String() const;
  // The innermost adapter (the first name), empty for an empty chain.
  std::string_view Last() const { return empty() ? std::string_view() : std::string_view(front()); }
};

// An IP address that may be absent.
using OptIP = std::optional<net::IP>;

struct Metadata {
  constant::NetWork NetWork = constant::NetWork::TCP;
  constant::Type Type = constant::Type::HTTP;
  OptIP SrcIP;
  OptIP DstIP;
  // Filled on demand by GeoIP rules; absent (JSON null) until set. Clones share them.
  std::shared_ptr<std::vector<std::string>> SrcGeoIP;
  std::shared_ptr<std::vector<std::string>> DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  OptIP InIP;
  uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string Host;
  constant::DNSMode DNSMode = constant::DNSMode::Normal;
  uint32_t Uid = 0;
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  uint8_t DSCP = 0;
  net::Addr RawSrcAddr;  // not serialised
  net::Addr RawDstAddr;  // not serialised
  std::string SniffHost;

  // "host:port" (IPv6 hosts in brackets); "<nil>" stands for a missing host.
  std::string RemoteAddress() const;
  // "ip:port"; a missing source prints "invalid IP".
  std::string SourceAddress() const;
  net::AddrPort SourceAddrPort() const;
  bool SourceValid() const { return SrcPort != 0 && SrcIP.has_value(); }
  std::string SourceDetail() const;
  net::AddrPort AddrPort() const;
  // The destination as a UDP address, for a UDP record with a destination IP.
  std::optional<net::AddrPort> UDPAddr() const;
  // SOCKS5 address type of the destination: 3 domain, 1 IPv4, 4 IPv6.
  uint8_t AddrType() const;
  std::string String() const;
  bool Valid() const { return !Host.empty() || DstIP.has_value(); }
  bool Resolved() const { return DstIP.has_value(); }
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }
  // Shallow copy: the GeoIP lists stay shared.
  std::shared_ptr<Metadata> Clone() const { return std::make_shared<Metadata>(*this); }
  void SwapSrcDst();

  Result<> SetRemoteAddr(const net::Addr& addr);
  Result<> SetRemoteAddress(std::string_view hostport);

  void WriteJSON(json::Writer& w) const;
  std::string MarshalJSON() const;
};

using MetadataPtr = std::shared_ptr<Metadata>;

// The record to dial with: for redir-host and hosts records with a
// destination IP, a copy without Host (the outbound then uses the IP that the
// mapping or the hosts table supplied); otherwise the record itself.
MetadataPtr Pure(const MetadataPtr& m);

// The engine's name: the process name of connections the core opens itself.
inline constexpr std::string_view kEngineName = "kestrum";

// Text of an optional IP: the standard form, empty when absent.
std::string IPString(const OptIP& ip);

}  // namespace nimbra::constant
