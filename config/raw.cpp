/*
 * Holds the profile's raw form: the built-in defaults, the tables that tie option keys to struct
 * members, and the step from text to RawConfig. UnmarshalRawConfig starts from DefaultRawConfig,
 * decrypts the text if it is armored, parses the YAML and lets DocumentDecoder write the profile's
 * values over the defaults, guided by the Describe functions. RawConfigJson goes the other way and
 * encodes a RawConfig as JSON from the same descriptions. The geodata-mode source and the
 * decryptor are process-wide hooks held in atomics, and must be set before the parse that needs
 * them.
 */
#include "config/raw.h"

#include <atomic>

#include <boost/json.hpp>

#include "common/yaml/yaml.h"

namespace nimbra::config {

// Remote defaults, one place to change them.
namespace defaults {
constexpr std::string_view kExternalUIURL = "https://example.invalid/dashboard/archive/main.zip";
// Both resolvers are given by IP address, so reaching them needs no earlier lookup. The scheme
// picks the protocol: HTTPS here, and in the next one TLS on port 853, the standard DNS-over-TLS
// port.
constexpr std::string_view kDoHNameserver = "https://1.1.1.1/dns-query";
constexpr std::string_view kDoTNameserver = "tls://9.9.9.9:853";
// Plain addresses again, so using them does not depend on a name lookup.
constexpr std::string_view kDefaultNameservers[] = {"1.1.1.1", "8.8.8.8", "9.9.9.9", "208.67.222.222"};
// Windows uses these hosts for its network connectivity check. It looks up dns.msftncsi.com and
// expects one particular address, so a fake-IP answer would make the check fail.
constexpr std::string_view kFakeIPFilter[] = {"dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
constexpr std::string_view kNTPServer = "pool.ntp.org";
// The four geo files come in two formats, .dat and .mmdb. The addresses point at a latest release,
// so the downloaded content can change without an edit here.
constexpr std::string_view kGeoIPURL = "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geoip.dat";
constexpr std::string_view kMMDBURL = "https://github.com/Loyalsoldier/geoip/releases/latest/download/Country.mmdb";
constexpr std::string_view kASNURL = "https://github.com/Loyalsoldier/geoip/releases/latest/download/GeoLite2-ASN.mmdb";
constexpr std::string_view kGeoSiteURL =
    "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geosite.dat";
}  // namespace defaults

// Sets the pattern for the Describe functions below: Name gives the type's name, and a call of f
// ties a field name and a member to its keys. The yaml key is what DocumentDecoder looks up in a
// profile, the json key what RawConfigJson writes; a tag without a json key falls back to the
// field name. The keys are strings the compiler cannot check, so a misspelt one shows only when a
// profile's value fails to arrive.
void RawCors::Describe(Fields<RawCors>& f) {
  f.Name("config.RawCors");
  f("AllowOrigins", &RawCors::allow_origins, R"(yaml:"allow-origins" json:"allow-origins")");
  f("AllowPrivateNetwork", &RawCors::allow_private_network, R"(yaml:"allow-private-network" json:"allow-private-network")");
}

void RawFallbackFilter::Describe(Fields<RawFallbackFilter>& f) {
  f.Name("config.RawFallbackFilter");
  f("GeoIP", &RawFallbackFilter::geoip, R"(yaml:"geoip" json:"geoip")");
  f("GeoIPCode", &RawFallbackFilter::geoip_code, R"(yaml:"geoip-code" json:"geoip-code")");
  f("IPCIDR", &RawFallbackFilter::ipcidr, R"(yaml:"ipcidr" json:"ipcidr")");
  f("Domain", &RawFallbackFilter::domain, R"(yaml:"domain" json:"domain")");
  f("GeoSite", &RawFallbackFilter::geosite, R"(yaml:"geosite" json:"geosite")");
}

// Three of these members, nameserver, fake-ip-filter and default-nameserver, get starting values
// from DefaultRawConfig; the others start from the struct's own. Leaving out fallback,
// proxy-server-nameserver or direct-nameserver does not copy nameserver into them at this stage; a
// fallback of that kind is for the code that reads RawDNS.
void RawDNS::Describe(Fields<RawDNS>& f) {
  f.Name("config.RawDNS");
  f("Enable", &RawDNS::enable, R"(yaml:"enable" json:"enable")");
  f("PreferH3", &RawDNS::prefer_h3, R"(yaml:"prefer-h3" json:"prefer-h3")");
  f("IPv6", &RawDNS::ipv6, R"(yaml:"ipv6" json:"ipv6")");
  f("IPv6Timeout", &RawDNS::ipv6_timeout, R"(yaml:"ipv6-timeout" json:"ipv6-timeout")");
  f("UseHosts", &RawDNS::use_hosts, R"(yaml:"use-hosts" json:"use-hosts")");
  f("UseSystemHosts", &RawDNS::use_system_hosts, R"(yaml:"use-system-hosts" json:"use-system-hosts")");
  f("RespectRules", &RawDNS::respect_rules, R"(yaml:"respect-rules" json:"respect-rules")");
  f("NameServer", &RawDNS::nameserver, R"(yaml:"nameserver" json:"nameserver")");
  f("Fallback", &RawDNS::fallback, R"(yaml:"fallback" json:"fallback")");
  f("FallbackFilter", &RawDNS::fallback_filter, R"(yaml:"fallback-filter" json:"fallback-filter")");
  f("Listen", &RawDNS::listen, R"(yaml:"listen" json:"listen")");
  f("EnhancedMode", &RawDNS::enhanced_mode, R"(yaml:"enhanced-mode" json:"enhanced-mode")");
  f("FakeIPRange", &RawDNS::fake_ip_range, R"(yaml:"fake-ip-range" json:"fake-ip-range")");
  f("FakeIPRange6", &RawDNS::fake_ip_range6, R"(yaml:"fake-ip-range6" json:"fake-ip-range6")");
  f("FakeIPFilter", &RawDNS::fake_ip_filter, R"(yaml:"fake-ip-filter" json:"fake-ip-filter")");
  f("FakeIPFilterMode", &RawDNS::fake_ip_filter_mode, R"(yaml:"fake-ip-filter-mode" json:"fake-ip-filter-mode")");
  f("FakeIPTTL", &RawDNS::fake_ip_ttl, R"(yaml:"fake-ip-ttl" json:"fake-ip-ttl")");
  f("DefaultNameserver", &RawDNS::default_nameserver, R"(yaml:"default-nameserver" json:"default-nameserver")");
  f("CacheAlgorithm", &RawDNS::cache_algorithm, R"(yaml:"cache-algorithm" json:"cache-algorithm")");
  f("CacheMaxSize", &RawDNS::cache_max_size, R"(yaml:"cache-max-size" json:"cache-max-size")");
  f("NameServerPolicy", &RawDNS::nameserver_policy, R"(yaml:"nameserver-policy" json:"nameserver-policy")");
  f("ProxyServerNameserver", &RawDNS::proxy_server_nameserver,
    R"(yaml:"proxy-server-nameserver" json:"proxy-server-nameserver")");
  f("ProxyServerNameserverPolicy", &RawDNS::proxy_server_nameserver_policy,
    R"(yaml:"proxy-server-nameserver-policy" json:"proxy-server-nameserver-policy")");
  f("DirectNameServer", &RawDNS::direct_nameserver, R"(yaml:"direct-nameserver" json:"direct-nameserver")");
  f("DirectNameServerFollowPolicy", &RawDNS::direct_nameserver_follow_policy,
    R"(yaml:"direct-nameserver-follow-policy" json:"direct-nameserver-follow-policy")");
}

void RawNTP::Describe(Fields<RawNTP>& f) {
  f.Name("config.RawNTP");
  f("Enable", &RawNTP::enable, R"(yaml:"enable" json:"enable")");
  f("Server", &RawNTP::server, R"(yaml:"server" json:"server")");
  f("Port", &RawNTP::port, R"(yaml:"port" json:"port")");
  f("Interval", &RawNTP::interval, R"(yaml:"interval" json:"interval")");
  f("DialerProxy", &RawNTP::dialer_proxy, R"(yaml:"dialer-proxy" json:"dialer-proxy")");
  f("WriteToSystem", &RawNTP::write_to_system, R"(yaml:"write-to-system" json:"write-to-system")");
}

// Most JSON tags here carry omitempty, which drops a key whose value is empty or zero: an mtu of 0
// is absent from the JSON, while a file-descriptor of 0 is written. The tags without it, on
// enable, device, stack, dns-hijack, auto-route and file-descriptor, keep their keys in the JSON
// whatever the value.
void RawTun::Describe(Fields<RawTun>& f) {
  using T = RawTun;
  f.Name("config.RawTun");
  f("Enable", &T::enable, R"(yaml:"enable" json:"enable")");
  f("Device", &T::device, R"(yaml:"device" json:"device")");
  f("Stack", &T::stack, R"(yaml:"stack" json:"stack")");
  f("DNSHijack", &T::dns_hijack, R"(yaml:"dns-hijack" json:"dns-hijack")");
  f("AutoRoute", &T::auto_route, R"(yaml:"auto-route" json:"auto-route")");
  // With no json key, this option appears in JSON under its field name: auto-detect-interface:
  // true in a profile comes out as "AutoDetectInterface": true.
  f("AutoDetectInterface", &T::auto_detect_interface, R"(yaml:"auto-detect-interface")");
  f("MTU", &T::mtu, R"(yaml:"mtu" json:"mtu,omitempty")");
  f("GSO", &T::gso, R"(yaml:"gso" json:"gso,omitempty")");
  f("GSOMaxSize", &T::gso_max_size, R"(yaml:"gso-max-size" json:"gso-max-size,omitempty")");
  f("Inet6Address", &T::inet6_address, R"(yaml:"inet6-address" json:"inet6-address,omitempty")");
  f("IPRoute2TableIndex", &T::iproute2_table_index, R"(yaml:"iproute2-table-index" json:"iproute2-table-index,omitempty")");
  f("IPRoute2RuleIndex", &T::iproute2_rule_index, R"(yaml:"iproute2-rule-index" json:"iproute2-rule-index,omitempty")");
  f("AutoRedirect", &T::auto_redirect, R"(yaml:"auto-redirect" json:"auto-redirect,omitempty")");
  f("AutoRedirectInputMark", &T::auto_redirect_input_mark,
    R"(yaml:"auto-redirect-input-mark" json:"auto-redirect-input-mark,omitempty")");
  f("AutoRedirectOutputMark", &T::auto_redirect_output_mark,
    R"(yaml:"auto-redirect-output-mark" json:"auto-redirect-output-mark,omitempty")");
  f("AutoRedirectIPRoute2FallbackRuleIndex", &T::auto_redirect_iproute2_fallback_rule_index,
    R"(yaml:"auto-redirect-iproute2-fallback-rule-index" json:"auto-redirect-iproute2-fallback-rule-index,omitempty")");
  f("LoopbackAddress", &T::loopback_address, R"(yaml:"loopback-address" json:"loopback-address,omitempty")");
  f("StrictRoute", &T::strict_route, R"(yaml:"strict-route" json:"strict-route,omitempty")");
  f("RouteAddress", &T::route_address, R"(yaml:"route-address" json:"route-address,omitempty")");
  f("RouteAddressSet", &T::route_address_set, R"(yaml:"route-address-set" json:"route-address-set,omitempty")");
  f("RouteExcludeAddress", &T::route_exclude_address,
    R"(yaml:"route-exclude-address" json:"route-exclude-address,omitempty")");
  f("RouteExcludeAddressSet", &T::route_exclude_address_set,
    R"(yaml:"route-exclude-address-set" json:"route-exclude-address-set,omitempty")");
  f("IncludeInterface", &T::include_interface, R"(yaml:"include-interface" json:"include-interface,omitempty")");
  f("ExcludeInterface", &T::exclude_interface, R"(yaml:"exclude-interface" json:"exclude-interface,omitempty")");
  // Single ids and ranges are kept under two keys and in two members; combining them is left to
  // the code that reads RawTun. The same split is repeated below for excluded uids, source ports
  // and destination ports.
  f("IncludeUID", &T::include_uid, R"(yaml:"include-uid" json:"include-uid,omitempty")");
  f("IncludeUIDRange", &T::include_uid_range, R"(yaml:"include-uid-range" json:"include-uid-range,omitempty")");
  f("ExcludeUID", &T::exclude_uid, R"(yaml:"exclude-uid" json:"exclude-uid,omitempty")");
  f("ExcludeUIDRange", &T::exclude_uid_range, R"(yaml:"exclude-uid-range" json:"exclude-uid-range,omitempty")");
  f("ExcludeSrcPort", &T::exclude_src_port, R"(yaml:"exclude-src-port" json:"exclude-src-port,omitempty")");
  f("ExcludeSrcPortRange", &T::exclude_src_port_range,
    R"(yaml:"exclude-src-port-range" json:"exclude-src-port-range,omitempty")");
  f("ExcludeDstPort", &T::exclude_dst_port, R"(yaml:"exclude-dst-port" json:"exclude-dst-port,omitempty")");
  f("ExcludeDstPortRange", &T::exclude_dst_port_range,
    R"(yaml:"exclude-dst-port-range" json:"exclude-dst-port-range,omitempty")");
  f("IncludeAndroidUser", &T::include_android_user, R"(yaml:"include-android-user" json:"include-android-user,omitempty")");
  f("IncludePackage", &T::include_package, R"(yaml:"include-package" json:"include-package,omitempty")");
  f("ExcludePackage", &T::exclude_package, R"(yaml:"exclude-package" json:"exclude-package,omitempty")");
  f("IncludeMACAddress", &T::include_mac_address, R"(yaml:"include-mac-address" json:"include-mac-address,omitempty")");
  f("ExcludeMACAddress", &T::exclude_mac_address, R"(yaml:"exclude-mac-address" json:"exclude-mac-address,omitempty")");
  f("EndpointIndependentNat", &T::endpoint_independent_nat,
    R"(yaml:"endpoint-independent-nat" json:"endpoint-independent-nat,omitempty")");
  f("UDPTimeout", &T::udp_timeout, R"(yaml:"udp-timeout" json:"udp-timeout,omitempty")");
  f("DisableICMPForwarding", &T::disable_icmp_forwarding,
    R"(yaml:"disable-icmp-forwarding" json:"disable-icmp-forwarding,omitempty")");
  f("FileDescriptor", &T::file_descriptor, R"(yaml:"file-descriptor" json:"file-descriptor")");
  // The per-family route keys sit beside route-address and route-exclude-address rather than
  // replacing them: a profile with both route-address and inet4-route-address fills two members,
  // and nothing here merges them.
  f("Inet4RouteAddress", &T::inet4_route_address, R"(yaml:"inet4-route-address" json:"inet4-route-address,omitempty")");
  f("Inet6RouteAddress", &T::inet6_route_address, R"(yaml:"inet6-route-address" json:"inet6-route-address,omitempty")");
  f("Inet4RouteExcludeAddress", &T::inet4_route_exclude_address,
    R"(yaml:"inet4-route-exclude-address" json:"inet4-route-exclude-address,omitempty")");
  f("Inet6RouteExcludeAddress", &T::inet6_route_exclude_address,
    R"(yaml:"inet6-route-exclude-address" json:"inet6-route-exclude-address,omitempty")");
  f("RecvMsgX", &T::recvmsgx, R"(yaml:"recvmsgx" json:"recvmsgx,omitempty")");
  f("SendMsgX", &T::sendmsgx, R"(yaml:"sendmsgx" json:"sendmsgx,omitempty")");
}

// token and users are separate members and a profile may set both, either or none; this table does
// not judge the combination. In JSON, enable, listen, token, certificate and private-key are
// present even when empty, while the rest vanish at zero, so a cwnd of 0 and one that was not set
// look alike there.
void RawTuicServer::Describe(Fields<RawTuicServer>& f) {
  using T = RawTuicServer;
  f.Name("config.RawTuicServer");
  f("Enable", &T::enable, R"(yaml:"enable" json:"enable")");
  f("Listen", &T::listen, R"(yaml:"listen" json:"listen")");
  f("Token", &T::token, R"(yaml:"token" json:"token")");
  f("Users", &T::users, R"(yaml:"users" json:"users,omitempty")");
  f("Certificate", &T::certificate, R"(yaml:"certificate" json:"certificate")");
  f("PrivateKey", &T::private_key, R"(yaml:"private-key" json:"private-key")");
  f("CongestionController", &T::congestion_controller,
    R"(yaml:"congestion-controller" json:"congestion-controller,omitempty")");
  f("MaxIdleTime", &T::max_idle_time, R"(yaml:"max-idle-time" json:"max-idle-time,omitempty")");
  f("AuthenticationTimeout", &T::authentication_timeout,
    R"(yaml:"authentication-timeout" json:"authentication-timeout,omitempty")");
  f("ALPN", &T::alpn, R"(yaml:"alpn" json:"alpn,omitempty")");
  f("MaxUdpRelayPacketSize", &T::max_udp_relay_packet_size,
    R"(yaml:"max-udp-relay-packet-size" json:"max-udp-relay-packet-size,omitempty")");
  f("CWND", &T::cwnd, R"(yaml:"cwnd" json:"cwnd,omitempty")");
}

void RawIPTables::Describe(Fields<RawIPTables>& f) {
  f.Name("config.RawIPTables");
  f("Enable", &RawIPTables::enable, R"(yaml:"enable" json:"enable")");
  f("InboundInterface", &RawIPTables::inbound_interface, R"(yaml:"inbound-interface" json:"inbound-interface")");
  f("Bypass", &RawIPTables::bypass, R"(yaml:"bypass" json:"bypass")");
  f("DnsRedirect", &RawIPTables::dns_redirect, R"(yaml:"dns-redirect" json:"dns-redirect")");
}

void RawExperimental::Describe(Fields<RawExperimental>& f) {
  // No JSON keys of its own: the JSON form uses the field names.
  f.Name("config.RawExperimental");
  f("Fingerprints", &RawExperimental::fingerprints, R"(yaml:"fingerprints")");
  f("QuicDisableGSO", &RawExperimental::quic_disable_gso, R"(yaml:"quic-disable-gso")");
  f("QuicDisableECN", &RawExperimental::quic_disable_ecn, R"(yaml:"quic-disable-ecn")");
  // Three names are in play: a profile writes dialer-ip4p-convert, the member is ip4p_enable, and
  // the JSON shows IP4PEnable. Changing the field name string would therefore change the JSON
  // output.
  f("IP4PEnable", &RawExperimental::ip4p_enable, R"(yaml:"dialer-ip4p-convert")");
}

// Describes the profile section inside a profile, not the profile text that UnmarshalRawConfig
// takes under the same name.
void RawProfile::Describe(Fields<RawProfile>& f) {
  f.Name("config.RawProfile");
  f("StoreSelected", &RawProfile::store_selected, R"(yaml:"store-selected" json:"store-selected")");
  f("StoreFakeIP", &RawProfile::store_fake_ip, R"(yaml:"store-fake-ip" json:"store-fake-ip")");
}

// DefaultRawConfig fills all four addresses, so a profile may replace one, say mmdb, and keep the
// other three.
void RawGeoXUrl::Describe(Fields<RawGeoXUrl>& f) {
  f.Name("config.RawGeoXUrl");
  f("GeoIp", &RawGeoXUrl::geoip, R"(yaml:"geoip" json:"geoip")");
  f("Mmdb", &RawGeoXUrl::mmdb, R"(yaml:"mmdb" json:"mmdb")");
  f("ASN", &RawGeoXUrl::asn, R"(yaml:"asn" json:"asn")");
  f("GeoSite", &RawGeoXUrl::geosite, R"(yaml:"geosite" json:"geosite")");
}

// override-destination exists both here and in RawSniffer. They are separate members, so leaving
// this one out does not pick up the outer value at this stage; settling which one counts is for
// the code that reads them.
void RawSniffingConfig::Describe(Fields<RawSniffingConfig>& f) {
  f.Name("config.RawSniffingConfig");
  f("Ports", &RawSniffingConfig::ports, R"(yaml:"ports" json:"ports")");
  f("OverrideDest", &RawSniffingConfig::override_destination, R"(yaml:"override-destination" json:"override-destination")");
}

void RawSniffer::Describe(Fields<RawSniffer>& f) {
  using T = RawSniffer;
  f.Name("config.RawSniffer");
  f("Enable", &T::enable, R"(yaml:"enable" json:"enable")");
  f("OverrideDest", &T::override_destination, R"(yaml:"override-destination" json:"override-destination")");
  // sniffing and the sniff key further down are different options with different members, so a
  // profile that uses one puts nothing in the other.
  f("Sniffing", &T::sniffing, R"(yaml:"sniffing" json:"sniffing")");
  f("ForceDomain", &T::force_domain, R"(yaml:"force-domain" json:"force-domain")");
  f("SkipSrcAddress", &T::skip_src_address, R"(yaml:"skip-src-address" json:"skip-src-address")");
  f("SkipDstAddress", &T::skip_dst_address, R"(yaml:"skip-dst-address" json:"skip-dst-address")");
  f("SkipDomain", &T::skip_domain, R"(yaml:"skip-domain" json:"skip-domain")");
  // The field name is Ports but the key is port-whitelist; the ports key belongs to
  // RawSniffingConfig.
  f("Ports", &T::port_whitelist, R"(yaml:"port-whitelist" json:"port-whitelist")");
  f("ForceDnsMapping", &T::force_dns_mapping, R"(yaml:"force-dns-mapping" json:"force-dns-mapping")");
  f("ParsePureIp", &T::parse_pure_ip, R"(yaml:"parse-pure-ip" json:"parse-pure-ip")");
  f("Sniff", &T::sniff, R"(yaml:"sniff" json:"sniff")");
}

void RawTLS::Describe(Fields<RawTLS>& f) {
  f.Name("config.RawTLS");
  f("Certificate", &RawTLS::certificate, R"(yaml:"certificate" json:"certificate")");
  f("PrivateKey", &RawTLS::private_key, R"(yaml:"private-key" json:"private-key")");
  f("ClientAuthType", &RawTLS::client_auth_type, R"(yaml:"client-auth-type" json:"client-auth-type")");
  f("ClientAuthCert", &RawTLS::client_auth_cert, R"(yaml:"client-auth-cert" json:"client-auth-cert")");
  f("EchKey", &RawTLS::ech_key, R"(yaml:"ech-key" json:"ech-key")");
  f("CustomTrustCert", &RawTLS::custom_trust_cert, R"(yaml:"custom-certifactes" json:"custom-certifactes")");
}

void RawCorvellForAndroid::Describe(Fields<RawCorvellForAndroid>& f) {
  f.Name("config.RawCorvellForAndroid");
  f("AppendSystemDNS", &RawCorvellForAndroid::append_system_dns, R"(yaml:"append-system-dns" json:"append-system-dns")");
  f("UiSubtitlePattern", &RawCorvellForAndroid::ui_subtitle_pattern,
    R"(yaml:"ui-subtitle-pattern" json:"ui-subtitle-pattern")");
}

// The root of the tree: DocumentDecoder enters here, with sections such as dns, tun and sniffer
// each under one key. A new option needs its member in the struct and a line in the matching
// Describe, plus a default in DefaultRawConfig if the struct's own is not enough. Several field
// names differ from their keys, such as Interface for interface-name and Proxy for proxies, so
// search by key.
void RawConfig::Describe(Fields<RawConfig>& f) {
  using T = RawConfig;
  f.Name("config.RawConfig");
  f("Port", &T::port, R"(yaml:"port" json:"port")");
  f("SocksPort", &T::socks_port, R"(yaml:"socks-port" json:"socks-port")");
  f("RedirPort", &T::redir_port, R"(yaml:"redir-port" json:"redir-port")");
  f("TProxyPort", &T::tproxy_port, R"(yaml:"tproxy-port" json:"tproxy-port")");
  f("MixedPort", &T::mixed_port, R"(yaml:"mixed-port" json:"mixed-port")");
  f("ShadowSocksConfig", &T::ss_config, R"(yaml:"ss-config" json:"ss-config")");
  f("VmessConfig", &T::vmess_config, R"(yaml:"vmess-config" json:"vmess-config")");
  f("InboundTfo", &T::inbound_tfo, R"(yaml:"inbound-tfo" json:"inbound-tfo")");
  f("InboundMPTCP", &T::inbound_mptcp, R"(yaml:"inbound-mptcp" json:"inbound-mptcp")");
  f("Authentication", &T::authentication, R"(yaml:"authentication" json:"authentication")");
  f("SkipAuthPrefixes", &T::skip_auth_prefixes, R"(yaml:"skip-auth-prefixes" json:"skip-auth-prefixes")");
  f("LanAllowedIPs", &T::lan_allowed_ips, R"(yaml:"lan-allowed-ips" json:"lan-allowed-ips")");
  f("LanDisAllowedIPs", &T::lan_disallowed_ips, R"(yaml:"lan-disallowed-ips" json:"lan-disallowed-ips")");
  f("AllowLan", &T::allow_lan, R"(yaml:"allow-lan" json:"allow-lan")");
  f("BindAddress", &T::bind_address, R"(yaml:"bind-address" json:"bind-address")");
  f("Mode", &T::mode, R"(yaml:"mode" json:"mode")");
  f("UnifiedDelay", &T::unified_delay, R"(yaml:"unified-delay" json:"unified-delay")");
  f("LogLevel", &T::log_level, R"(yaml:"log-level" json:"log-level")");
  f("IPv6", &T::ipv6, R"(yaml:"ipv6" json:"ipv6")");
  f("ExternalController", &T::external_controller, R"(yaml:"external-controller" json:"external-controller")");
  f("ExternalControllerPipe", &T::external_controller_pipe,
    R"(yaml:"external-controller-pipe" json:"external-controller-pipe")");
  f("ExternalControllerUnix", &T::external_controller_unix,
    R"(yaml:"external-controller-unix" json:"external-controller-unix")");
  f("ExternalControllerTLS", &T::external_controller_tls, R"(yaml:"external-controller-tls" json:"external-controller-tls")");
  f("ExternalControllerCors", &T::external_controller_cors,
    R"(yaml:"external-controller-cors" json:"external-controller-cors")");
  f("ExternalUI", &T::external_ui, R"(yaml:"external-ui" json:"external-ui")");
  f("ExternalUIURL", &T::external_ui_url, R"(yaml:"external-ui-url" json:"external-ui-url")");
  f("ExternalUIName", &T::external_ui_name, R"(yaml:"external-ui-name" json:"external-ui-name")");
  f("ExternalDohServer", &T::external_doh_server, R"(yaml:"external-doh-server" json:"external-doh-server")");
  f("Secret", &T::secret, R"(yaml:"secret" json:"secret")");
  f("Interface", &T::interface_name, R"(yaml:"interface-name" json:"interface-name")");
  f("RoutingMark", &T::routing_mark, R"(yaml:"routing-mark" json:"routing-mark")");
  f("Tunnels", &T::tunnels, R"(yaml:"tunnels" json:"tunnels")");
  f("GeoAutoUpdate", &T::geo_auto_update, R"(yaml:"geo-auto-update" json:"geo-auto-update")");
  f("GeoUpdateInterval", &T::geo_update_interval, R"(yaml:"geo-update-interval" json:"geo-update-interval")");
  f("GeodataMode", &T::geodata_mode, R"(yaml:"geodata-mode" json:"geodata-mode")");
  f("GeodataLoader", &T::geodata_loader, R"(yaml:"geodata-loader" json:"geodata-loader")");
  f("GeositeMatcher", &T::geosite_matcher, R"(yaml:"geosite-matcher" json:"geosite-matcher")");
  f("TCPConcurrent", &T::tcp_concurrent, R"(yaml:"tcp-concurrent" json:"tcp-concurrent")");
  f("FindProcessMode", &T::find_process_mode, R"(yaml:"find-process-mode" json:"find-process-mode")");
  f("GlobalClientFingerprint", &T::global_client_fingerprint,
    R"(yaml:"global-client-fingerprint" json:"global-client-fingerprint")");
  f("GlobalUA", &T::global_ua, R"(yaml:"global-ua" json:"global-ua")");
  f("ETagSupport", &T::etag_support, R"(yaml:"etag-support" json:"etag-support")");
  f("KeepAliveIdle", &T::keep_alive_idle, R"(yaml:"keep-alive-idle" json:"keep-alive-idle")");
  f("KeepAliveInterval", &T::keep_alive_interval, R"(yaml:"keep-alive-interval" json:"keep-alive-interval")");
  f("DisableKeepAlive", &T::disable_keep_alive, R"(yaml:"disable-keep-alive" json:"disable-keep-alive")");
  f("ProxyProvider", &T::proxy_providers, R"(yaml:"proxy-providers" json:"proxy-providers")");
  f("RuleProvider", &T::rule_providers, R"(yaml:"rule-providers" json:"rule-providers")");
  // Entries of proxies and proxy-groups are kept as nodes and not decoded into typed options yet;
  // BuildProxiesSection hands them to the parsers later. A proxy of unknown type therefore passes
  // this stage and fails there.
  f("Proxy", &T::proxies, R"(yaml:"proxies" json:"proxies")");
  f("ProxyGroup", &T::proxy_groups, R"(yaml:"proxy-groups" json:"proxy-groups")");
  // The one key in this table that differs between the two forms: rules in YAML, rule in JSON. A
  // reader of the JSON has to look for the singular.
  f("Rule", &T::rules, R"(yaml:"rules" json:"rule")");
  f("SubRules", &T::sub_rules, R"(yaml:"sub-rules" json:"sub-rules")");
  f("Listeners", &T::listeners, R"(yaml:"listeners" json:"listeners")");
  f("Hosts", &T::hosts, R"(yaml:"hosts" json:"hosts")");
  f("DNS", &T::dns, R"(yaml:"dns" json:"dns")");
  f("NTP", &T::ntp, R"(yaml:"ntp" json:"ntp")");
  f("Tun", &T::tun, R"(yaml:"tun" json:"tun")");
  f("TuicServer", &T::tuic_server, R"(yaml:"tuic-server" json:"tuic-server")");
  f("IPTables", &T::iptables, R"(yaml:"iptables" json:"iptables")");
  f("Experimental", &T::experimental, R"(yaml:"experimental" json:"experimental")");
  f("Profile", &T::profile, R"(yaml:"profile" json:"profile")");
  f("GeoXUrl", &T::geox_url, R"(yaml:"geox-url" json:"geox-url")");
  f("Sniffer", &T::sniffer, R"(yaml:"sniffer" json:"sniffer")");
  f("TLS", &T::tls, R"(yaml:"tls" json:"tls")");
  f("CorvellForAndroid", &T::corvell_for_android, R"(yaml:"corvell-for-android" json:"corvell-for-android")");
}

namespace {

// While this is null, DefaultRawConfig leaves geodata_mode at the struct's own value. It holds a
// plain function pointer, so it can be swapped atomically without a lock, but a source cannot
// carry captured state.
std::atomic<bool (*)()> g_geodata_mode{nullptr};
// Null means no decryptor: plain profiles still load, armored ones fail.
std::atomic<DecryptFunc> g_decrypt{nullptr};

// Taking the array by reference keeps its length N in the type, so the loop covers exactly the
// entries written: three for kFakeIPFilter, four for kDefaultNameservers. Entries can be added or
// removed there with no other edit.
template <size_t N>
List<std::string> ListOf(const std::string_view (&items)[N]) {
  List<std::string> l = List<std::string>::Empty();
  for (auto s : items) l.emplace_back(s);
  return l;
}

// For prefixes written in this code only; profile text needs an error the caller can report
// instead. Fatal is relied on not to return, because the next line dereferences p without another
// check.
Prefix MustPrefix(std::string_view s) {
  auto p = Prefix::FromText(s);
  if (!p) Fatal(fmt::format("built-in prefix {}: {}", s, p.error().Message()));
  return *p;
}

constexpr std::string_view kArmorHeader = "-----BEGIN AGE ENCRYPTED FILE-----";
// Equals the length of the header itself: 5 dashes, 24 characters of text and 5 dashes make 34.
// The two constants have to change together, as a larger minimum would turn away a bare header.
constexpr size_t kArmorMinSize = 34;

}  // namespace

// The source is stored, not called: DefaultRawConfig calls it for each new set of defaults, so a
// later parse sees the value current at that time. Passing null goes back to the struct's own
// default.
void SetGeodataModeSource(bool (*source)()) { g_geodata_mode.store(source); }
void SetDecryptor(DecryptFunc decrypt) { g_decrypt.store(decrypt); }

// Looks at the very start only, so a blank line or a space before the header makes the text count
// as plain YAML. A text cut off within the header is turned away as well.
bool IsArmored(std::string_view text) { return text.size() >= kArmorMinSize && text.starts_with(kArmorHeader); }

// Members not assigned here keep the values RawConfig is constructed with. A call builds a fresh
// object, so a caller may change its copy without touching later defaults.
RawConfig DefaultRawConfig() {
  RawConfig r;
  // These two zero-length prefixes match the whole IPv4 and the whole IPv6 range, so the default
  // allow list leaves no address out.
  r.lan_allowed_ips = std::vector<Prefix>{MustPrefix("0.0.0.0/0"), MustPrefix("::/0")};
  r.external_ui_url = std::string(defaults::kExternalUIURL);
  r.global_ua = fmt::format("quorra/{}", NIMBRA_VERSION);
  // The pointer is loaded once into source, so the test and the call use the same function even if
  // another thread swaps it in between.
  if (auto source = g_geodata_mode.load()) r.geodata_mode = source();
  r.dns.nameserver = List<std::string>{std::string(defaults::kDoHNameserver), std::string(defaults::kDoTNameserver)};
  r.dns.fake_ip_filter = ListOf(defaults::kFakeIPFilter);
  r.dns.default_nameserver = ListOf(defaults::kDefaultNameservers);
  r.ntp.server = std::string(defaults::kNTPServer);
  // A /126 leaves two host bits, so the subnet has four addresses, with last digits 0 to 3, and
  // this one takes 1.
  r.tun.inet6_address = std::vector<Prefix>{MustPrefix("fdfe:dcba:9876::1/126")};
  r.geox_url.geoip = std::string(defaults::kGeoIPURL);
  r.geox_url.mmdb = std::string(defaults::kMMDBURL);
  r.geox_url.asn = std::string(defaults::kASNURL);
  r.geox_url.geosite = std::string(defaults::kGeoSiteURL);
  return r;
}

const structure::Decoder& DocumentDecoder() {
  // A function-local static is built on first use, once even with several threads, and lives until
  // the program ends, so the returned reference stays valid. The tag name yaml makes the decoder
  // go by the yaml keys in the Describe strings, not the json ones.
  static const structure::Decoder d({.tag_name = "yaml", .yaml_document = true});
  return d;
}

Result<RawConfig> UnmarshalRawConfig(std::string_view profile) {
  RawConfig raw = DefaultRawConfig();
  // Declared outside the if because profile is only a view: after decryption it points into this
  // string, which must live until parsing is over.
  std::string plain;
  if (IsArmored(profile)) {
    DecryptFunc decrypt = g_decrypt.load();
    if (decrypt == nullptr) return Fail(Error::New("decrypt config error: no decryption identities available"));
    auto r = decrypt(profile);
    if (!r) return Fail(r.error().Wrap("decrypt config error"));
    plain = std::move(*r);
    // Has to follow the move, since it takes a view of the final contents of plain. Decryption
    // happens once: if the result were armored again, it would go to the YAML parser as it is.
    profile = plain;
  }
  NIMBRA_TRY(Node doc, yaml::Parse(profile));
  // raw already holds the defaults, so a profile need only mention what it changes. If decoding
  // fails part-way, the half-written raw is dropped and the caller gets just the error.
  NIMBRA_TRY_VOID(DocumentDecoder().Decode(doc, &raw));
  return raw;
}

// Encodes by way of the Describe tables. The result includes the values of secret, authentication
// and the private keys, so a caller has to decide who may see it.
boost::json::value RawConfigJson(const RawConfig& raw) { return yaml::ToJson(structure::Encode(raw)); }

}  // namespace nimbra::config
