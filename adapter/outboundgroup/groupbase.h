// What the four group kinds share: the member list drawn from the group's
// providers (filters, exclusions, a stand-by proxy when nothing is left, a
// cache keyed by the providers' versions), failure counting that starts the
// providers' health checks, and the delay test of every member.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/structure/structure.h"
#include "common/task/sync.h"
#include "constant/provider/provider.h"
#include "rules/common/regex.h"

namespace nimbra::outboundgroup {

inline const ErrorKind ErrProxyNotExist{"proxy not exist"};
inline const ErrorKind ErrAllProxiesTimeout{"get delay: all proxies timeout"};

using RegexPtr = std::shared_ptr<const rules::common::Regex>;
using HealthCheckFn = std::function<Task<void>()>;

// The process-wide default test URL; the request channel replaces it before
// each configuration parse.
std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

// The keys of one "proxy-groups" entry.
struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int64_t Interval = 0;
  int64_t TestTimeout = 0;
  int64_t MaxFailedTimes = 0;
  bool Lazy = false;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;
  std::string EmptyFallback;

  static void Describe(structure::Fields<GroupCommonOption>& f);
};

// A pattern compiled with the filter syntax: case-sensitive, unanchored.
Result<RegexPtr> CompileFilter(std::string_view pattern);
// The text split at backticks, each piece compiled.
Result<std::vector<RegexPtr>> CompileFilters(std::string_view text);

struct GroupBaseOption {
  std::string Name;
  constant::AdapterType Type = constant::AdapterType::Selector;
  bool Hidden = false;
  std::string Icon;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  int64_t TestTimeout = 0;     // ms; 0 means 5000
  int64_t MaxFailedTimes = 0;  // 0 means 5
  constant::ProxyPtr EmptyFallback;
  std::vector<constant::provider::ProxyProviderPtr> Providers;
};

// The option record a group kind's constructor builds its base from.
GroupBaseOption BaseOptionFrom(const GroupCommonOption& o, constant::AdapterType type, constant::ProxyPtr fallback,
                               std::vector<constant::provider::ProxyProviderPtr> providers);

// A lock that may be held across a suspension: waiters are handed the lock
// in arrival order.
class AsyncLock {
 public:
  Task<void> Lock();
  void Unlock();

 private:
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::shared_ptr<task::Event>> waiters_;
};

// Groups are always owned by a shared_ptr: background failure counting keeps
// the group alive until it ends.
class GroupBase : public outbound::Base {
 public:
  explicit GroupBase(const GroupBaseOption& o);

  // Fails with the engine's compile error when a pattern does not compile.
  Result<> Init(const GroupBaseOption& o);

  std::vector<constant::ProxyPtr> GetProxies(bool touch) const;
  // Changes whenever a provider of the group replaces its list (the sum of
  // the providers' versions, each of which only grows); no lock taken.
  uint64_t MembersGeneration() const;
  void Touch() const;
  // Tests every member at once; member name -> delay.
  Task<Result<std::map<std::string, uint16_t>>> URLTest(task::Context ctx, std::string url,
                                                        utils::IntRanges<uint16_t> expected);

  // Reports one failed dial through a member of the given type; returns at
  // once, the counting runs on a task of its own on ex.
  void OnDialFailed(const Executor& ex, constant::AdapterType type, const Error& err, HealthCheckFn check);
  void OnDialSuccess();
  // Runs every provider's health check and waits for all.
  Task<void> HealthCheck();

  const constant::ProxyPtr& EmptyFallback() const { return empty_fallback_; }
  bool Hidden() const { return hidden_; }
  const std::string& Icon() const { return icon_; }
  int64_t FailedTimes() const { return failed_times_.load(); }
  const std::vector<constant::provider::ProxyProviderPtr>& Providers() const { return providers_; }

 protected:
  // Dials through a member and reports the outcome to the failure counting.
  Task<Result<constant::ConnPtr>> DialReported(task::Context ctx, const constant::ProxyPtr& member,
                                               const constant::Metadata& m, HealthCheckFn check);
  // The group's JSON object: its own text keys, "all" from the members and
  // the common keys; keys sorted ascending.
  Result<std::string> GroupJSON(const std::map<std::string, std::string>& texts,
                                const std::vector<constant::ProxyPtr>& members) const;
  HealthCheckFn BaseHealthCheck();

 private:
  static Task<void> CountFailure(std::shared_ptr<GroupBase> self, std::string text, HealthCheckFn check);

  bool hidden_;
  std::string icon_;
  std::vector<RegexPtr> filter_regs_;
  std::vector<RegexPtr> exclude_filter_regs_;
  std::optional<std::vector<std::string>> exclude_types_;
  std::vector<constant::provider::ProxyProviderPtr> providers_;

  AsyncLock failed_test_mux_;
  std::atomic<int64_t> failed_times_{0};
  std::chrono::steady_clock::time_point failed_time_{};
  std::atomic<bool> failed_testing_{false};
  int64_t test_timeout_;
  int64_t max_failed_times_;
  constant::ProxyPtr empty_fallback_;

  mutable std::mutex get_proxies_mu_;
  mutable std::optional<std::vector<uint32_t>> provider_versions_;
  mutable std::vector<constant::ProxyPtr> provider_proxies_;
};

}  // namespace nimbra::outboundgroup
