// The live configuration one parse of a profile produces, and the parse
// pipeline that builds it from the raw record (config/raw.h).
//
// The pipeline runs its steps in a fixed order and stops at the first error.
// The general and controller sections, the copied sections and the TUIC
// server are built here; the steps that build objects of other subsystems
// (proxies and groups, listeners, rule providers, sub-rules, rules, hosts,
// DNS, TUN, users, tunnels, sniffer) are section builders those subsystems
// install with SetSectionBuilders. A step whose builder is not installed
// passes only while its section is empty; otherwise the parse fails with
// "<section>: section builder not installed", so nothing is silently dropped.
//
// While a parse runs, the new profile's general switches are in effect on the
// running engine (the temporary general update), and the previous ones come
// back when it returns. Parses that carry a temporary update are serialised,
// so two concurrent parses never see or restore each other's settings.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/errors/error.h"
#include "config/raw.h"
#include "listener/config/tun.h"

namespace nimbra::constant {
class Proxy;
class Rule;
class InboundListener;
namespace provider {
class ProxyProvider;
class RuleProvider;
}  // namespace provider
}  // namespace nimbra::constant

namespace nimbra::config {

// Built by later steps; declared here so Config can hold them.
struct DNS;
struct Hosts;
struct Sniffer;

struct GeoXUrl {
  std::string geoip, mmdb, asn, geosite;
  static void Describe(Fields<GeoXUrl>& f);
};

struct TuicBrutal {
  bool enabled = false;
  std::string up, down;
  static void Describe(Fields<TuicBrutal>& f);
};
struct TuicMuxOption {
  bool padding = false;
  TuicBrutal brutal;
  static void Describe(Fields<TuicMuxOption>& f);
};

// The TUIC server settings handed to the listener layer.
struct TuicServer {
  bool enable = false;
  std::string listen;
  List<std::string> token;
  Map<std::string, std::string> users;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  std::string congestion_controller;
  int max_idle_time = 0;
  int authentication_timeout = 0;
  List<std::string> alpn;
  int max_udp_relay_packet_size = 0;
  int max_datagram_frame_size = 0;
  int cwnd = 0;
  std::string bbr_profile;
  TuicMuxOption mux_option;
  static void Describe(Fields<TuicServer>& f);
};

// The general-section inbound settings; their JSON keys stand at the top
// level of General's JSON form.
struct Inbound {
  int port = 0;
  int socks_port = 0;
  int redir_port = 0;
  int tproxy_port = 0;
  int mixed_port = 0;
  listener::config::Tun tun;  // its JSON form is the one the general view reports
  TuicServer tuic_server;
  std::string shadowsocks_config;
  std::string vmess_config;
  List<std::string> authentication;
  List<Prefix> skip_auth_prefixes;
  List<Prefix> lan_allowed_ips;
  List<Prefix> lan_disallowed_ips;
  bool allow_lan = false;
  std::string bind_address;
  bool inbound_tfo = false;
  bool inbound_mptcp = false;
  static void Describe(Fields<Inbound>& f);
};

struct General {
  Inbound inbound;
  TunnelMode mode = TunnelMode::Rule;
  bool unified_delay = false;
  log::LogLevel log_level = log::LogLevel::INFO;
  bool ipv6 = false;
  std::string interface_name;
  int routing_mark = 0;
  GeoXUrl geox_url;
  bool geo_auto_update = false;
  int geo_update_interval = 0;
  bool geodata_mode = false;
  std::string geodata_loader;
  std::string geosite_matcher;
  bool tcp_concurrent = false;
  FindProcessMode find_process_mode = FindProcessMode::Strict;
  bool sniffing = false;
  std::string global_ua;
  bool etag_support = false;
  int keep_alive_idle = 0;
  int keep_alive_interval = 0;
  bool disable_keep_alive = false;
  static void Describe(Fields<General>& f);
};

// The JSON form of General (inbound keys first, at the top level).
boost::json::value GeneralJson(const General& g);

struct Cors {
  std::vector<std::string> allow_origins;
  bool allow_private_network = false;
};

struct Controller {
  std::string external_controller;
  std::string external_controller_tls;
  std::string external_controller_unix;
  std::string external_controller_pipe;
  std::string external_ui;
  std::string external_ui_url;
  std::string external_ui_name;
  std::string external_doh_server;
  std::string secret;
  Cors cors;
};

struct Experimental {
  bool quic_disable_gso = false;
  bool quic_disable_ecn = false;
  bool ip4p_enable = false;
};

struct IPTables {
  bool enable = false;
  std::string inbound_interface;
  std::vector<std::string> bypass;
  bool dns_redirect = false;
};

struct NTP {
  bool enable = false;
  std::string server;
  int port = 0;
  int interval = 0;
  std::string dialer_proxy;
  bool write_to_system = false;
};

struct Profile {
  bool store_selected = false;
  bool store_fake_ip = false;
};

struct TLS {
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  std::vector<std::string> custom_trust_cert;
};

struct User {
  std::string user;
  std::string pass;
};

struct Config {
  std::shared_ptr<General> general;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<Experimental> experimental;
  std::shared_ptr<IPTables> iptables;
  std::shared_ptr<NTP> ntp;
  std::shared_ptr<DNS> dns;
  std::shared_ptr<Hosts> hosts;
  std::shared_ptr<Profile> profile;
  std::vector<std::shared_ptr<constant::Rule>> rules;
  // The very table the SUB-RULE rules refer to (weakly): whoever matches with
  // the rules keeps this pointer.
  std::shared_ptr<std::map<std::string, std::vector<std::shared_ptr<constant::Rule>>, std::less<>>> sub_rules =
      std::make_shared<std::map<std::string, std::vector<std::shared_ptr<constant::Rule>>, std::less<>>>();
  std::vector<User> users;
  std::map<std::string, std::shared_ptr<constant::Proxy>> proxies;
  std::map<std::string, std::shared_ptr<constant::InboundListener>> listeners;
  std::map<std::string, std::shared_ptr<constant::provider::ProxyProvider>> providers;
  std::map<std::string, std::shared_ptr<constant::provider::RuleProvider>> rule_providers;
  std::vector<TunnelEntry> tunnels;
  std::shared_ptr<Sniffer> sniffer;
  std::shared_ptr<TLS> tls;
};

// One step of the pipeline that another subsystem builds: reads the raw
// record (and what earlier steps stored in the Config) and fills its part.
using SectionBuilder = std::function<Result<>(RawConfig& raw, Config& cfg)>;

struct SectionBuilders {
  SectionBuilder proxies;         // Proxies and Providers (groups in dependency order)
  SectionBuilder listeners;       // Listeners
  SectionBuilder rule_providers;  // RuleProviders
  SectionBuilder provider_paths;  // after both kinds of provider: which files they may use
  SectionBuilder sub_rules;       // SubRules
  SectionBuilder rules;           // Rules (section "rules")
  SectionBuilder hosts;           // Hosts
  SectionBuilder dns;             // DNS
  SectionBuilder tun;             // General->inbound.tun
  SectionBuilder users;           // Users
  SectionBuilder tunnels;         // Tunnels, after checking their proxies
  SectionBuilder sniffer;         // Sniffer
};
// Installs the builders (at start, before any parse; a later call replaces them).
void SetSectionBuilders(SectionBuilders builders);

// The temporary general update, bound by the apply step at start: applies a
// General's engine switches at once, without logging, and returns the action
// that restores the settings read just before.
using TemporaryUpdateGeneral = std::function<std::function<void()>(const General&)>;
void SetTemporaryUpdateGeneral(TemporaryUpdateGeneral fn);

// Whether the host can use IPv6 (the TUN section's probe); while unbound the
// host is taken to have it, so nothing is dropped.
void SetIPv6Probe(std::function<bool()> probe);

// Names the log line of the parse reports: the process-wide geodata loader
// and GeoSite matcher as the temporary update set them.
void SetGeodataNames(std::function<std::string()> loader, std::function<std::string()> matcher);

// Where external-ui must lie; the default is the process-wide path record
// (constant::Paths()). Tests and embedders may replace it.
struct PathPolicy {
  std::function<bool(std::string_view)> is_safe;
  std::function<Error(std::string_view)> not_safe_error;
};
void SetPathPolicy(PathPolicy policy);

// The raw record into the live configuration; the raw record is consumed.
Result<Config> ParseRawConfig(RawConfig& raw);
// The port keys (port, socks-port, mixed-port ...) take 0, none, to 65535;
// anything else is "<key>: <value> is not a port (0-65535)".
Result<> CheckPort(std::string_view key, int64_t value);
Error NotAPort(std::string_view key, std::string_view value);
// UnmarshalRawConfig, then ParseRawConfig; the first error unchanged.
// `source` is the file the profile was read from, if any (RawConfig::source).
Result<Config> Parse(std::string_view profile, std::string source = {});

// Whether a name is a plain relative path that stays below its base
// (the external-ui-name rule).
bool IsLocalName(std::string_view name);

}  // namespace nimbra::config
