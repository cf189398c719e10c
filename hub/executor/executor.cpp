#include "hub/executor/executor.h"

#include <malloc.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/outboundgroup/groups.h"
#include "adapter/proxy.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "component/auth/auth.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/geodata/geodata.h"
#include "component/geodata/init.h"
#include "component/http/http.h"
#include "component/iface/iface.h"
#include "component/inbound/listen.h"
#include "component/keepalive/keepalive.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/profile/profile.h"
#include "component/resolver/hosts_table.h"
#include "component/resolver/resolver.h"
#include "component/resource/vehicle.h"
#include "component/sniffer/sniffer.h"
#include "component/updater/ui.h"
#include "config/dns.h"
#include "config/fakeip.h"
#include "config/hosts.h"
#include "config/tun.h"
#include "constant/provider/provider.h"
#include "dns/enhancer.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "listener/inbound/access.h"
#include "listener/inner/inner.h"
#include "listener/listener.h"
#include "listener/socks/listener.h"
#include "log/log.h"
#include "ntp/ntp/service.h"
#include "transport/quic/connection.h"
#include "tunnel/tunnel.h"

namespace nimbra::hub::executor {

namespace {

using namespace std::chrono_literals;

std::mutex g_hook_mu;
std::function<void(const std::string&)> g_loaded_hook;

void LoadedHook(const std::string& name) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_loaded_hook;
  }
  if (hook) hook(name);
}

// One apply from its start to its switch or its discard. The desktop
// program is told a provider loaded only once it can be asked for it (after
// the switch), and never about a provider of a discarded profile.
class Stage {
 public:
  explicit Stage(tunnel::TablesPtr t) : tables(std::move(t)) {}

  const tunnel::TablesPtr tables;
  task::Event superseded;  // a newer apply started
  task::Event finished;    // switched or discarded

  void Loaded(const std::string& name) {
    {
      std::lock_guard lock(mu_);
      if (state_ == State::Discarded) return;
      if (state_ == State::Preparing) {
        loaded_.push_back(name);
        return;
      }
    }
    LoadedHook(name);
  }
  // The names loaded while it was prepared.
  std::vector<std::string> End(bool switched) {
    std::lock_guard lock(mu_);
    state_ = switched ? State::Switched : State::Discarded;
    return std::exchange(loaded_, {});
  }

 private:
  enum class State { Preparing, Switched, Discarded };
  std::mutex mu_;
  State state_ = State::Preparing;
  std::vector<std::string> loaded_;
};
using StagePtr = std::shared_ptr<Stage>;

// The newest apply. Its lock makes every start and every switch one step:
// an apply's start marks the one before it superseded, and only the newest
// switches, so two applies are never installed half each. It is never held
// across a suspension.
std::mutex g_stage_mu;
StagePtr g_stage;

// General members no component owns: the TUN and TUIC records the listener
// layer was last handed and the two data-file update values, which only the
// general view reports.
struct Unowned {
  listener::config::Tun tun;
  config::TuicServer tuic_server;
  bool geo_auto_update = false;
  int geo_update_interval = 0;
};
std::mutex g_unowned_mu;
Unowned g_unowned;

// Records a step whose component is missing when the configuration holds
// something for it.
struct Missing {
  std::vector<std::string> names;
  void Step(std::string_view name, bool has_content) {
    if (!has_content) return;
    log::Print(log::LogLevel::WARNING, fmt::format("{} not applied: component not available", name));
    names.emplace_back(name);
  }
};

void ResetCertificates(const config::Config& cfg) {
  ca::ResetCertificate();
  if (!cfg.tls) return;
  for (const auto& cert : cfg.tls->custom_trust_cert) {
    auto r = ca::AddCertificate(cert);
    if (!r) log::Print(log::LogLevel::WARNING, fmt::format("{}\nadd error: {}", cert, r.error().Message()));
  }
}

// The two QUIC switches only ever turn features of the QUIC layer off, for
// the connections and listeners made after the apply: segmentation offload
// of its sends and ECN (off unless the profile turns it on).
void UpdateExperimental(const config::Config& cfg) {
  resolver::SetIP4PEnable(cfg.experimental && cfg.experimental->ip4p_enable);
  const auto& e = cfg.experimental;
  quic::SetSwitches({.disable_gso = e && e->quic_disable_gso, .disable_ecn = !e || e->quic_disable_ecn});
}

