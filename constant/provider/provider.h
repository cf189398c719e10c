// Providers: named sources of proxies or rules, with the vehicle that reads
// their content, and the view of the tunnel that providers have.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/task/context.h"
#include "common/utils/hash.h"
#include "constant/adapters.h"
#include "constant/rule.h"

namespace nimbra::utils {
template <typename T>
class Callback;
}

namespace nimbra::constant::provider {

enum class ProviderType : int32_t { Proxy = 0, Rule = 1 };
std::string_view ToString(ProviderType t);  // else "Unknown"

enum class VehicleType : int32_t { File = 0, HTTP = 1, Compatible = 2, Inline = 3 };
std::string_view ToString(VehicleType t);  // else "Unknown"

enum class RuleBehavior : int32_t { Domain = 0, IPCIDR = 1, Classical = 2 };
std::string_view ToString(RuleBehavior b);  // else "Unknown"
// The behaviour field of the binary rule-set format.
inline uint8_t Byte(RuleBehavior b) { return static_cast<uint8_t>(b); }
// Exact case: "domain", "ipcidr", "classical"; else "unsupported behavior type: <text>".
Result<RuleBehavior> ParseBehavior(std::string_view s);

enum class RuleFormat : int32_t { YamlRule = 0, TextRule = 1, MrsRule = 2 };
std::string_view ToString(RuleFormat f);  // else "Unknown"
// Exact case: "" and "yaml", "text", "mrs"; else "unsupported format type: <text>".
Result<RuleFormat> ParseRuleFormat(std::string_view s);

class Provider {
 public:
  virtual ~Provider() = default;
  // The first load.
  virtual Task<Result<>> Initial() = 0;
  virtual const std::string& Name() const = 0;
  virtual ProviderType Type() const = 0;
  // Reloads now.
  virtual Task<Result<>> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
};

class ProxyProvider : public Provider {
 public:
  virtual int Count() const = 0;
  // Health check of all its proxies.
  virtual Task<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // Adds a group's test to the provider's checks; interval in whole seconds.
  virtual void RegisterHealthCheckTask(std::string url, const utils::IntRanges<uint16_t>& expected,
                                       std::string filter, uint32_t interval) = 0;
  // Marks the provider as used.
  virtual void Touch() = 0;
  // Increased by one each time the proxy list is replaced.
  virtual uint32_t Version() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  virtual int Count() const = 0;
  // Same deferral protocol as Rule::Match (see constant/rule.h).
  virtual bool Match(Metadata& m, const RuleMatchHelper& helper) const = 0;
  // The behaviour-specific matcher.
  virtual std::any Strategy() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// The bytes a vehicle read and their digest.
struct VehicleContent {
  std::string bytes;
  utils::HashType hash;
};

// Where a provider's content comes from.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  virtual std::string Path() const = 0;
  virtual std::string Proxy() const = 0;
  // `held` is the digest of the content already held (an HTTP vehicle may then
  // answer "unchanged" with empty bytes).
  virtual Task<Result<VehicleContent>> Read(task::Context ctx, utils::HashType held) = 0;
  virtual provider::VehicleType Type() const = 0;
  virtual std::string Url() const = 0;
  // Stores fetched content at Path.
  virtual Result<> Write(std::string_view bytes) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

// The view of the tunnel that providers have.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::map<std::string, ProxyProviderPtr> Providers() const = 0;
  virtual std::map<std::string, RuleProviderPtr> RuleProviders() const = 0;
  // Run with a provider whenever that provider's rules change.
  virtual utils::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};

}  // namespace nimbra::constant::provider
