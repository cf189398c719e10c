#include "hub/executor/executor.h"

#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/proxy.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "config/dns.h"
#include "config/tun.h"
#include "constant/provider/provider.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace nimbra::hub::executor {

namespace {

using namespace std::chrono_literals;

// The apply lock: a flag rather than a mutex, because the apply suspends while
// providers load and a thread-owned mutex must not be held across that.
std::atomic<bool> g_applying{false};

std::mutex g_hook_mu;
std::function<void(const std::string&)> g_loaded_hook;

// What updateGeneral was last handed, for the members whose owning component
// is not part of the engine yet (the general view reports them from here).
std::mutex g_general_mu;
config::General g_general;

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

void ResetCertificates(const config::Config& cfg, Missing& m) {
  m.Step("custom-trust-cert", cfg.tls && !cfg.tls->custom_trust_cert.empty());
}

// The QUIC switches and IP4P conversion: wired with the QUIC layer and the
// resolver (neither exists yet, so nothing they would change runs).
void UpdateExperimental(const config::Config&) {}

void UpdateUsers(const config::Config& cfg, Missing& m) { m.Step("authentication", !cfg.users.empty()); }

void UpdateProxies(const config::Config& cfg) {
  tunnel::ProxyMap proxies(cfg.proxies.begin(), cfg.proxies.end());
  tunnel::ProviderMap providers(cfg.providers.begin(), cfg.providers.end());
  tunnel::Default().UpdateProxies(std::move(proxies), std::move(providers));
}

void UpdateRules(const config::Config& cfg) {
  tunnel::SubRuleMap sub(cfg.sub_rules.begin(), cfg.sub_rules.end());
  tunnel::RuleProviderMap rp(cfg.rule_providers.begin(), cfg.rule_providers.end());
  tunnel::Default().UpdateRules(cfg.rules, std::move(sub), std::move(rp));
}

// The sniffing dispatcher is not part of the engine yet: none is installed,
// and an enabled sniffer is reported.
void UpdateSniffer(const config::Config& cfg, Missing& m) {
  tunnel::Default().UpdateSniffer(nullptr);
  bool on = cfg.sniffer && cfg.sniffer->enable;
  m.Step("sniffer", on);
  log::Print(log::LogLevel::INFO, on ? "Sniffer is loaded and working" : "Sniffer is closed");
}

void UpdateHosts(const config::Config&) {
  // The resolver's hosts table: wired with the resolver.
}

void UpdateGeneral(const config::General& g, bool logging) {
  tunnel::Default().SetMode(static_cast<tunnel::TunnelMode>(g.mode));
  tunnel::Default().SetFindProcessMode(process::FindProcessMode(static_cast<int32_t>(g.find_process_mode)));
  adapter::SetUnifiedDelay(g.unified_delay);
  // Dialer, keep-alive, interface table, geodata, HTTP client and resource
  // fetcher settings: kept here until their components take them.
  config::General stored = g;
  if (stored.geodata_loader == "memc") stored.geodata_loader = "memconservative";
  stored.geosite_matcher =
      stored.geosite_matcher == "mph" || stored.geosite_matcher == "hybrid" ? "mph" : "succinct";
  {
    std::lock_guard lock(g_general_mu);
    g_general = std::move(stored);
  }
  if (logging && g.tcp_concurrent) log::Print(log::LogLevel::INFO, "Use tcp concurrent");
  if (logging && g.routing_mark > 0) log::Print(log::LogLevel::INFO, fmt::format("Use routing mark: {:#x}", g.routing_mark));
}

void UpdateNTP(const config::Config& cfg, Missing& m) { m.Step("ntp", cfg.ntp && cfg.ntp->enable); }
void UpdateDNS(const config::Config& cfg, Missing& m) { m.Step("dns", cfg.dns && cfg.dns->enable); }
void UpdateTunnels(const config::Config& cfg, Missing& m) { m.Step("tunnels", !cfg.tunnels.empty()); }
void InitInnerTcp() {
  // The internal hand-off of the core's own requests: wired with the listener layer.
}

template <typename Map>
Task<void> LoadProvider(const Map& providers) {
  if (providers.empty()) co_return;
  auto wg = std::make_shared<task::WaitGroup>();
  auto done = std::make_shared<task::Event>();
  auto ex = co_await asio::this_coro::executor;
  for (const auto& [name, p] : providers) {
    wg->Add();
    task::Spawn(ex, [](auto p, std::shared_ptr<task::WaitGroup> wg) -> Task<void> {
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
        std::function<void(const std::string&)> hook;
        {
          std::lock_guard lock(g_hook_mu);
          hook = g_loaded_hook;
        }
        if (hook) hook(name);
        co_return;
      }
      bool proxy = p->Type() == constant::provider::ProviderType::Proxy;
      log::Print(log::LogLevel::WARNING, fmt::format("initial {} provider {} error: {}", proxy ? "proxy" : "rule",
                                                     name, r.error().Message()));
    }(p, wg), "provider initial");
  }
  task::Spawn(ex, [](std::shared_ptr<task::WaitGroup> wg, std::shared_ptr<task::Event> done) -> Task<void> {
    co_await wg->Wait();
    done->Set();
  }(wg, done), "provider waiter");
  asio::steady_timer timer(ex, 5s);
  using namespace boost::asio::experimental::awaitable_operators;
  auto which = co_await (done->Wait() || timer.async_wait(asio::use_awaitable));
  if (which.index() == 1)
    log::Print(log::LogLevel::WARNING, "provider initial loading exceeded 5s, continue without waiting");
}

