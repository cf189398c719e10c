/*
 * Turns the enumerations into text and back, and implements the Metadata record: address forms,
 * destination setters and JSON. Each enumeration value is the index into its text table, so
 * ToString is a bounded lookup and the parsers are linear searches whose index is cast back. The
 * destination lives in Host, DstIP and DstPort; the text forms prefer Host, while the AddrPort
 * forms use only the IP.
 */
#include "constant/metadata.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "common/json/json.h"

namespace nimbra::constant {

namespace {
// The sign is tested before the cast to size_t, so -1 as well as N gives the fallback text instead
// of reading outside the table.
template <size_t N>
std::string_view Pick(const std::array<std::string_view, N>& texts, int32_t v, std::string_view other) {
  return v >= 0 && static_cast<size_t>(v) < N ? texts[static_cast<size_t>(v)] : other;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, so each char passes through unsigned
  // char first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Position is the enum value: entry 2 is Type::SOCKS4. A new kind needs its text at the same index
// here and in kTypeWords, and the array size raised; these are the display forms, kTypeWords the
// ones ParseType accepts.
constexpr std::array<std::string_view, 20> kTypeTexts{
    "HTTP", "HTTPS",  "Socks4", "Socks5", "ShadowSocks", "Snell", "Vmess",     "Vless",  "Redir",  "TProxy",
    "Trojan", "Tunnel", "Tun",  "Tuic",   "Hysteria2",   "AnyTLS", "Mieru",    "Sudoku", "TrustTunnel", "Inner"};
constexpr std::array<std::string_view, 20> kTypeWords{
    "HTTP",   "HTTPS",  "SOCKS4", "SOCKS5", "SHADOWSOCKS", "SNELL",  "VMESS", "VLESS",  "REDIR",       "TPROXY",
    "TROJAN", "TUNNEL", "TUN",    "TUIC",   "HYSTERIA2",   "ANYTLS", "MIERU", "SUDOKU", "TRUSTTUNNEL", "INNER"};
constexpr std::array<std::string_view, 33> kAdapterTexts{
    "Direct",  "Reject",    "RejectDrop", "Compatible", "Pass",        "PassRule", "Dns",       "Relay",
    "Selector", "Fallback", "URLTest",    "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell", "Socks5",
    "Http",    "Vmess",     "Vless",      "Trojan",     "Hysteria",    "Hysteria2", "WireGuard", "Tuic",
    "Ssh",     "Mieru",     "AnyTLS",     "Sudoku",     "Masque",      "TrustTunnel", "OpenVPN", "Tailscale",
    "GostRelay"};
constexpr std::array<std::string_view, 35> kRuleTexts{
    "Domain",         "DomainSuffix",     "DomainKeyword",    "DomainRegex",         "DomainWildcard",
    "GeoSite",        "GeoIP",            "SrcGeoIP",         "IPASN",               "SrcIPASN",
    "IPCIDR",         "SrcIPCIDR",        "IPSuffix",         "SrcIPSuffix",         "SrcPort",
    "DstPort",        "InPort",           "DSCP",             "InUser",              "InName",
    "InType",         "ProcessName",      "ProcessPath",      "ProcessNameRegex",    "ProcessPathRegex",
    "ProcessNameWildcard", "ProcessPathWildcard", "RuleSet",  "Network",             "Uid",
    "SubRules",       "Match",            "AND",              "OR",                  "NOT"};
// "hosts" has to stay last: ParseDNSMode searches only the first three entries, which is how it
// refuses that word.
constexpr std::array<std::string_view, 4> kDNSModeTexts{"normal", "fake-ip", "redir-host", "hosts"};
constexpr std::array<std::string_view, 5> kPreferTexts{"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFilterTexts{"blacklist", "whitelist", "rule"};
constexpr std::array<std::string_view, 3> kStackTexts{kUserStackText, "System", "Mixed"};

// An IPv4-mapped IPv6 address is not is_v4, so it keeps its "::ffff:" form here; callers that want
// plain IPv4 unmap it first.
std::string IPText(const net::IP& ip) {
  if (!ip.is_v4()) return ip.to_string();
  // The library's form goes through sprintf; a connection listing formats
  // thousands of these.
  // Digits by hand with an index the compiler can bound (at most 15): a
  // pointer moved by to_chars reads to g++ -O3 as one that may pass the end.
  auto b = ip.to_v4().to_bytes();
  char buf[15];
  size_t n = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    unsigned v = b[i];
    if (i) buf[n++] = '.';
    // Leading zeros are left out but inner ones kept: 200 writes '2', '0', '0', since v / 10 % 10
    // is 0 yet v >= 10 holds; 9 writes one digit.
    if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
    buf[n++] = static_cast<char>('0' + v % 10);
  }
  return std::string(buf, n);
}

std::string JoinHostPort(const std::string& host, uint16_t port) {
  // Any colon in the host is taken as the mark of an IPv6 literal, which needs brackets to keep
  // its own colons apart from the one before the port.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}
}  // namespace

std::string_view ToString(NetWork n) {
  static constexpr std::array<std::string_view, 3> t{"tcp", "udp", "all"};
  return Pick(t, static_cast<int32_t>(n), "invalid");
}
std::string_view ToString(Type t) { return Pick(kTypeTexts, static_cast<int32_t>(t), "Unknown"); }
std::string_view ToString(AdapterType t) { return Pick(kAdapterTexts, static_cast<int32_t>(t), "Unknown"); }
std::string_view ToString(RuleType t) { return Pick(kRuleTexts, static_cast<int32_t>(t), "Unknown"); }
std::string_view ToString(DNSMode m) { return Pick(kDNSModeTexts, static_cast<int32_t>(m), "unknown"); }
std::string_view ToString(DNSPrefer p) { return Pick(kPreferTexts, static_cast<int32_t>(p), "dual"); }
std::string_view ToString(FilterMode m) { return Pick(kFilterTexts, static_cast<int32_t>(m), "unknown"); }
std::string_view ToString(TUNStack s) { return Pick(kStackTexts, static_cast<int32_t>(s), "unknown"); }

// No lower-casing here, unlike the other parsers: "SOCKS5" matches and "socks5" fails.
Result<Type> ParseType(std::string_view s) {
  for (size_t i = 0; i < kTypeWords.size(); ++i)
    if (kTypeWords[i] == s) return static_cast<Type>(i);
  return Fail(Error(ErrUnknownType, fmt::format("unknown type: {}", s)));
}

Result<DNSMode> ParseDNSMode(std::string_view s) {
  auto l = Lower(s);
  for (size_t i = 0; i < 3; ++i)
    if (kDNSModeTexts[i] == l) return static_cast<DNSMode>(i);
  return Fail(ErrInvalidMode);
}

DNSPrefer ParseDNSPrefer(std::string_view s) {
  auto l = Lower(s);
  for (size_t i = 0; i < kPreferTexts.size(); ++i)
    if (kPreferTexts[i] == l) return static_cast<DNSPrefer>(i);
  return DNSPrefer::DualStack;
}

Result<FilterMode> ParseFilterMode(std::string_view s) {
  auto l = Lower(s);
  for (size_t i = 0; i < kFilterTexts.size(); ++i)
    if (kFilterTexts[i] == l) return static_cast<FilterMode>(i);
  return Fail(ErrInvalidMode);
}

Result<TUNStack> ParseTUNStack(std::string_view s) {
  auto l = Lower(s);
  // The stack table holds mixed-case texts, so both sides are lowered; the mode tables are already
  // lower case and need it only for the input.
  for (size_t i = 0; i < kStackTexts.size(); ++i)
    if (Lower(kStackTexts[i]) == l) return static_cast<TUNStack>(i);
  return Fail(ErrInvalidTunStack);
}

std::string Chain::String() const {
  switch (size()) {
    case 0: return {};
    case 1: return front();
    // Middle groups are dropped: {"ss-node", "Auto", "Proxy"} gives "Proxy[ss-node]".
    default: return fmt::format("{}[{}]", back(), front());
  }
}

std::string IPString(const OptIP& ip) { return ip ? IPText(*ip) : std::string(); }

std::string Metadata::RemoteAddress() const {
  std::string host = Host;
  if (host.empty()) host = DstIP ? IPText(*DstIP) : "<nil>";
  return JoinHostPort(host, DstPort);
}

std::string Metadata::SourceAddress() const {
  return JoinHostPort(SrcIP ? IPText(*SrcIP) : "invalid IP", SrcPort);
}

net::AddrPort Metadata::SourceAddrPort() const {
  net::AddrPort a;
  if (SrcIP) a = net::AddrPort(net::Unmap(*SrcIP), SrcPort);
  // Set outside the condition so that the port survives even when there is no source IP. The IP is
  // unmapped here, whereas SourceAddress prints it as stored.
  a.port = SrcPort;
  return a;
}

// Uid 0 counts as "not known", so a process owned by root shows its name without a uid. INNER is
// tested first because the engine's own connections are named by the engine, whatever address they
// carry.
std::string Metadata::SourceDetail() const {
  if (Type == constant::Type::INNER) return std::string(kEngineName);
  if (!Process.empty() && Uid != 0) return fmt::format("{}({}, uid={})", SourceAddress(), Process, Uid);
  if (Uid != 0) return fmt::format("{}(uid={})", SourceAddress(), Uid);
  if (!Process.empty()) return fmt::format("{}({})", SourceAddress(), Process);
  return SourceAddress();
}

net::AddrPort Metadata::AddrPort() const {
  net::AddrPort a;
  if (DstIP) a = net::AddrPort(net::Unmap(*DstIP), DstPort);
  a.port = DstPort;
  return a;
}

std::optional<net::AddrPort> Metadata::UDPAddr() const {
  if (NetWork != constant::NetWork::UDP || !DstIP) return std::nullopt;
  return net::AddrPort(net::Unmap(*DstIP), DstPort);
}

uint8_t Metadata::AddrType() const {
  // A name wins over a known IP, and a record with neither also reports 3.
  if (!Host.empty() || !DstIP) return 3;
  return DstIP->is_v4() ? 1 : 4;
}

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (!DstIP) return "<nil>";
  return IPText(*DstIP);
}

// Only the paired source and destination fields trade places; Host, SniffHost, the inbound fields
// and the raw addresses stay as they are.
void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

MetadataPtr Pure(const MetadataPtr& m) {
  if ((m->DNSMode == DNSMode::Mapping || m->DNSMode == DNSMode::Hosts) && m->DstIP) {
    // Clearing Host on a clone leaves the caller's shared record with its name. When no change is
    // needed the same pointer comes back, so the result must not be assumed to be a private copy.
    auto copy = m->Clone();
    copy->Host.clear();
    return copy;
  }
  return m;
}

// An empty address succeeds and changes nothing. With a nonzero port and a valid IP the fields are
// set directly and Host is left alone; otherwise the address text goes through SetRemoteAddress,
// which replaces Host or DstIP.
Result<> Metadata::SetRemoteAddr(const net::Addr& addr) {
  if (addr.Empty()) return Ok();
  if (addr.ip.port != 0) {
    DstPort = addr.ip.port;
    if (addr.ip.valid) {
      DstIP = net::Unmap(addr.ip.addr);
      return Ok();
    }
  }
  return SetRemoteAddress(addr.String());
}

Result<> Metadata::SetRemoteAddress(std::string_view hostport) {
  // The split comes before any assignment, so text that cannot be split returns its error with the
  // record untouched.
  NIMBRA_TRY(auto hp, net::SplitHostPort(hostport));
  const auto& [host, port_text] = hp;
  uint16_t port = 0;
  auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number that fits 16 bits. "web" and "99999" fail through ec, "80x"
  // through the end pointer, and each gives port 0 rather than an error.
  if (r.ec != std::errc() || r.ptr != port_text.data() + port_text.size()) port = 0;
  // One of Host and DstIP is set and the other cleared, so no part of an earlier destination
  // remains.
  if (auto ip = net::ParseIP(host)) {
    DstIP = net::Unmap(*ip);
    Host.clear();
  } else {
    Host = host;
    DstIP.reset();
  }
  DstPort = port;
  return Ok();
}

// Key order and value kinds are part of the output: ports are written as strings, uid and dscp as
// numbers. A GeoIP list that was never set passes a null pointer and comes out as null, not as an
// empty list.
void Metadata::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("network").String(ToString(NetWork));
  w.Key("type").String(ToString(Type));
  w.Key("sourceIP").String(IPString(SrcIP));
  w.Key("destinationIP").String(IPString(DstIP));
  w.Key("sourceGeoIP").Strings(SrcGeoIP.get());
  w.Key("destinationGeoIP").Strings(DstGeoIP.get());
  w.Key("sourceIPASN").String(SrcIPASN);
  w.Key("destinationIPASN").String(DstIPASN);
  w.Key("sourcePort").String(std::to_string(SrcPort));
  w.Key("destinationPort").String(std::to_string(DstPort));
  w.Key("inboundIP").String(IPString(InIP));
  w.Key("inboundPort").String(std::to_string(InPort));
  w.Key("inboundName").String(InName);
  w.Key("inboundUser").String(InUser);
  w.Key("host").String(Host);
  w.Key("dnsMode").String(ToString(DNSMode));
  w.Key("uid").Uint(Uid);
  w.Key("process").String(Process);
  w.Key("processPath").String(ProcessPath);
  w.Key("specialProxy").String(SpecialProxy);
  w.Key("specialRules").String(SpecialRules);
  w.Key("remoteDestination").String(RemoteDst);
  w.Key("dscp").Uint(DSCP);
  w.Key("sniffHost").String(SniffHost);
  w.EndObject();
}

std::string Metadata::MarshalJSON() const {
  json::Writer w;
  WriteJSON(w);
  return w.Take();
}

}  // namespace nimbra::constant
