// Proxy providers: named, changing lists of proxies for the groups, read from
// a file, downloaded (with a local copy and periodic refresh), written inline
// in the profile, or fixed (a group's own proxies).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/provider/healthcheck.h"
#include "adapter/provider/parser.h"
#include "adapter/provider/subscription.h"
#include "common/yaml/node.h"
#include "constant/provider/provider.h"

namespace nimbra::resource {
class FetcherCore;
}

namespace nimbra::constant {
class Tunnel;
}

namespace nimbra::provider {

namespace cp = constant::provider;

inline const ErrorKind ErrNeedOneProxy{"provider need one proxy at least"};
inline const ErrorKind ErrUnsupportVehicle{"unsupport vehicle type"};
inline const ErrorKind ErrNotProvider{"not a provider of this package"};

// The operations the providers of this package add to the interface. Every
// provider is handed out through a handle that closes it on Close or, at the
// latest, when its last owner lets it go, and never twice.
class ProviderHandle : public cp::ProxyProvider {
 public:
  // Stops the health check (and the refresh of a file or HTTP provider).
  virtual Result<> Close() = 0;
  // The provider's JSON form, keys in this order: "name", "type",
  // "vehicleType", "proxies", "testUrl", "expectedStatus", "updatedAt",
  // then "subscriptionInfo" when known.
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual const HealthCheckPtr& GetHealthCheck() const = 0;
  // File or HTTP providers only: the last subscription information seen.
  virtual std::optional<SubscriptionInfo> GetSubscriptionInfo() const { return std::nullopt; }
  // File or HTTP providers only (null otherwise): the fetcher, for the vehicle
  // path, the last load time and content handed over by the control plane.
  virtual resource::FetcherCore* Fetcher() { return nullptr; }
  // The last successful load (file/HTTP), creation or update (inline), or the
  // zero time (compatible).
  virtual std::chrono::system_clock::time_point UpdatedAt() const = 0;
};

// The provider JSON of any provider built here (ErrNotProvider otherwise).
Result<std::string> MarshalJSON(const cp::ProxyProvider& p);
// Closes any provider built here; others are left alone (no error).
Result<> Close(cp::ProxyProvider& p);

// A fixed list; the health check should already hold the same list.
Result<cp::ProxyProviderPtr> NewCompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                                                   HealthCheckPtr hc);

// A file or HTTP provider; `payload` is the list used until the first load.
Result<cp::ProxyProviderPtr> NewProxySetProvider(std::string name, std::chrono::milliseconds interval,
                                                 const std::vector<yaml::Node>& payload, ProxiesParser parser,
                                                 cp::VehiclePtr vehicle, HealthCheckPtr hc);
Result<cp::ProxyProviderPtr> NewInlineProvider(std::string name, const std::vector<yaml::Node>& payload,
                                               ProxiesParser parser, HealthCheckPtr hc);

// One entry of "proxy-providers". `tunnel` is handed to every proxy built
// from the content (it may be null).
Result<cp::ProxyProviderPtr> ParseProxyProvider(std::string name, const yaml::Node& mapping,
                                                std::shared_ptr<constant::Tunnel> tunnel);

}  // namespace nimbra::provider
