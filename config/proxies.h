// The proxies step of the parse pipeline: the built-in proxies, the profile's
// proxies, its proxy providers, its groups in dependency order, the "default"
// provider of every listed proxy and group, the built-in GLOBAL selector, the
// dialer-proxy check and the proxy-name list shown to the desktop program.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "config/config.h"
#include "constant/adapters.h"

namespace nimbra::constant {
class Tunnel;
}

namespace nimbra::config {

struct ProxiesOptions {
  // Handed to every proxy and provider for the connections they make on the
  // engine's behalf (may be null).
  std::shared_ptr<constant::Tunnel> tunnel;
};

// Fills cfg.proxies and cfg.providers; on success also replaces the
// proxy-name list. Reorders raw.proxy_groups into dependency order.
Result<> BuildProxiesSection(RawConfig& raw, Config& cfg, const ProxiesOptions& opts = {});
// BuildProxiesSection bound to its options, for SetSectionBuilders.
SectionBuilder ProxiesSectionBuilder(ProxiesOptions opts);

// Reorders the group maps so that every group comes after the groups its
// "proxies" name; fails on duplicate names and on loops (naming the groups on
// and between loops). Independent groups keep their profile order.
Result<> ProxyGroupsDagSort(std::vector<OptionMap>& groups);

// Every dialer proxy must exist and no chain of them may loop.
Result<> ValidateDialerProxies(const std::map<std::string, constant::ProxyPtr>& proxies);

// The names the desktop program lists: DIRECT, REJECT, the profile's proxies,
// then its groups, in profile order. Shared, never modified once set.
void SetProxyNameList(std::vector<std::string> names);
std::shared_ptr<const std::vector<std::string>> GetProxyNameList();

}  // namespace nimbra::config