// Restoring stored selections needs the cache file: wired with it (until
// then no selection was ever stored, so there is nothing to restore).
void UpdateProfile(const config::Config&) {}

void UpdateUpdater(const config::Config&) {
  // The UI updater: wired with the REST controller.
}

void ResetResolverConnections() {
  // Wired with the resolver.
}

}  // namespace

Task<std::vector<std::string>> ApplyConfig(const config::Config& cfg) {
  while (g_applying.exchange(true, std::memory_order_acquire)) {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  struct Release {
    ~Release() { g_applying.store(false, std::memory_order_release); }
  } release;
  Missing m;
  auto& tun = tunnel::Default();
  if (cfg.general) log::SetLevel(cfg.general->log_level);
  tun.OnSuspend();
  ResetCertificates(cfg, m);
  UpdateExperimental(cfg);
  UpdateUsers(cfg, m);
  UpdateProxies(cfg);
  UpdateRules(cfg);
  UpdateSniffer(cfg, m);
  UpdateHosts(cfg);
  if (cfg.general) UpdateGeneral(*cfg.general, true);
  UpdateNTP(cfg, m);
  UpdateDNS(cfg, m);
  UpdateTunnels(cfg, m);
  tun.OnInnerLoading();
  InitInnerTcp();
  co_await LoadProvider(cfg.providers);
  UpdateProfile(cfg);
  co_await LoadProvider(cfg.rule_providers);
  ::malloc_trim(0);
  tun.OnRunning();
  UpdateUpdater(cfg);
  ResetResolverConnections();
  co_return std::move(m.names);
}

config::General GetGeneral() {
  config::General g;
  {
    std::lock_guard lock(g_general_mu);
    g = g_general;
  }
  auto& tun = tunnel::Default();
  g.mode = static_cast<config::TunnelMode>(tun.Mode());
  g.find_process_mode = static_cast<config::FindProcessMode>(tun.GetFindProcessMode().Value());
  g.sniffing = tun.IsSniffing();
  g.unified_delay = adapter::UnifiedDelay();
  g.log_level = log::Level();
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
  return ParseWithBytes(data);
}

void Shutdown() {
  // Closing the TUN inbound and storing the fake-IP pool state are wired
  // with the listener layer and the resolver.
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
