#include "log/log.h"
#include "tunnel/tunnel.h"

namespace nimbra::tunnel {

namespace {

bool UpToDate(const ProviderMap& providers, const std::map<std::string, uint32_t>& versions) {
  if (providers.size() != versions.size()) return false;
  for (const auto& [name, p] : providers) {
    auto it = versions.find(name);
    if (it == versions.end() || it->second != p->Version()) return false;
  }
  return true;
}

}  // namespace

ProxyMapPtr Tunnel::AllProxies() {
  auto t = Snapshot();
  std::lock_guard lock(cache_mu_);
  if (all_proxies_ && provider_versions_ && cache_base_ == t->proxies && UpToDate(*t->providers, *provider_versions_))
    return all_proxies_;
  auto all = std::make_shared<ProxyMap>(*t->proxies);
  auto versions = std::make_shared<std::map<std::string, uint32_t>>();
  for (const auto& [name, provider] : *t->providers) {
    (*versions)[name] = provider->Version();
    for (const auto& p : provider->Proxies()) {
      // Name lookups (group selection, delay tests) must keep reaching the
      // configured proxy or group; a subscription cannot take over "GLOBAL".
      if (auto it = t->proxies->find(p->Name()); it != t->proxies->end()) {
        // A group's own provider and the "default" one hold the configured
        // proxies themselves: nothing is shadowed.
        if (it->second == p) continue;
        log::Warnln("[Provider] %s: proxy %s has the name of a configured proxy or group and is left out of the "
                    "name lookups",
                    name, p->Name());
        continue;
      }
      all->emplace(p->Name(), p);
    }
  }
  all_proxies_ = std::move(all);
  provider_versions_ = std::move(versions);
  cache_base_ = t->proxies;
  return all_proxies_;
}

}  // namespace nimbra::tunnel