void UpdateUsers(const config::Config& cfg) {
  std::vector<auth::AuthUser> users;
  users.reserve(cfg.users.size());
  for (const auto& u : cfg.users) users.push_back({u.user, u.pass});
  auto a = auth::NewAuthenticator(users);
  bool on = a != nullptr;
  socks::DefaultAuthStore()->SetAuthenticator(std::move(a));
  if (on) log::Print(log::LogLevel::INFO, "Authentication of local server updated");
}

sniffer::Config SnifferConfig(const config::Config& cfg) {
  sniffer::Config sc;
  if (cfg.sniffer) {
    const auto& c = *cfg.sniffer;
    sc.enable = c.enable;
    for (const auto& [kind, one] : c.sniffers) sc.sniffers[kind] = {one.override_dest, one.ports};
    sc.force_domain = c.force_domain;
    sc.skip_src_address = c.skip_src_address;
    sc.skip_dst_address = c.skip_dst_address;
    sc.skip_domain = c.skip_domain;
    sc.force_dns_mapping = c.force_dns_mapping;
    sc.parse_pure_ip = c.parse_pure_ip;
  }
  return sc;
}

// The routing tables of the profile, not yet in effect.
tunnel::TablesPtr TablesOf(const config::Config& cfg) {
  auto [dispatcher, err] = sniffer::Dispatcher::New(SnifferConfig(cfg));
  if (err) log::Warnln("initial sniffer failed, err:%v", err->Message());
  return tunnel::Tunnel::BuildTables(tunnel::ProxyMap(cfg.proxies.begin(), cfg.proxies.end()),
                                     tunnel::ProviderMap(cfg.providers.begin(), cfg.providers.end()), cfg.rules,
                                     std::shared_ptr<const tunnel::SubRuleMap>(cfg.sub_rules),
                                     tunnel::RuleProviderMap(cfg.rule_providers.begin(), cfg.rule_providers.end()),
                                     dispatcher);
}

// The profile's table becomes the resolver's own trie. A stored ".x" is
// walked as "+.x", which would also overwrite the bare "x" entry, so it is
// put back under its stored form.
void UpdateHosts(const config::Config& cfg) {
  auto t = std::make_shared<trie::DomainTrie<resolver::HostValue>>();
  if (cfg.hosts) {
    cfg.hosts->trie.Foreach([&](std::string_view pattern, const config::HostValue& v) {
      std::string key(pattern);
      if (key.starts_with("+.")) key.erase(0, 1);
      resolver::HostValue hv{v.is_domain, v.ips, v.domain};
      if (auto r = t->Insert(key, std::move(hv)); !r)
        log::Print(log::LogLevel::WARNING, fmt::format("hosts entry {}: {}", key, r.error().Message()));
      return true;
    });
    t->Optimize();
  }
  resolver::SetHostsTable(std::make_shared<const resolver::Hosts>(std::move(t)));
}

// What the engine's own requests take from the profile (the user agent,
// ETags, the data-file loaders and URLs); the provider loads of an apply
// need the new profile's before its switch.
void UpdateRequestSettings(const config::General& g) {
  geodata::SetGeodataMode(g.geodata_mode);
  geodata::SetLoader(g.geodata_loader);
  geodata::SetSiteMatcher(g.geosite_matcher);
  geodata::SetGeoXUrl({g.geox_url.geoip, g.geox_url.mmdb, g.geox_url.asn, g.geox_url.geosite});
  http::SetUA(g.global_ua);
  resource::SetETag(g.etag_support);
}

