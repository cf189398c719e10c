// The raw profile record: every key of config.yaml with its built-in default,
// in record order, and its JSON form (which the request channel returns when
// asked for a profile's contents, so its keys are an external format too).
//
// Reading a profile starts from DefaultRawConfig() and decodes the document
// over it: a key left out keeps its default, a section present is merged key
// by key, a list present replaces the default list, a map present adds to the
// default map, and a key with an empty value clears a list or a map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "common/errors/error.h"
#include "common/structure/structure.h"
#include "config/types.h"

namespace nimbra::config {

using structure::Fields;
using structure::List;
using structure::Map;

struct RawCors {
  List<std::string> allow_origins{"*"};
  bool allow_private_network = true;
  static void Describe(Fields<RawCors>& f);
};

struct RawFallbackFilter {
  bool geoip = true;
  std::string geoip_code = "CN";
  List<std::string> ipcidr = List<std::string>::Empty();
  List<std::string> domain;
  List<std::string> geosite = List<std::string>::Empty();
  static void Describe(Fields<RawFallbackFilter>& f);
};

struct RawDNS {
  bool enable = false;
  bool prefer_h3 = false;
  bool ipv6 = false;
  uint32_t ipv6_timeout = 100;
  bool use_hosts = true;
  bool use_system_hosts = true;
  bool respect_rules = false;
  List<std::string> nameserver;
  List<std::string> fallback;
  RawFallbackFilter fallback_filter;
  std::string listen;
  constant::DNSMode enhanced_mode = constant::DNSMode::Mapping;
  std::string fake_ip_range = "198.18.0.1/16";  // checked by the DNS step
  std::string fake_ip_range6;
  List<std::string> fake_ip_filter;
  constant::FilterMode fake_ip_filter_mode = constant::FilterMode::FilterBlackList;
  int fake_ip_ttl = 1;
  List<std::string> default_nameserver;
  std::string cache_algorithm;
  int cache_max_size = 0;
  OrderedMap nameserver_policy;
  List<std::string> proxy_server_nameserver;
  OrderedMap proxy_server_nameserver_policy;
  List<std::string> direct_nameserver;
  bool direct_nameserver_follow_policy = false;
  static void Describe(Fields<RawDNS>& f);
};

struct RawNTP {
  bool enable = false;
  std::string server;
  int port = 123;
  int interval = 30;
  std::string dialer_proxy;
  bool write_to_system = false;
  static void Describe(Fields<RawNTP>& f);
};

struct RawTun {
  bool enable = false;
  std::string device;
  constant::TUNStack stack = constant::TUNStack::TunUser;
  List<std::string> dns_hijack{"0.0.0.0:53"};
  bool auto_route = true;
  bool auto_detect_interface = true;
  uint32_t mtu = 0;
  bool gso = false;
  uint32_t gso_max_size = 0;
  List<Prefix> inet6_address;
  int iproute2_table_index = 0;
  int iproute2_rule_index = 0;
  bool auto_redirect = false;
  uint32_t auto_redirect_input_mark = 0;
  uint32_t auto_redirect_output_mark = 0;
  int auto_redirect_iproute2_fallback_rule_index = 0;
  List<IPAddress> loopback_address;
  bool strict_route = false;
  List<Prefix> route_address;
  List<std::string> route_address_set;
  List<Prefix> route_exclude_address;
  List<std::string> route_exclude_address_set;
  List<std::string> include_interface;
  List<std::string> exclude_interface;
  List<uint32_t> include_uid;
  List<std::string> include_uid_range;
  List<uint32_t> exclude_uid;
  List<std::string> exclude_uid_range;
  List<uint16_t> exclude_src_port;
  List<std::string> exclude_src_port_range;
  List<uint16_t> exclude_dst_port;
  List<std::string> exclude_dst_port_range;
  List<int> include_android_user;
  List<std::string> include_package;
  List<std::string> exclude_package;
  List<std::string> include_mac_address;
  List<std::string> exclude_mac_address;
  bool endpoint_independent_nat = false;
  int64_t udp_timeout = 0;
  bool disable_icmp_forwarding = false;
  int file_descriptor = 0;
  List<Prefix> inet4_route_address;
  List<Prefix> inet6_route_address;
  List<Prefix> inet4_route_exclude_address;
  List<Prefix> inet6_route_exclude_address;
  bool recvmsgx = true;
  bool sendmsgx = false;
  static void Describe(Fields<RawTun>& f);
};

struct RawTuicServer {
  bool enable = false;
  std::string listen;
  List<std::string> token;
  Map<std::string, std::string> users;
  std::string certificate;
  std::string private_key;
  std::string congestion_controller;
  int max_idle_time = 15000;
  int authentication_timeout = 1000;
  List<std::string> alpn{"h3"};
  int max_udp_relay_packet_size = 1500;
  int cwnd = 0;
  static void Describe(Fields<RawTuicServer>& f);
};

struct RawIPTables {
  bool enable = false;
  std::string inbound_interface = "lo";
  List<std::string> bypass = List<std::string>::Empty();
  bool dns_redirect = true;
  static void Describe(Fields<RawIPTables>& f);
};

struct RawExperimental {
  List<std::string> fingerprints;
  bool quic_disable_gso = false;  // turns off GSO in the QUIC layer
  bool quic_disable_ecn = true;   // turns off ECN in the QUIC layer
  bool ip4p_enable = false;
  static void Describe(Fields<RawExperimental>& f);
};

struct RawProfile {
  bool store_selected = true;
  bool store_fake_ip = false;
  static void Describe(Fields<RawProfile>& f);
};

struct RawGeoXUrl {
  std::string geoip;
  std::string mmdb;
  std::string asn;
  std::string geosite;
  static void Describe(Fields<RawGeoXUrl>& f);
};

struct RawSniffingConfig {
  List<std::string> ports;
  std::optional<bool> override_destination;
  static void Describe(Fields<RawSniffingConfig>& f);
};

struct RawSniffer {
  bool enable = false;
  bool override_destination = true;
  List<std::string> sniffing;
  List<std::string> force_domain = List<std::string>::Empty();
  List<std::string> skip_src_address;
  List<std::string> skip_dst_address;
  List<std::string> skip_domain = List<std::string>::Empty();
  List<std::string> port_whitelist = List<std::string>::Empty();
  bool force_dns_mapping = true;
  bool parse_pure_ip = true;
  Map<std::string, RawSniffingConfig> sniff = Map<std::string, RawSniffingConfig>::Empty();
  static void Describe(Fields<RawSniffer>& f);
};

struct RawTLS {
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  List<std::string> custom_trust_cert;
  static void Describe(Fields<RawTLS>& f);
};

struct RawCorvellForAndroid {
  bool append_system_dns = false;
  std::string ui_subtitle_pattern;
  static void Describe(Fields<RawCorvellForAndroid>& f);
};

struct RawConfig {
  int port = 0;
  int socks_port = 0;
  int redir_port = 0;
  int tproxy_port = 0;
  int mixed_port = 0;
  std::string ss_config;
  std::string vmess_config;
  bool inbound_tfo = false;
  bool inbound_mptcp = false;
  List<std::string> authentication = List<std::string>::Empty();
  List<Prefix> skip_auth_prefixes;
  List<Prefix> lan_allowed_ips;
  List<Prefix> lan_disallowed_ips;
  bool allow_lan = false;
  std::string bind_address = "*";
  TunnelMode mode = TunnelMode::Rule;
  bool unified_delay = false;
  log::LogLevel log_level = log::LogLevel::INFO;
  bool ipv6 = true;
  std::string external_controller;
  std::string external_controller_pipe;
  std::string external_controller_unix;
  std::string external_controller_tls;
  RawCors external_controller_cors;
  std::string external_ui;
  std::string external_ui_url;
  std::string external_ui_name;
  std::string external_doh_server;
  std::string secret;
  std::string interface_name;
  int routing_mark = 0;
  List<TunnelEntry> tunnels;
  bool geo_auto_update = false;
  int geo_update_interval = 24;
  bool geodata_mode = false;
  std::string geodata_loader = "memconservative";
  std::string geosite_matcher;
  bool tcp_concurrent = false;
  FindProcessMode find_process_mode = FindProcessMode::Strict;
  std::string global_client_fingerprint;
  std::string global_ua;
  bool etag_support = true;
  int keep_alive_idle = 0;
  int keep_alive_interval = 0;
  bool disable_keep_alive = false;
  Map<std::string, OptionMap> proxy_providers;
  Map<std::string, OptionMap> rule_providers;
  List<OptionMap> proxies = List<OptionMap>::Empty();
  List<OptionMap> proxy_groups = List<OptionMap>::Empty();
  List<std::string> rules = List<std::string>::Empty();
  Map<std::string, List<std::string>> sub_rules;
  List<OptionMap> listeners;
  Map<std::string, Node> hosts = Map<std::string, Node>::Empty();
  RawDNS dns;
  RawNTP ntp;
  RawTun tun;
  RawTuicServer tuic_server;
  RawIPTables iptables;
  RawExperimental experimental;
  RawProfile profile;
  RawGeoXUrl geox_url;
  RawSniffer sniffer;
  RawTLS tls;
  RawCorvellForAndroid corvell_for_android;
  // Not a key: the file the profile was read from, empty for one given as
  // bytes (its providers must not write over it).
  std::string source;
  static void Describe(Fields<RawConfig>& f);
};

// A new record holding exactly the built-in defaults; `geodata-mode` is the
// process-wide geodata mode at the time of the call (see SetGeodataModeSource).
RawConfig DefaultRawConfig();

// The defaults, then armored decryption, then the YAML document decoded over
// them. Keys the schema does not name are ignored; the first decoding error
// is returned unchanged and no partial record escapes.
Result<RawConfig> UnmarshalRawConfig(std::string_view profile);

// The JSON form: YAML keys except "rule" for the rule list, TUN keys left out
// when zero, enumerations by their display names, absent lists as null.
boost::json::value RawConfigJson(const RawConfig& raw);

// Where DefaultRawConfig reads the process-wide geodata mode from (the
// geodata component binds it at start); false while unbound.
void SetGeodataModeSource(bool (*source)());

// The armored-payload decryption of the resource layer, bound at start:
// given the profile bytes it returns the plain text (input without the armor
// unchanged) or an error. While unbound an armored profile fails, as it
// cannot be read.
using DecryptFunc = Result<std::string> (*)(std::string_view);
void SetDecryptor(DecryptFunc decrypt);

// Whether the text is in the armored form of the file-encryption format.
bool IsArmored(std::string_view text);

// The decoder profile documents are read with (exact keys, YAML typing).
const structure::Decoder& DocumentDecoder();

}  // namespace nimbra::config
