// Rules: a rule matches a Metadata and names the adapter to use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "constant/metadata.h"

namespace nimbra::constant {

// Callbacks the tunnel passes to every Match so that a rule pays for expensive
// facts only when it needs them; each may be absent, and a rule calls only the
// ones that are present.
//
// Matching runs on an I/O thread and never waits. ResolveIP and FindProcess
// fill the record at once when they can; when the fact needs a lookup first,
// the callback notes that on the tunnel's side and returns with the record
// unchanged. The tunnel then discards that rule's answer, performs the lookup
// (awaiting it) and evaluates the same rule again, so every rule sees the
// facts it asked for exactly as if the lookup had happened inside the call.
// A rule therefore must not keep state across Match calls.
struct RuleMatchHelper {
  // Fills DstIP from Host (at most once per connection).
  std::function<void()> ResolveIP;
  // Fills Process, ProcessPath and Uid (at most once per connection).
  std::function<void()> FindProcess;
  // Whether the named proxy leads, through its groups, to a PASS-RULE adapter.
  std::function<bool(std::string_view)> CheckPassRule;
  // True when this evaluation noted a lookup: its answer is provisional and
  // the same rule is evaluated again once the lookup is done.
  std::function<bool()> LookupPending;
};

// The answer of Match: the target is meaningful only when matched. It views
// text owned by the rules, valid while the rule table that answered lives.
struct MatchResult {
  bool matched = false;
  std::string_view adapter;
};

class Rule {
 public:
  virtual ~Rule() = default;
  virtual const std::string& Adapter() const = 0;
  // May change only the record it is given; called concurrently.
  virtual MatchResult Match(Metadata& m, const RuleMatchHelper& helper) const = 0;
  virtual const std::string& Payload() const = 0;
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

// A rule backed by a data set (GEOIP, GEOSITE).
class RuleGroup : public Rule {
 public:
  // Records in the rule's data set, 0 when it has none.
  virtual int GetRecodeSize() const = 0;
};

// A rule with hit statistics.
class RuleWrapper : public Rule {
 public:
  virtual std::chrono::system_clock::time_point HitAt() const = 0;
  virtual uint64_t HitCount() const = 0;
  virtual bool IsDisabled() const = 0;
  virtual std::chrono::system_clock::time_point MissAt() const = 0;
  virtual uint64_t MissCount() const = 0;
  virtual void SetDisabled(bool disabled) = 0;
  virtual RulePtr Unwrap() const = 0;
};

// One-operation matchers of a domain and of an address.
class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};
class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const net::IP& ip) const = 0;
};

}  // namespace nimbra::constant