void UpdateGeneral(const config::General& g, bool logging) {
  tunnel::Default().SetMode(static_cast<tunnel::TunnelMode>(g.mode));
  tunnel::Default().SetFindProcessMode(process::FindProcessMode(static_cast<int32_t>(g.find_process_mode)));
  resolver::SetIPv6Disabled(!g.ipv6);
  dialer::SetTcpConcurrent(g.tcp_concurrent);
  if (logging && g.tcp_concurrent) log::Print(log::LogLevel::INFO, "Use tcp concurrent");
  inbound::SetTfo(g.inbound.inbound_tfo);
  inbound::SetMPTCP(g.inbound.inbound_mptcp);
  keepalive::SetKeepAliveIdle(std::chrono::seconds(g.keep_alive_idle));
  keepalive::SetKeepAliveInterval(std::chrono::seconds(g.keep_alive_interval));
  keepalive::SetDisableKeepAlive(g.disable_keep_alive);
  adapter::SetUnifiedDelay(g.unified_delay);
  dialer::SetGlobalInterface(g.interface_name);
  dialer::SetGlobalRoutingMark(g.routing_mark);
  if (logging && g.routing_mark > 0) log::Print(log::LogLevel::INFO, fmt::format("Use routing mark: {:#x}", g.routing_mark));
  iface::FlushCache();
  UpdateRequestSettings(g);
  std::lock_guard lock(g_unowned_mu);
  g_unowned.tun = g.inbound.tun;
  g_unowned.tuic_server = g.inbound.tuic_server;
}

void UpdateNTP(const config::Config& cfg) {
  if (!cfg.ntp || !cfg.ntp->enable) {
    ntp::ReCreateNTPService("", 0, "", false);
    return;
  }
  const auto& n = *cfg.ntp;
  std::string host = n.server.find(':') != std::string::npos ? "[" + n.server + "]" : n.server;
  std::string addr = n.server.empty() ? std::string() : fmt::format("{}:{}", host, n.port);
  ntp::ReCreateNTPService(addr, n.interval, n.dialer_proxy, n.write_to_system);
}

