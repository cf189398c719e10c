// The traffic and expiry record an HTTP subscription reports in its
// "subscription-userinfo" response header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nimbra::provider {

struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;
  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

// Never fails: unusable items are skipped (with a warning).
SubscriptionInfo NewSubscriptionInfo(std::string_view header_value);
// {"Upload":..,"Download":..,"Total":..,"Expire":..}
std::string ToJson(const SubscriptionInfo& s);

// Where the raw header values are kept between runs, by provider name.
// Until a store is installed an in-memory one serves; the engine installs
// the cache file's (CacheFileSubscriptionStore).
class SubscriptionStore {
 public:
  virtual ~SubscriptionStore() = default;
  // "" when nothing is stored.
  virtual std::string Get(const std::string& provider) = 0;
  virtual void Set(const std::string& provider, const std::string& value) = 0;
};
void SetSubscriptionStore(std::shared_ptr<SubscriptionStore> store);
std::shared_ptr<SubscriptionStore> GetSubscriptionStore();
// The "subscriptioninfo" bucket of the process-wide cache file.
std::shared_ptr<SubscriptionStore> CacheFileSubscriptionStore();

}  // namespace nimbra::provider
