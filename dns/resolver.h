// The DNS resolver: an answer cache and per-question call coalescing in
// front of the upstream clients, nameserver policies, main/fallback choice
// for address questions and dual-stack lookups. One configuration yields a
// set: main, proxy-server and direct resolvers over shared clients, with a
// bootstrap resolver for the servers' own host names.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/dnsmsg/msg.h"
#include "common/singleflight/singleflight.h"
#include "component/resolver/resolver.h"
#include "dns/client.h"
#include "dns/policy.h"
#include "dns/upstream.h"

namespace nimbra::dns {

inline const ErrorKind ErrNoQuestion{"should have one question at least"};
inline const ErrorKind ErrNoECH{"no ECH config found in DNS records"};

struct Config {
  std::vector<NameServer> MainNameServer;
  std::vector<NameServer> FallbackNameServer;
  std::vector<NameServer> DefaultNameserver;
  std::vector<NameServer> ProxyServerNameserver;
  std::vector<NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
  uint32_t IPv6Timeout = 0;  // milliseconds
  std::vector<IpMatcherPtr> FallbackIPFilter;
  std::vector<DomainMatcherPtr> FallbackDomainFilter;
  std::vector<Policy> NameServerPolicy;
  std::vector<Policy> ProxyServerPolicy;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
};

// The answer cache: expired entries stay findable (with their past expiry).
class dnsCache {
 public:
  virtual ~dnsCache() = default;
  virtual void Clear() = 0;
  virtual std::tuple<std::shared_ptr<const msg::Msg>, std::chrono::sys_seconds, bool> GetWithExpire(
      const std::string& key) = 0;
  virtual void SetWithExpire(const std::string& key, std::shared_ptr<const msg::Msg> m,
                             std::chrono::system_clock::time_point expires) = 0;
};
using dnsCachePtr = std::shared_ptr<dnsCache>;

dnsCachePtr newCache(const Config& cfg);

// Cache helpers keyed by QuestionKey. A TXT question for "_acme-challenge."
// names is never stored; OPT records are dropped; SERVFAIL lives 5 s.
void putMsgToCache(dnsCache& c, const msg::Question& q, const msg::Msg& m);
std::tuple<msg::Msg, std::chrono::sys_seconds, bool> getMsgFromCache(dnsCache& c, const msg::Question& q);

class Resolver final : public resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  struct Options {
    std::chrono::milliseconds ipv6Timeout{0};
    std::vector<ClientPtr> main;
    std::vector<ClientPtr> fallback;
    std::vector<DomainMatcherPtr> fallbackDomainFilters;
    std::vector<IpMatcherPtr> fallbackIPFilters;
    std::vector<dnsPolicyPtr> policy;
    std::shared_ptr<Resolver> defaultResolver;
    dnsCachePtr cache;
  };
  explicit Resolver(Options o);

  void ClearCache() override;
  Task<Result<msg::Msg>> ExchangeContext(task::Context ctx, const msg::Msg& m) override;
  bool Invalid() const override { return !o_.main.empty(); }
  Task<Result<resolver::IPs>> LookupIP(task::Context ctx, std::string host) override;
  Task<Result<resolver::IPs>> LookupIPv4(task::Context ctx, std::string host) override;
  Task<Result<resolver::IPs>> LookupIPv6(task::Context ctx, std::string host) override;
  void ResetConnection() override;
  Task<Result<std::vector<uint8_t>>> ResolveECH(task::Context ctx, std::string host) override;

  const Options& Opts() const { return o_; }

 private:
  struct Outcome;
  using Flight = singleflight::Group<std::shared_ptr<const Outcome>>;
  Task<Result<msg::Msg>> ExchangeWithoutCache(task::Context ctx, msg::Msg m);
  // The answer of one question from the policy, main or fallback servers.
  Task<Result<BatchResult>> ExchangeForFlight(task::Context ctx, std::shared_ptr<const msg::Msg> m);
  static Task<Result<std::shared_ptr<const Outcome>>> RunFlight(std::shared_ptr<Resolver> self,
                                                                std::shared_ptr<const msg::Msg> m,
                                                                std::shared_ptr<std::atomic<int>> retry);
  Task<Result<msg::Msg>> IPExchange(task::Context ctx, std::shared_ptr<const msg::Msg> m);
  Task<Result<resolver::IPs>> LookupIPOfType(task::Context ctx, std::string host, uint16_t qtype);
  std::vector<ClientPtr> MatchPolicy(const msg::Msg& m) const;
  bool ShouldOnlyQueryFallback(const msg::Msg& m) const;
  // The main answer holds addresses and none is matched by a fallback IP filter.
  bool MainAnswerTrusted(const msg::Msg& m) const;

  Options o_;
  std::shared_ptr<Flight> group_;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The resolver set of one configuration; as a resolver it acts on the main
// one, ClearCache/ResetConnection reach all three.
class Resolvers final : public resolver::Resolver {
 public:
  ResolverPtr Main;
  ResolverPtr ProxyResolver;   // may be null
  ResolverPtr DirectResolver;  // may be null

  void ClearCache() override;
  Task<Result<msg::Msg>> ExchangeContext(task::Context ctx, const msg::Msg& m) override;
  bool Invalid() const override { return Main && Main->Invalid(); }
  Task<Result<resolver::IPs>> LookupIP(task::Context ctx, std::string host) override;
  Task<Result<resolver::IPs>> LookupIPv4(task::Context ctx, std::string host) override;
  Task<Result<resolver::IPs>> LookupIPv6(task::Context ctx, std::string host) override;
  void ResetConnection() override;
  Task<Result<std::vector<uint8_t>>> ResolveECH(task::Context ctx, std::string host) override;
};

// Never fails; upstreams that cannot be built answer every query with an error.
std::shared_ptr<Resolvers> NewResolver(const Config& cfg);

// The policy list of the entries, clients from `build` (shared transform).
std::vector<dnsPolicyPtr> NewPolicies(const std::vector<Policy>& policies,
                                      const std::function<std::vector<ClientPtr>(const std::vector<NameServer>&)>& build);

}  // namespace nimbra::dns