std::vector<dns::NameServer> NameServers(const std::vector<dns::ParsedNameServer>& in) {
  std::vector<dns::NameServer> out;
  out.reserve(in.size());
  for (const auto& s : in) {
    dns::NameServer d;
    d.Net = s.net;
    d.Addr = s.addr;
    d.ProxyName = s.proxy_name;
    d.Params = s.params;
    d.PreferH3 = s.prefer_h3;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<dns::Policy> Policies(const std::vector<config::Policy>& in) {
  std::vector<dns::Policy> out;
  out.reserve(in.size());
  for (const auto& p : in) {
    dns::Policy d;
    d.Domain = p.domain;
    d.Matcher = p.matcher;
    if (p.nameservers) d.NameServers = NameServers(*p.nameservers);
    out.push_back(std::move(d));
  }
  return out;
}

// A resolver of the set is used only when it has a main upstream.
resolver::ResolverPtr UsableOr(const dns::ResolverPtr& r, resolver::ResolverPtr fallback) {
  if (r && r->Invalid()) return r;
  return fallback;
}

void UpdateDNS(const config::Config& cfg, bool general_ipv6) {
  if (!cfg.dns || !cfg.dns->enable) {
    resolver::SetMainResolver(nullptr);
    resolver::SetActiveEnhancer(nullptr);
    resolver::SetActiveDNSService(nullptr);
    resolver::SetProxyServerResolver(nullptr);
    resolver::SetDirectConnResolver(nullptr);
    dns::ReCreateServer("", nullptr);
    return;
  }
  const auto& d = *cfg.dns;
  bool ipv6 = d.ipv6 && general_ipv6;
  dns::Config c;
  c.MainNameServer = NameServers(d.nameserver);
  c.FallbackNameServer = NameServers(d.fallback);
  c.DefaultNameserver = NameServers(d.default_nameserver);
  c.ProxyServerNameserver = NameServers(d.proxy_server_nameserver);
  c.DirectNameServer = NameServers(d.direct_nameserver);
  c.DirectFollowPolicy = d.direct_follow_policy;
  c.IPv6Timeout = d.ipv6_timeout;
  c.FallbackIPFilter.assign(d.fallback_ip_filter.begin(), d.fallback_ip_filter.end());
  c.FallbackDomainFilter.assign(d.fallback_domain_filter.begin(), d.fallback_domain_filter.end());
  c.NameServerPolicy = Policies(d.nameserver_policy);
  c.ProxyServerPolicy = Policies(d.proxy_server_policy);
  c.CacheAlgorithm = d.cache_algorithm;
  c.CacheMaxSize = d.cache_max_size;
  // The resolver takes no IPv6 switch of its own: the process-wide one
  // (updateGeneral) and the enhancer carry it.
  auto set = dns::NewResolver(c);
  fakeip::SkipperPtr skipper = d.fake_ip_skipper ? config::FakeIPSkipperOf(*d.fake_ip_skipper) : nullptr;
  auto enhancer =
      dns::NewEnhancer(ipv6, d.enhanced_mode, d.fake_ip_pool, d.fake_ip_pool6, skipper, d.fake_ip_ttl, d.use_hosts);
  if (auto old = std::dynamic_pointer_cast<dns::ResolverEnhancer>(resolver::ActiveEnhancer())) enhancer->PatchFrom(*old);
  auto service = dns::NewService(set, enhancer);
  resolver::SetMainResolver(set);
  resolver::SetActiveEnhancer(enhancer);
  resolver::SetActiveDNSService(service);
  resolver::SetSystemHostsWanted(d.use_system_hosts);
  resolver::SetProxyServerResolver(UsableOr(set->ProxyResolver, set->Main));
  resolver::SetDirectConnResolver(UsableOr(set->DirectResolver, set->Main));
  dns::ReCreateServer(d.listen, service);
}

void UpdateTunnels(const config::Config& cfg) {
  std::vector<listener::config::Tunnel> tunnels;
  tunnels.reserve(cfg.tunnels.size());
  for (const auto& t : cfg.tunnels) tunnels.push_back({t.network, t.address, t.target, t.proxy});
  listener::PatchTunnel(tunnels, tunnel::Default());
}

// From here on the shared HTTP request function routes the core's own
// requests through the tunnel; a hand-off that cannot be made dials directly.
Task<Result<net::ConnPtr>> InnerDial(task::Context ctx, std::string host, uint16_t port, std::string proxy) {
  auto conn = inner::HandleTcp(tunnel::Default().EngineRequests(), net::JoinHostPort(host, std::to_string(port)), proxy);
  if (conn) co_return std::move(*conn);
  auto direct = co_await http::DialDirect(std::move(ctx), std::move(host), port);
  co_return direct;
}

void InitInnerTcp() { http::SetDialer(InnerDial); }

// Waits for the first loads at most 5 s, or until a newer apply starts; a
// load that takes longer goes on and puts its content in when it ends.
template <typename Map>
Task<void> LoadProvider(const Map& providers, StagePtr stage) {
  if (providers.empty()) co_return;
  auto wg = std::make_shared<task::WaitGroup>();
  auto done = std::make_shared<task::Event>();
  auto ex = co_await asio::this_coro::executor;
  for (const auto& [name, p] : providers) {
    wg->Add();
    task::Spawn(ex, [](auto p, std::shared_ptr<task::WaitGroup> wg, StagePtr stage) -> Task<void> {
      struct Done {
        task::WaitGroup& wg;
        ~Done() { wg.Done(); }
      } d{*wg};
      std::string name = p->Name();
      bool compatible = p->VehicleType() == constant::provider::VehicleType::Compatible;
      log::Print(log::LogLevel::INFO,
                 fmt::format("Start initial {}provider {}", compatible ? "compatible " : "", name));
      auto r = co_await p->Initial();
      if (r) {
        stage->Loaded(name);
        co_return;
      }
      bool proxy = p->Type() == constant::provider::ProviderType::Proxy;
      log::Print(log::LogLevel::WARNING, fmt::format("initial {} provider {} error: {}", proxy ? "proxy" : "rule",
                                                     name, r.error().Message()));
    }(p, wg, stage), "provider initial");
  }
  task::Spawn(ex, [](std::shared_ptr<task::WaitGroup> wg, std::shared_ptr<task::Event> done) -> Task<void> {
    co_await wg->Wait();
    done->Set();
  }(wg, done), "provider waiter");
  asio::steady_timer timer(ex, 5s);
  using namespace boost::asio::experimental::awaitable_operators;
  auto which = co_await (done->Wait() || timer.async_wait(asio::use_awaitable) || stage->superseded.Wait());
  if (which.index() == 1)
    log::Print(log::LogLevel::WARNING, "provider initial loading exceeded 5s, continue without waiting");
}

bool StoresSelected(const config::Config& cfg) { return cfg.profile && cfg.profile->store_selected; }

// The stored selections go back into the profile's selectable groups,
// unchecked: a member that no longer exists is still forced. Whether
// selections are stored changes only with the switch.
void UpdateProfile(const config::Config& cfg) {
  if (!StoresSelected(cfg)) return;
  auto selected = cachefile::Cache()->SelectedMap();
  if (!selected) return;
  for (const auto& [name, proxy] : cfg.proxies) {
    auto it = selected->find(name);
    if (it == selected->end() || !proxy) continue;
    auto group = std::dynamic_pointer_cast<outboundgroup::SelectAble>(proxy->Adapter());
    if (group) group->ForceSet(it->second);
  }
}

// The web-UI updater of this configuration serves POST /upgrade/ui; a
// configured dashboard that is missing is installed (AutoDownloadUI) before
// the apply ends.
std::shared_ptr<updater::UIUpdater> UpdateUpdater(const config::Config& cfg) {
  if (cfg.general) {
    std::lock_guard lock(g_unowned_mu);
    g_unowned.geo_auto_update = cfg.general->geo_auto_update;
    g_unowned.geo_update_interval = cfg.general->geo_update_interval;
  }
  config::Controller none;
  const auto& c = cfg.controller ? *cfg.controller : none;
  auto ui = std::make_shared<updater::UIUpdater>(c.external_ui, c.external_ui_url, c.external_ui_name);
  updater::SetCurrentUI(ui);
  return ui;
}

// The start of an apply: what its provider loads need from the new profile
// goes into effect (the log level, certificates, request settings), its
// tables route the engine's own requests, and the apply before it, if still
// preparing, is superseded. The running tables keep serving everything else.
StagePtr Begin(const config::Config& cfg) {
  auto stage = std::make_shared<Stage>(TablesOf(cfg));
  StagePtr before;
  {
    std::lock_guard lock(g_stage_mu);
    before = std::exchange(g_stage, stage);
    if (cfg.general) log::SetLevel(cfg.general->log_level);
    ResetCertificates(cfg);
    if (cfg.general) UpdateRequestSettings(*cfg.general);
    InitInnerTcp();
    tunnel::Default().Stage(stage->tables);
  }
  if (before) before->superseded.Set();
  return stage;
}

// The switch: every step that decides connections, one after another with no
// suspension between them, and only for the newest apply. Returns the UI
// updater it installed (null: discarded).
std::shared_ptr<updater::UIUpdater> Switch(const config::Config& cfg, const StagePtr& stage) {
  std::vector<std::string> loaded;
  std::shared_ptr<updater::UIUpdater> ui;
  bool newest = false;
  {
    std::lock_guard lock(g_stage_mu);
    newest = g_stage == stage;
    if (newest) {
      auto& tun = tunnel::Default();
      UpdateExperimental(cfg);
      UpdateUsers(cfg);
      profile::StoreSelectedSwitch().store(StoresSelected(cfg));
      tun.Install(stage->tables);
      bool sniffing = cfg.sniffer && cfg.sniffer->enable;
      log::Print(log::LogLevel::INFO, sniffing ? "Sniffer is loaded and working" : "Sniffer is closed");
      UpdateHosts(cfg);
      if (cfg.general) UpdateGeneral(*cfg.general, true);
      UpdateNTP(cfg);
      UpdateDNS(cfg, cfg.general && cfg.general->ipv6);
      UpdateTunnels(cfg);
      ui = UpdateUpdater(cfg);
      tun.OnRunning();
    }
    loaded = stage->End(newest);
  }
  stage->finished.Set();
  for (const auto& name : loaded) LoadedHook(name);
  return ui;
}

// A discarded apply returns once the newest has switched, so its caller
// finds the newest profile in effect.
Task<void> Settle() {
  for (;;) {
    StagePtr newest;
    {
      std::lock_guard lock(g_stage_mu);
      newest = g_stage;
    }
    if (newest->finished.IsSet()) co_return;
    co_await newest->finished.Wait();
  }
}

}  // namespace

Task<std::vector<std::string>> ApplyConfig(const config::Config& cfg) {
  Missing m;
  auto stage = Begin(cfg);
  co_await LoadProvider(cfg.providers, stage);
  if (!stage->superseded.IsSet()) {
    UpdateProfile(cfg);
    co_await LoadProvider(cfg.rule_providers, stage);
  }
  auto ui = Switch(cfg, stage);
  if (!ui) {
    log::Print(log::LogLevel::INFO, "configuration discarded: a newer one arrived before its providers had loaded");
    co_await Settle();
    co_return std::move(m.names);
  }
  ::malloc_trim(0);
  co_await ui->AutoDownloadUI();
  resolver::ResetConnection();
  co_return std::move(m.names);
}

namespace {

template <typename P>
config::List<config::Prefix> PrefixesOf(const P& list) {
  config::List<config::Prefix> out;
  for (const auto& p : list) out.push_back(config::Prefix{p.addr, p.bits});
  return out;
}

}  // namespace

config::General GetGeneral() {
  config::General g;
  auto& in = g.inbound;
  auto ports = listener::GetPorts();
  in.port = ports.Port;
  in.socks_port = ports.SocksPort;
  in.redir_port = ports.RedirPort;
  in.tproxy_port = ports.TProxyPort;
  in.mixed_port = ports.MixedPort;
  in.shadowsocks_config = ports.ShadowSocksConfig;
  in.vmess_config = ports.VmessConfig;
  if (auto a = socks::DefaultAuthStore()->Authenticator()) in.authentication = a->Users();
  in.skip_auth_prefixes = PrefixesOf(inbound::SkipAuthPrefixes());
  in.lan_allowed_ips = PrefixesOf(inbound::AllowedIPs());
  in.lan_disallowed_ips = PrefixesOf(inbound::DisAllowedIPs());
  in.allow_lan = listener::AllowLan();
  in.bind_address = listener::BindAddress();
  in.inbound_tfo = inbound::Tfo();
  in.inbound_mptcp = inbound::MPTCP();
  {
    std::lock_guard lock(g_unowned_mu);
    // The running TUN's record; before the listener layer was handed any,
    // the profile's.
    auto running = listener::GetTunConf();
    in.tun = running == listener::config::Tun{} ? g_unowned.tun : running;
    in.tuic_server = g_unowned.tuic_server;
    g.geo_auto_update = g_unowned.geo_auto_update;
    g.geo_update_interval = g_unowned.geo_update_interval;
  }
  auto& tun = tunnel::Default();
  g.mode = static_cast<config::TunnelMode>(tun.Mode());
  g.unified_delay = adapter::UnifiedDelay();
  g.log_level = log::Level();
  g.ipv6 = !resolver::IPv6Disabled();
  g.interface_name = dialer::GlobalInterface();
  g.routing_mark = dialer::GlobalRoutingMark();
  auto urls = geodata::GetGeoXUrl();
  g.geox_url = {urls.geoip, urls.mmdb, urls.asn, urls.geosite};
  g.geodata_mode = geodata::GeodataMode();
  g.geodata_loader = geodata::LoaderName();
  g.geosite_matcher = geodata::SiteMatcher();
  g.tcp_concurrent = dialer::GetTcpConcurrent();
  g.find_process_mode = static_cast<config::FindProcessMode>(tun.GetFindProcessMode().Value());
  g.sniffing = tun.IsSniffing();
  g.global_ua = http::UA();
  g.etag_support = resource::ETag();
  g.keep_alive_idle = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(keepalive::KeepAliveIdle()).count());
  g.keep_alive_interval =
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(keepalive::KeepAliveInterval()).count());
  g.disable_keep_alive = keepalive::DisableKeepAlive();
  return g;
}

Result<config::Config> ParseWithBytes(std::string_view bytes) { return config::Parse(bytes); }

Result<config::Config> ParseWithPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Fail(Error::FromErrno(ENOENT, "stat " + path));
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Fail(Error::FromErrno(errno, "open " + path));
  std::string data;
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) return Fail(Error::New("read " + path + ": read error"));
  if (data.empty()) return Failf("configuration file {} is empty", path);
  return config::Parse(data, path);
}

void Shutdown() {
  // The listener layer runs no TUN inbound here, so there is none to close.
  resolver::StoreFakePoolState();
  log::Print(log::LogLevel::WARNING, "Kestrum shutting down");
}

void SetProviderLoadedHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_loaded_hook = std::move(hook);
}

void BindTemporaryUpdateGeneral() {
  config::SetTemporaryUpdateGeneral([](const config::General& g) -> std::function<void()> {
    auto snapshot = std::make_shared<config::General>(GetGeneral());
    UpdateGeneral(g, false);
    return [snapshot] { UpdateGeneral(*snapshot, false); };
  });
}

}  // namespace nimbra::hub::executor
