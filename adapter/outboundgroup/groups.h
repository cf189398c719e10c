// The four group kinds: select (a member chosen by name), fallback (the first
// live member), url-test (the fastest live member, with a tolerance) and
// load-balance (a member per connection by strategy).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outboundgroup/groupbase.h"
#include "common/lru/lru.h"

namespace nimbra::outboundgroup {

inline const ErrorKind ErrUnsupportedStrategy{"unsupported strategy"};

// A group whose member can be chosen by name.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  // Fails with "proxy not exist" when no current member has the name.
  virtual Result<> Set(const std::string& name) = 0;
  // Stores the name unchecked; an empty name clears the choice.
  virtual void ForceSet(const std::string& name) = 0;
};

// A text read and replaced from any thread.
class SharedText {
 public:
  std::string Get() const {
    std::lock_guard lk(mu_);
    return s_;
  }
  void Set(std::string s) {
    std::lock_guard lk(mu_);
    s_ = std::move(s);
  }

 private:
  mutable std::mutex mu_;
  std::string s_;
};

class Selector final : public GroupBase, public SelectAble {
 public:
  Selector(const GroupCommonOption& o, const GroupBaseOption& b);

  Result<> Set(const std::string& name) override;
  void ForceSet(const std::string& name) override { selected_.Set(name); }
  std::string Now() const;

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool touch) override { return SelectedProxy(touch); }
  std::vector<constant::ProxyPtr> Proxies() { return GetProxies(false); }
  Result<std::string> MarshalJSON() const override;

 private:
  constant::ProxyPtr SelectedProxy(bool touch) const;

  bool disable_udp_;
  mutable SharedText selected_;
  std::string test_url_;
};

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& o, constant::ProxyPtr fallback,
                                              std::vector<constant::provider::ProxyProviderPtr> providers);

class Fallback final : public GroupBase, public SelectAble {
 public:
  Fallback(const GroupCommonOption& o, const GroupBaseOption& b);

  Result<> Set(const std::string& name) override;
  void ForceSet(const std::string& name) override { selected_.Set(name); }
  std::string Now() const;
  std::string Fixed() const { return selected_.Get(); }
  // Set, with the re-test of a dead member awaited.
  Task<Result<>> SetAndTest(std::string name);

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool touch) override { return FindAliveProxy(touch); }
  std::vector<constant::ProxyPtr> Proxies() { return GetProxies(false); }
  Result<std::string> MarshalJSON() const override;

 private:
  constant::ProxyPtr FindAliveProxy(bool touch) const;

  bool disable_udp_;
  std::string test_url_;
  mutable SharedText selected_;
  std::string expected_status_;
};

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& o, constant::ProxyPtr fallback,
                                              std::vector<constant::provider::ProxyProviderPtr> providers);

class URLTest;
using URLTestOption = std::function<void(URLTest&)>;
URLTestOption URLTestWithTolerance(uint16_t tolerance);
// A profile's tolerance in milliseconds: 0 to 65,535; anything else is an
// error rather than a value cut to 16 bits.
Result<uint16_t> ParseTolerance(int64_t ms);

class URLTest final : public GroupBase, public SelectAble {
 public:
  URLTest(const GroupCommonOption& o, const GroupBaseOption& b);

  Result<> Set(const std::string& name) override;
  void ForceSet(const std::string& name) override;
  std::string Now() const;
  std::string Fixed() const { return selected_.Get(); }
  uint16_t Tolerance() const { return tolerance_; }
  void SetTolerance(uint16_t t) { tolerance_ = t; }

  // The member in use; computed at most once per 10 seconds, and anew when
  // a provider's list changes or while only the stand-by proxy is left.
  constant::ProxyPtr Fast(bool touch) const;
  // Tests every member against the group's own URL.
  Task<Result<std::map<std::string, uint16_t>>> URLTestAll(task::Context ctx, utils::IntRanges<uint16_t> expected);
  // Resets the stored choice around the providers' health checks.
  Task<void> GroupHealthCheck();

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override;
  std::vector<constant::ProxyPtr> Proxies() { return GetProxies(false); }
  Result<std::string> MarshalJSON() const override;

 private:
  constant::ProxyPtr Choose(bool touch) const;
  void ResetFast() const;
  HealthCheckFn CheckFn();

  mutable SharedText selected_;
  std::string test_url_;
  std::string expected_status_;
  uint16_t tolerance_ = 0;
  bool disable_udp_;
  mutable std::atomic<std::shared_ptr<constant::Proxy>> fast_node_;
  // The shared choice: the choice never suspends, so one computation at a
  // time under the lock, its result reused for 10 seconds while the members
  // stay the same.
  struct FastState {
    std::mutex mu;
    constant::ProxyPtr result;
    uint64_t generation = 0;
    std::chrono::steady_clock::time_point time;
  };
  mutable FastState fast_single_;
};

Result<std::shared_ptr<URLTest>> NewURLTest(const GroupCommonOption& o, constant::ProxyPtr fallback,
                                            std::vector<constant::provider::ProxyProviderPtr> providers,
                                            const std::vector<URLTestOption>& options = {});

using StrategyFn =
    std::function<constant::ProxyPtr(const std::vector<constant::ProxyPtr>&, const constant::Metadata&, bool touch)>;
// A strategy and, for one that remembers choices, how it forgets them.
struct Strategy {
  StrategyFn pick;
  std::function<void()> reset;
};

class LoadBalance final : public GroupBase {
 public:
  LoadBalance(const GroupCommonOption& o, const GroupBaseOption& b, Strategy fn);

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  bool SupportUDP() const override { return !disable_udp_; }
  bool IsL3Protocol(const constant::Metadata& m) const override;
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override;
  std::vector<constant::ProxyPtr> Proxies() { return GetProxies(false); }
  Result<std::string> MarshalJSON() const override;

 private:
  bool disable_udp_;
  StrategyFn strategy_;
  std::function<void()> reset_;
  // The members the remembered choices were made among.
  std::atomic<uint64_t> generation_{0};
  std::string test_url_;
  std::string expected_status_;
};

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& o, constant::ProxyPtr fallback,
                                                    std::vector<constant::provider::ProxyProviderPtr> providers,
                                                    const std::string& strategy);

// The published jump consistent hash.
int32_t JumpHash(uint64_t key, int32_t buckets);
// The destination key: an IP literal host, the host's registrable domain, or
// the destination IP.
std::string GetKey(const constant::Metadata& m);
std::string GetKeyWithSrcAndDst(const constant::Metadata& m);

}  // namespace nimbra::outboundgroup
