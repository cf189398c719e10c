/*
 * Turns a raw profile record into a Config by running a fixed sequence of steps, some built in and
 * some supplied by other subsystems as callbacks. The setters store those callbacks in one
 * lock-protected record, and a parse works on a copy of it taken near its start. Later steps read
 * what earlier ones stored in the Config, so the order of the steps is part of the contract. Guard
 * objects undo the log level on failure and the temporary engine settings on any return. The
 * Describe functions map the general settings to the keys of their JSON form.
 */
#include "config/config.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <boost/json.hpp>

#include "component/ca/ca.h"
#include "constant/path.h"

namespace nimbra::config {

void GeoXUrl::Describe(Fields<GeoXUrl>& f) {
  f("GeoIp", &GeoXUrl::geoip, R"(json:"geo-ip")");
  f("Mmdb", &GeoXUrl::mmdb, R"(json:"mmdb")");
  f("ASN", &GeoXUrl::asn, R"(json:"asn")");
  f("GeoSite", &GeoXUrl::geosite, R"(json:"geo-site")");
}

void TuicBrutal::Describe(Fields<TuicBrutal>& f) {
  f("Enabled", &TuicBrutal::enabled, R"(json:"enabled")");
  f("Up", &TuicBrutal::up, R"(json:"up,omitempty")");
  f("Down", &TuicBrutal::down, R"(json:"down,omitempty")");
}

void TuicMuxOption::Describe(Fields<TuicMuxOption>& f) {
  f("Padding", &TuicMuxOption::padding, R"(json:"padding,omitempty")");
  f("Brutal", &TuicMuxOption::brutal, R"(json:"brutal")");
}

void TuicServer::Describe(Fields<TuicServer>& f) {
  using T = TuicServer;
  f("Enable", &T::enable, R"(json:"enable")");
  f("Listen", &T::listen, R"(json:"listen")");
  f("Token", &T::token, R"(json:"token,omitempty")");
  f("Users", &T::users, R"(json:"users,omitempty")");
  f("Certificate", &T::certificate, R"(json:"certificate")");
  f("PrivateKey", &T::private_key, R"(json:"private-key")");
  f("ClientAuthType", &T::client_auth_type, R"(json:"client-auth-type,omitempty")");
  f("ClientAuthCert", &T::client_auth_cert, R"(json:"client-auth-cert,omitempty")");
  f("EchKey", &T::ech_key, R"(json:"ech-key")");
  f("CongestionController", &T::congestion_controller, R"(json:"congestion-controller,omitempty")");
  f("MaxIdleTime", &T::max_idle_time, R"(json:"max-idle-time,omitempty")");
  f("AuthenticationTimeout", &T::authentication_timeout, R"(json:"authentication-timeout,omitempty")");
  f("ALPN", &T::alpn, R"(json:"alpn,omitempty")");
  f("MaxUdpRelayPacketSize", &T::max_udp_relay_packet_size, R"(json:"max-udp-relay-packet-size,omitempty")");
  f("MaxDatagramFrameSize", &T::max_datagram_frame_size, R"(json:"max-datagram-frame-size,omitempty")");
  f("CWND", &T::cwnd, R"(json:"cwnd,omitempty")");
  f("BBRProfile", &T::bbr_profile, R"(json:"bbr-profile,omitempty")");
  f("MuxOption", &T::mux_option, R"(json:"mux-option")");
}

void Inbound::Describe(Fields<Inbound>& f) {
  using T = Inbound;
  f("Port", &T::port, R"(json:"port")");
  f("SocksPort", &T::socks_port, R"(json:"socks-port")");
  f("RedirPort", &T::redir_port, R"(json:"redir-port")");
  f("TProxyPort", &T::tproxy_port, R"(json:"tproxy-port")");
  f("MixedPort", &T::mixed_port, R"(json:"mixed-port")");
  f("Tun", &T::tun, R"(json:"tun")");
  f("TuicServer", &T::tuic_server, R"(json:"tuic-server")");
  f("ShadowSocksConfig", &T::shadowsocks_config, R"(json:"ss-config")");
  f("VmessConfig", &T::vmess_config, R"(json:"vmess-config")");
  f("Authentication", &T::authentication, R"(json:"authentication")");
  f("SkipAuthPrefixes", &T::skip_auth_prefixes, R"(json:"skip-auth-prefixes")");
  f("LanAllowedIPs", &T::lan_allowed_ips, R"(json:"lan-allowed-ips")");
  f("LanDisAllowedIPs", &T::lan_disallowed_ips, R"(json:"lan-disallowed-ips")");
  f("AllowLan", &T::allow_lan, R"(json:"allow-lan")");
  f("BindAddress", &T::bind_address, R"(json:"bind-address")");
  f("InboundTfo", &T::inbound_tfo, R"(json:"inbound-tfo")");
  f("InboundMPTCP", &T::inbound_mptcp, R"(json:"inbound-mptcp")");
}

void General::Describe(Fields<General>& f) {
  using T = General;
  // Embedded without a key of its own, so the Inbound keys land beside "mode" and "log-level"; a
  // new key in either struct must not clash with one in the other.
  f.Embed("Inbound", &T::inbound);
  f("Mode", &T::mode, R"(json:"mode")");
  f("UnifiedDelay", &T::unified_delay, R"(json:"unified-delay")");
  f("LogLevel", &T::log_level, R"(json:"log-level")");
  f("IPv6", &T::ipv6, R"(json:"ipv6")");
  f("Interface", &T::interface_name, R"(json:"interface-name")");
  f("RoutingMark", &T::routing_mark, R"(json:"routing-mark")");
  f("GeoXUrl", &T::geox_url, R"(json:"geox-url")");
  f("GeoAutoUpdate", &T::geo_auto_update, R"(json:"geo-auto-update")");
  f("GeoUpdateInterval", &T::geo_update_interval, R"(json:"geo-update-interval")");
  f("GeodataMode", &T::geodata_mode, R"(json:"geodata-mode")");
  f("GeodataLoader", &T::geodata_loader, R"(json:"geodata-loader")");
  f("GeositeMatcher", &T::geosite_matcher, R"(json:"geosite-matcher")");
  f("TCPConcurrent", &T::tcp_concurrent, R"(json:"tcp-concurrent")");
  f("FindProcessMode", &T::find_process_mode, R"(json:"find-process-mode")");
  f("Sniffing", &T::sniffing, R"(json:"sniffing")");
  f("GlobalUA", &T::global_ua, R"(json:"global-ua")");
  f("ETagSupport", &T::etag_support, R"(json:"etag-support")");
  f("KeepAliveIdle", &T::keep_alive_idle, R"(json:"keep-alive-idle")");
  f("KeepAliveInterval", &T::keep_alive_interval, R"(json:"keep-alive-interval")");
  f("DisableKeepAlive", &T::disable_keep_alive, R"(json:"disable-keep-alive")");
}

// Works in two stages: Encode walks the Describe tables into a generic value, which is then
// converted to JSON. A field that has no entry in its Describe function does not reach the output.
boost::json::value GeneralJson(const General& g) { return yaml::ToJson(structure::Encode(g)); }

namespace {

// What start-up binds; read under a shared lock by every parse.
struct Bindings {
  SectionBuilders builders;
  TemporaryUpdateGeneral temporary_update;
  std::function<bool()> ipv6_probe;
  std::function<std::string()> geodata_loader;
  std::function<std::string()> geosite_matcher;
  PathPolicy paths;
};

// Guards g_bindings: the setters take it exclusively, Snapshot takes it shared.
std::shared_mutex g_bindings_mu;
Bindings g_bindings;

// Held from the temporary general update of a parse until its restore, so a
// second parse never runs under the first one's settings nor restores the
// first one's values over the second's.
std::mutex g_temporary_general_mu;

// Returns a copy, so the lock is released before any callback runs. A slow builder does not block
// the setters, and a setter called during a parse affects later parses, not the running one.
Bindings Snapshot() {
  std::shared_lock lock(g_bindings_mu);
  return g_bindings;
}

// Copies the plain general settings and cannot fail. The TUN and TUIC server parts of Inbound keep
// their defaults here, since later steps of ParseRawConfig fill them through the shared General.
General ParseGeneral(const RawConfig& raw) {
  // A profile that still carries the removed key gets an error line in the log, but parsing goes
  // on.
  if (!raw.global_client_fingerprint.empty()) {
    log::Errorln(
        "The `global-client-fingerprint` configuration is removed, please set `client-fingerprint` directly on the "
        "proxy instead");
  }
  General g;
  Inbound& in = g.inbound;
  in.port = raw.port;
  in.socks_port = raw.socks_port;
  in.redir_port = raw.redir_port;
  in.tproxy_port = raw.tproxy_port;
  in.mixed_port = raw.mixed_port;
  in.shadowsocks_config = raw.ss_config;
  in.vmess_config = raw.vmess_config;
  in.skip_auth_prefixes = raw.skip_auth_prefixes;
  in.lan_allowed_ips = raw.lan_allowed_ips;
  in.lan_disallowed_ips = raw.lan_disallowed_ips;
  in.allow_lan = raw.allow_lan;
  in.bind_address = raw.bind_address;
  in.inbound_tfo = raw.inbound_tfo;
  in.inbound_mptcp = raw.inbound_mptcp;
  g.mode = raw.mode;
  g.unified_delay = raw.unified_delay;
  g.log_level = raw.log_level;
  g.ipv6 = raw.ipv6;
  g.interface_name = raw.interface_name;
  g.routing_mark = raw.routing_mark;
  // Positional initialisation: the order must match the member order geoip, mmdb, asn, geosite.
  // All four are strings, so a swapped pair would still compile.
  g.geox_url = GeoXUrl{raw.geox_url.geoip, raw.geox_url.mmdb, raw.geox_url.asn, raw.geox_url.geosite};
  g.geo_auto_update = raw.geo_auto_update;
  g.geo_update_interval = raw.geo_update_interval;
  g.geodata_mode = raw.geodata_mode;
  g.geodata_loader = raw.geodata_loader;
  g.geosite_matcher = raw.geosite_matcher;
  g.tcp_concurrent = raw.tcp_concurrent;
  g.find_process_mode = raw.find_process_mode;
  g.global_ua = raw.global_ua;
  g.etag_support = raw.etag_support;
  g.keep_alive_idle = raw.keep_alive_idle;
  g.keep_alive_interval = raw.keep_alive_interval;
  g.disable_keep_alive = raw.disable_keep_alive;
  return g;
}

// Checks both external UI values before it copies anything; an empty value skips its check. The
// path goes to the policy, while the name must pass IsLocalName.
Result<Controller> ParseController(const RawConfig& raw, const PathPolicy& paths) {
  if (!raw.external_ui.empty()) {
    // The two policy hooks fall back to the process-wide path record independently, so a policy
    // that sets is_safe alone still gets the default error text.
    bool safe = paths.is_safe ? paths.is_safe(raw.external_ui) : constant::Paths().IsSafePath(raw.external_ui);
    if (!safe) {
      return Fail(paths.not_safe_error ? paths.not_safe_error(raw.external_ui)
                                       : constant::Paths().ErrNotSafePath(raw.external_ui));
    }
  }
  if (!raw.external_ui_name.empty() && !IsLocalName(raw.external_ui_name)) {
    return Failf("external UI name is not local: {}", raw.external_ui_name);
  }
  Controller c;
  c.external_controller = raw.external_controller;
  c.external_controller_tls = raw.external_controller_tls;
  c.external_controller_unix = raw.external_controller_unix;
  c.external_controller_pipe = raw.external_controller_pipe;
  c.external_ui = raw.external_ui;
  c.external_ui_url = raw.external_ui_url;
  c.external_ui_name = raw.external_ui_name;
  c.external_doh_server = raw.external_doh_server;
  c.secret = raw.secret;
  c.cors.allow_origins.assign(raw.external_controller_cors.allow_origins.begin(),
                              raw.external_controller_cors.allow_origins.end());
  c.cors.allow_private_network = raw.external_controller_cors.allow_private_network;
  return c;
}

TuicServer ParseTuicServer(const RawTuicServer& t) {
  TuicServer s;
  s.enable = t.enable;
  s.listen = t.listen;
  s.token = t.token;
  s.users = t.users;
  s.certificate = t.certificate;
  s.private_key = t.private_key;
  s.congestion_controller = t.congestion_controller;
  s.max_idle_time = t.max_idle_time;
  s.authentication_timeout = t.authentication_timeout;
  s.alpn = t.alpn;
  s.max_udp_relay_packet_size = t.max_udp_relay_packet_size;
  s.cwnd = t.cwnd;
  return s;
}

// Runs a builder step; without a builder only an empty section passes.
Result<> RunStep(std::string_view section, const SectionBuilder& builder, bool has_content, RawConfig& raw,
                 Config& cfg) {
  // An installed builder runs even when its section is empty, so it must cope with empty input.
  if (builder) return builder(raw, cfg);
  if (has_content) return Failf("{}: section builder not installed", section);
  return Ok();
}

}  // namespace

// Replaces the whole set of builders, so a slot left empty in the new set is empty afterwards even
// if it was filled before.
void SetSectionBuilders(SectionBuilders builders) {
  std::unique_lock lock(g_bindings_mu);
  g_bindings.builders = std::move(builders);
}

void SetTemporaryUpdateGeneral(TemporaryUpdateGeneral fn) {
  std::unique_lock lock(g_bindings_mu);
  g_bindings.temporary_update = std::move(fn);
}

void SetIPv6Probe(std::function<bool()> probe) {
  std::unique_lock lock(g_bindings_mu);
  g_bindings.ipv6_probe = std::move(probe);
}

// Both names change under one lock, so a snapshot cannot pair a new loader with an old matcher.
void SetGeodataNames(std::function<std::string()> loader, std::function<std::string()> matcher) {
  std::unique_lock lock(g_bindings_mu);
  g_bindings.geodata_loader = std::move(loader);
  g_bindings.geosite_matcher = std::move(matcher);
}

void SetPathPolicy(PathPolicy policy) {
  std::unique_lock lock(g_bindings_mu);
  g_bindings.paths = std::move(policy);
}

// Walks the name part by part, taking both slash kinds as separators on every system. An empty
// name or a leading separator is refused at once.
bool IsLocalName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  // Reserved device names of Windows, also refused here so a profile means
  // the same on every system.
  static constexpr std::string_view kReserved[] = {"CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4",
                                                   "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                                   "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  // Number of directories below the base so far. "a/../b" goes 1, 0, 1 and passes; "a/../../b"
  // goes 1, 0, -1 and fails at the second "..", even though a later part would climb down again.
  int depth = 0;
  size_t start = 0;
  // "<=" admits one last round after a trailing separator: for "ui/" start becomes 3, the size,
  // the part is empty and the loop ends at the break.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      // The device name is compared without its extension and trailing spaces: "nul.txt" gives
      // "nul" and "con .log" gives "con", both refused. ".git" gives an empty stem, which matches
      // no reserved name.
      std::string_view stem = part.substr(0, part.find('.'));
      while (!stem.empty() && (stem.back() == ' ')) stem.remove_suffix(1);
      for (auto r : kReserved) {
        // The sizes must be compared first, because this form of std::equal reads as many
        // characters from r as the stem has. Only the stem is upper-cased, so entries of kReserved
        // must be in capitals.
        if (stem.size() == r.size() &&
            std::equal(stem.begin(), stem.end(), r.begin(), [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; })) {
          return false;
        }
      }
      if (part.find(':') != std::string_view::npos) return false;  // drive letters and streams
      ++depth;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// Takes the value as text, so a caller can also report one that is not a number. For "port" and
// 70000 the text reads "port: 70000 is not a port (0-65535)".
Error NotAPort(std::string_view key, std::string_view value) {
  return Error::Format("{}: {} is not a port (0-65535)", key, value);
}

// Takes 64 bits so that an out-of-range number can be reported as written; -1 and 65536 fail, 0
// and 65535 pass.
Result<> CheckPort(std::string_view key, int64_t value) {
  if (value < 0 || value > 65535) return Fail(NotAPort(key, std::to_string(value)));
  return Ok();
}

// Runs the steps in order and returns the first error. The local guards are destroyed in reverse
// order of declaration, so the engine settings are restored first, then the mutex is released, and
// the log level is settled last.
Result<Config> ParseRawConfig(RawConfig& raw) {
  // The profile's log level holds from its first line on: the lines of its
  // own parse already obey it. A profile that fails to parse leaves the
  // level as it was.
  struct LevelDuringParse {
    log::LogLevel before = log::Level();
    bool keep = false;
    ~LevelDuringParse() {
      if (!keep) log::SetLevel(before);
    }
  } level;
  // Must follow the declaration of the guard above, which reads the old level when it is
  // constructed.
  log::SetLevel(raw.log_level);
  log::Infoln("Start initial configuration in progress");
  const auto start = std::chrono::steady_clock::now();
  const Bindings b = Snapshot();
  const std::pair<std::string_view, int64_t> ports[] = {{"port", raw.port},
                                                        {"socks-port", raw.socks_port},
                                                        {"redir-port", raw.redir_port},
                                                        {"tproxy-port", raw.tproxy_port},
                                                        {"mixed-port", raw.mixed_port}};
  // Runs before the temporary update, so a profile with a bad port fails without touching the
  // running engine's switches.
  for (const auto& [key, value] : ports) NIMBRA_TRY_VOID(CheckPort(key, value));

  Config cfg;
  // Created before any builder runs: the temporary update reads this object, and the TUN and TUIC
  // steps write into it through the same pointer.
  cfg.general = std::make_shared<General>(ParseGeneral(raw));

  std::unique_lock<std::mutex> serial;
  std::function<void()> restore;
  // Without an update hook there is nothing to restore, so the mutex is not taken and such parses
  // may run side by side.
  if (b.temporary_update) {
    serial = std::unique_lock(g_temporary_general_mu);
    // Called with the mutex already held: the hook reads the current settings to build its restore
    // action, and must not pick up another parse's temporary values.
    restore = b.temporary_update(*cfg.general);
  }
  struct Restore {
    std::function<void()>& fn;
    ~Restore() {
      // The function is empty when no update hook is bound, and calling an empty std::function
      // would throw.
      if (fn) fn();
    }
  } restore_on_return{restore};  // runs before `serial` unlocks

  // A refused UI path or name returns from here, after the temporary update, and the guard above
  // still restores the settings.
  NIMBRA_TRY(Controller controller, ParseController(raw, b.paths));
  cfg.controller = std::make_shared<Controller>(std::move(controller));

  // These sections are plain copies. The initialisers are positional, so they have to follow the
  // member order of the structs in config.h.
  cfg.experimental = std::make_shared<Experimental>(
      Experimental{raw.experimental.quic_disable_gso, raw.experimental.quic_disable_ecn, raw.experimental.ip4p_enable});
  cfg.iptables = std::make_shared<IPTables>(IPTables{raw.iptables.enable, raw.iptables.inbound_interface,
                                                     {raw.iptables.bypass.begin(), raw.iptables.bypass.end()},
                                                     raw.iptables.dns_redirect});
  cfg.ntp = std::make_shared<NTP>(NTP{raw.ntp.enable, raw.ntp.server, raw.ntp.port, raw.ntp.interval,
                                      raw.ntp.dialer_proxy, raw.ntp.write_to_system});
  cfg.profile = std::make_shared<Profile>(Profile{raw.profile.store_selected, raw.profile.store_fake_ip});
  cfg.tls = std::make_shared<TLS>(TLS{raw.tls.certificate, raw.tls.private_key, raw.tls.client_auth_type,
                                      raw.tls.client_auth_cert, raw.tls.ech_key,
                                      {raw.tls.custom_trust_cert.begin(), raw.tls.custom_trust_cert.end()}});

  // The clients the sections build trust this profile's custom roots.
  ca::PendingCertificates pending_roots(cfg.tls->custom_trust_cert);
  const SectionBuilders& s = b.builders;
  // Comes first among the builders because sub-rules, rules and tunnels look up cfg.proxies.
  // Groups or proxy providers alone also count as content, so a profile with no plain proxies
  // still needs the builder.
  NIMBRA_TRY_VOID(RunStep("proxies", s.proxies,
                          !raw.proxies.empty() || !raw.proxy_groups.empty() || !raw.proxy_providers.empty(), raw, cfg));
  NIMBRA_TRY_VOID(RunStep("listeners", s.listeners, !raw.listeners.empty(), raw, cfg));

  // Prefers the names reported by the bound functions over the profile's text, which may differ
  // from what is in use.
  log::Infoln("Geodata Loader mode: %s", b.geodata_loader ? b.geodata_loader() : raw.geodata_loader);
  log::Infoln("Geosite Matcher implementation: %s", b.geosite_matcher ? b.geosite_matcher() : raw.geosite_matcher);

  // Has to precede the sub-rule, rule, DNS and sniffer steps, whose builders are handed
  // cfg.rule_providers.
  NIMBRA_TRY_VOID(RunStep("rule-providers", s.rule_providers, !raw.rule_providers.empty(), raw, cfg));
  // Has no section of its own in the profile, hence the fixed false: without a builder this step
  // passes.
  NIMBRA_TRY_VOID(RunStep("provider-paths", s.provider_paths, false, raw, cfg));
  // Comes before the rules, which refer to entries of this table; the rules step must not replace
  // the table afterwards.
  NIMBRA_TRY_VOID(RunStep("sub-rules", s.sub_rules, !raw.sub_rules.empty(), raw, cfg));
  NIMBRA_TRY_VOID(RunStep("rules", s.rules, !raw.rules.empty(), raw, cfg));
  NIMBRA_TRY_VOID(RunStep("hosts", s.hosts, !raw.hosts.empty(), raw, cfg));

  // The probe is not run when the profile turns IPv6 off.
  if (!raw.ipv6 || (b.ipv6_probe && !b.ipv6_probe())) {
    // Edits the raw record itself, so it has to stand before the DNS and TUN steps that read these
    // fields. With ipv6 on and no probe bound, both ranges stay.
    raw.dns.fake_ip_range6.clear();
    raw.tun.inet6_address.Reset();
  }

  // The enable switch decides what counts as content here: a disabled DNS section passes without a
  // builder, though an installed builder is still called.
  NIMBRA_TRY_VOID(RunStep("dns", s.dns, raw.dns.enable, raw, cfg));
  // Follows DNS because the TUN builder is handed cfg.dns.
  NIMBRA_TRY_VOID(RunStep("tun", s.tun, raw.tun.enable, raw, cfg));
  // Set after the steps above, so a builder that runs earlier sees a default TuicServer in the
  // General.
  cfg.general->inbound.tuic_server = ParseTuicServer(raw.tuic_server);
  NIMBRA_TRY_VOID(RunStep("users", s.users, !raw.authentication.empty(), raw, cfg));
  NIMBRA_TRY_VOID(RunStep("tunnels", s.tunnels, !raw.tunnels.empty(), raw, cfg));
  NIMBRA_TRY_VOID(RunStep("sniffer", s.sniffer, raw.sniffer.enable, raw, cfg));

  // Measured on the steady clock, so a change of the system time during the parse cannot distort
  // the figure.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log::Infoln("Initial configuration complete, total time: %dms", static_cast<int64_t>(ms));
  // Set after the last step that can fail, so an error return above puts the old level back. On
  // success the profile's level stays.
  level.keep = true;
  return cfg;
}

// The source is stored on the record before the pipeline starts, so the builders can already read
// it. The record is local because ParseRawConfig may modify it.
Result<Config> Parse(std::string_view profile, std::string source) {
  NIMBRA_TRY(RawConfig raw, UnmarshalRawConfig(profile));
  raw.source = std::move(source);
  return ParseRawConfig(raw);
}

}  // namespace nimbra::config
