// The TUN server configuration record: what the listener layer starts the
// TUN from, and what the general section's TUN settings are parsed into. Kept
// apart from the protocol server records so the configuration package can
// hold it without depending on the listener package; Describe is inline for
// the same reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/net/addr.h"
#include "common/net/prefix.h"
#include "common/structure/structure.h"
#include "constant/codecs.h"
#include "constant/metadata.h"

namespace nimbra::listener::config {

using net::Prefix;
using structure::List;

// An IP address (with its zone) in its standard text.
struct IPAddr {
  net::IP ip;
  static constexpr std::string_view kTypeName = "Addr";
  // Text that ParseIP refuses gives its error instead of an address, so a bad list element cannot
  // turn into a default one.
  static Result<IPAddr> FromText(std::string_view s) {
    NIMBRA_TRY(auto ip, net::ParseIP(s));
    return IPAddr{ip};
  }
  // Gives the form FromText reads, so an address survives being written out and parsed again.
  std::string ToText() const { return ip.to_string(); }
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

// One flat record with a field per setting. Its lists are of type List, which tells an absent list
// from an empty one, so leaving a setting out and clearing it are different states. A new field
// must be added to Describe to be read or written and, if its order carries no meaning, to Sort.
struct Tun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::TunUser;
  // Sorted byte-wise by Sort: b:53, a:53 becomes a:53, b:53.
  List<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  // Kept apart from the IPv6 list; Sort orders each on its own and moves nothing between them.
  List<Prefix> Inet4Address;
  List<Prefix> Inet6Address;
  int IPRoute2TableIndex = 0;
  int IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int AutoRedirectIPRoute2FallbackRuleIndex = 0;
  List<IPAddr> LoopbackAddress;
  bool StrictRoute = false;
  List<Prefix> RouteAddress;
  List<std::string> RouteAddressSet;
  List<Prefix> RouteExcludeAddress;
  List<std::string> RouteExcludeAddressSet;
  List<std::string> IncludeInterface;
  List<std::string> ExcludeInterface;
  // Single ids as numbers, sorted by value, so 9 comes before 10.
  List<uint32_t> IncludeUID;
  // Ranges are kept as text and sorted as text, so a range starting with 10 comes before one
  // starting with 9.
  List<std::string> IncludeUIDRange;
  List<uint32_t> ExcludeUID;
  List<std::string> ExcludeUIDRange;
  // Left out of Sort, as are the three port lists below, so the same ports in another order make
  // Equal return false.
  List<uint16_t> ExcludeSrcPort;
  List<std::string> ExcludeSrcPortRange;
  List<uint16_t> ExcludeDstPort;
  List<std::string> ExcludeDstPortRange;
  List<int> IncludeAndroidUser;
  List<std::string> IncludePackage;
  List<std::string> ExcludePackage;
  List<std::string> IncludeMACAddress;
  List<std::string> ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  int FileDescriptor = 0;
  // These four lists are separate settings from RouteAddress and RouteExcludeAddress, compared and
  // sorted one by one.
  List<Prefix> Inet4RouteAddress;
  List<Prefix> Inet6RouteAddress;
  List<Prefix> Inet4RouteExcludeAddress;
  List<Prefix> Inet6RouteExcludeAddress;
  bool RecvMsgX = false;
  bool SendMsgX = false;

  // Static, so the field list can be walked without a record at hand.
  static void Describe(structure::Fields<Tun>& f);
  // Orders the order-free lists (texts byte-wise, prefixes IPv4 first, then
  // by length, then by address; numbers ascending). The loopback addresses
  // and the port exclusions keep their order.
  void Sort();
  // Every field, lists element by element in order. The port exclusions
  // take part too, so a change there restarts the TUN like any other.
  bool Equal(const Tun& other) const { return *this == other; }
  // Defaulted, so it covers the members in declaration order and needs no upkeep when a field is
  // added.
  friend bool operator==(const Tun&, const Tun&) = default;
};

// Each field has two tags: json names the key in the record's output, inbound the key read from a
// listener's settings. The names agree throughout apart from Enable; the omitempty options do not,
// since a few json tags lack it and those keys are always written. The calls follow the
// declaration order, and so do the keys in the JSON text.
inline void Tun::Describe(structure::Fields<Tun>& f) {
  // The inbound tag is a dash where the other fields give a key name, so enable is not among the
  // listener keys.
  f("Enable", &Tun::Enable, R"(json:"enable" inbound:"-")");
  f("Device", &Tun::Device, R"(json:"device" inbound:"device,omitempty")");
  f("Stack", &Tun::Stack, R"(json:"stack" inbound:"stack,omitempty")");
  // Unlike the lists further down, the json tag has no omitempty, so the key stays even when there
  // is nothing to hijack.
  f("DNSHijack", &Tun::DNSHijack, R"(json:"dns-hijack" inbound:"dns-hijack,omitempty")");
  f("AutoRoute", &Tun::AutoRoute, R"(json:"auto-route" inbound:"auto-route,omitempty")");
  f("AutoDetectInterface", &Tun::AutoDetectInterface, R"(json:"auto-detect-interface" inbound:"auto-detect-interface,omitempty")");
  // From here on a zero value drops the key, file-descriptor excepted: mtu 9000 is printed, mtu 0
  // is not.
  f("MTU", &Tun::MTU, R"(json:"mtu,omitempty" inbound:"mtu,omitempty")");
  f("GSO", &Tun::GSO, R"(json:"gso,omitempty" inbound:"gso,omitempty")");
  f("GSOMaxSize", &Tun::GSOMaxSize, R"(json:"gso-max-size,omitempty" inbound:"gso-max-size,omitempty")");
  f("Inet4Address", &Tun::Inet4Address, R"(json:"inet4-address,omitempty" inbound:"inet4-address,omitempty")");
  f("Inet6Address", &Tun::Inet6Address, R"(json:"inet6-address,omitempty" inbound:"inet6-address,omitempty")");
  f("IPRoute2TableIndex", &Tun::IPRoute2TableIndex, R"(json:"iproute2-table-index,omitempty" inbound:"iproute2-table-index,omitempty")");
  f("IPRoute2RuleIndex", &Tun::IPRoute2RuleIndex, R"(json:"iproute2-rule-index,omitempty" inbound:"iproute2-rule-index,omitempty")");
  f("AutoRedirect", &Tun::AutoRedirect, R"(json:"auto-redirect,omitempty" inbound:"auto-redirect,omitempty")");
  f("AutoRedirectInputMark", &Tun::AutoRedirectInputMark, R"(json:"auto-redirect-input-mark,omitempty" inbound:"auto-redirect-input-mark,omitempty")");
  f("AutoRedirectOutputMark", &Tun::AutoRedirectOutputMark, R"(json:"auto-redirect-output-mark,omitempty" inbound:"auto-redirect-output-mark,omitempty")");
  f("AutoRedirectIPRoute2FallbackRuleIndex", &Tun::AutoRedirectIPRoute2FallbackRuleIndex,
    R"(json:"auto-redirect-iproute2-fallback-rule-index,omitempty" inbound:"auto-redirect-iproute2-fallback-rule-index,omitempty")");
  f("LoopbackAddress", &Tun::LoopbackAddress, R"(json:"loopback-address,omitempty" inbound:"loopback-address,omitempty")");
  f("StrictRoute", &Tun::StrictRoute, R"(json:"strict-route,omitempty" inbound:"strict-route,omitempty")");
  f("RouteAddress", &Tun::RouteAddress, R"(json:"route-address,omitempty" inbound:"route-address,omitempty")");
  f("RouteAddressSet", &Tun::RouteAddressSet, R"(json:"route-address-set,omitempty" inbound:"route-address-set,omitempty")");
  f("RouteExcludeAddress", &Tun::RouteExcludeAddress, R"(json:"route-exclude-address,omitempty" inbound:"route-exclude-address,omitempty")");
  f("RouteExcludeAddressSet", &Tun::RouteExcludeAddressSet, R"(json:"route-exclude-address-set,omitempty" inbound:"route-exclude-address-set,omitempty")");
  f("IncludeInterface", &Tun::IncludeInterface, R"(json:"include-interface,omitempty" inbound:"include-interface,omitempty")");
  f("ExcludeInterface", &Tun::ExcludeInterface, R"(json:"exclude-interface,omitempty" inbound:"exclude-interface,omitempty")");
  f("IncludeUID", &Tun::IncludeUID, R"(json:"include-uid,omitempty" inbound:"include-uid,omitempty")");
  f("IncludeUIDRange", &Tun::IncludeUIDRange, R"(json:"include-uid-range,omitempty" inbound:"include-uid-range,omitempty")");
  f("ExcludeUID", &Tun::ExcludeUID, R"(json:"exclude-uid,omitempty" inbound:"exclude-uid,omitempty")");
  f("ExcludeUIDRange", &Tun::ExcludeUIDRange, R"(json:"exclude-uid-range,omitempty" inbound:"exclude-uid-range,omitempty")");
  f("ExcludeSrcPort", &Tun::ExcludeSrcPort, R"(json:"exclude-src-port,omitempty" inbound:"exclude-src-port,omitempty")");
  f("ExcludeSrcPortRange", &Tun::ExcludeSrcPortRange, R"(json:"exclude-src-port-range,omitempty" inbound:"exclude-src-port-range,omitempty")");
  f("ExcludeDstPort", &Tun::ExcludeDstPort, R"(json:"exclude-dst-port,omitempty" inbound:"exclude-dst-port,omitempty")");
  f("ExcludeDstPortRange", &Tun::ExcludeDstPortRange, R"(json:"exclude-dst-port-range,omitempty" inbound:"exclude-dst-port-range,omitempty")");
  f("IncludeAndroidUser", &Tun::IncludeAndroidUser, R"(json:"include-android-user,omitempty" inbound:"include-android-user,omitempty")");
  f("IncludePackage", &Tun::IncludePackage, R"(json:"include-package,omitempty" inbound:"include-package,omitempty")");
  f("ExcludePackage", &Tun::ExcludePackage, R"(json:"exclude-package,omitempty" inbound:"exclude-package,omitempty")");
  f("IncludeMACAddress", &Tun::IncludeMACAddress, R"(json:"include-mac-address,omitempty" inbound:"include-mac-address,omitempty")");
  f("ExcludeMACAddress", &Tun::ExcludeMACAddress, R"(json:"exclude-mac-address,omitempty" inbound:"exclude-mac-address,omitempty")");
  f("EndpointIndependentNat", &Tun::EndpointIndependentNat, R"(json:"endpoint-independent-nat,omitempty" inbound:"endpoint-independent-nat,omitempty")");
  f("UDPTimeout", &Tun::UDPTimeout, R"(json:"udp-timeout,omitempty" inbound:"udp-timeout,omitempty")");
  f("DisableICMPForwarding", &Tun::DisableICMPForwarding, R"(json:"disable-icmp-forwarding,omitempty" inbound:"disable-icmp-forwarding,omitempty")");
  // 0 is printed as "file-descriptor":0, so the JSON does not tell an unset descriptor from
  // descriptor 0.
  f("FileDescriptor", &Tun::FileDescriptor, R"(json:"file-descriptor" inbound:"file-descriptor,omitempty")");
  f("Inet4RouteAddress", &Tun::Inet4RouteAddress, R"(json:"inet4-route-address,omitempty" inbound:"inet4-route-address,omitempty")");
  f("Inet6RouteAddress", &Tun::Inet6RouteAddress, R"(json:"inet6-route-address,omitempty" inbound:"inet6-route-address,omitempty")");
  f("Inet4RouteExcludeAddress", &Tun::Inet4RouteExcludeAddress, R"(json:"inet4-route-exclude-address,omitempty" inbound:"inet4-route-exclude-address,omitempty")");
  f("Inet6RouteExcludeAddress", &Tun::Inet6RouteExcludeAddress, R"(json:"inet6-route-exclude-address,omitempty" inbound:"inet6-route-exclude-address,omitempty")");
  // recvmsgx and sendmsgx are single words, so they cannot be derived from the field names by
  // hyphenating the capitals.
  f("RecvMsgX", &Tun::RecvMsgX, R"(json:"recvmsgx,omitempty" inbound:"recvmsgx,omitempty")");
  f("SendMsgX", &Tun::SendMsgX, R"(json:"sendmsgx,omitempty" inbound:"sendmsgx,omitempty")");
}

}  // namespace nimbra::listener::config
