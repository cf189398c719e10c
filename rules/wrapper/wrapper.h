// The counting wrapper of top-level rules: hits and misses with the moment of
// the last of each, and a switch that turns the rule off. Lock-free.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "constant/rule.h"
#include "rules/wrapper/ledger.h"

namespace nimbra::rules::wrapper {

// A moment as nanoseconds since the Unix epoch; 0 = never set (reads as the
// epoch itself).
class AtomicTime {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  TimePoint Load() const;
  void Store(TimePoint t);
  TimePoint Swap(TimePoint t);
  // Strict RFC 3339 with nanoseconds, in UTC ("Time.MarshalText: ..." for a
  // year outside 0..9999).
  Result<std::string> MarshalText() const;
  Result<> UnmarshalText(std::string_view text);

 private:
  std::atomic<int64_t> i_{0};
};

// The present moment of the statistics: the system clock, or the clock a
// test installed (null restores the system clock).
using Clock = std::chrono::system_clock::time_point (*)();
std::chrono::system_clock::time_point Now();
void SetClock(Clock clock);

class RuleWrapper final : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(constant::RulePtr rule) : rule_(std::move(rule)) {}

  const std::string& Adapter() const override { return rule_->Adapter(); }
  std::chrono::system_clock::time_point HitAt() const override { return hit_at_.Load(); }
  uint64_t HitCount() const override { return hit_count_.load(std::memory_order_relaxed); }
  bool IsDisabled() const override { return disabled_.load(std::memory_order_relaxed); }
  constant::MatchResult Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  // Its own misses and those the list's ledger holds for its position.
  std::chrono::system_clock::time_point MissAt() const override;
  uint64_t MissCount() const override;
  const std::string& Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }
  void SetDisabled(bool disabled) override;
  constant::RulePtr Unwrap() const override { return rule_; }

  // A hit at the moment t (a decision's present moment).
  void Hit(std::chrono::system_clock::time_point t) const;
  void Hit() const { Hit(Now()); }
  void Miss() const;

  // Makes the ledger hold this rule's misses from now on, at the position.
  // A wrapper bound elsewhere before keeps what that ledger recorded for it.
  // Binding is part of installing a rule list, not of matching.
  void Bind(std::shared_ptr<Ledger> ledger, size_t position);
  // The misses counted by the wrapper itself, apart from its ledger's.
  uint64_t OwnMissCount() const { return miss_count_.load(std::memory_order_relaxed); }
  std::chrono::system_clock::time_point OwnMissAt() const { return miss_at_.Load(); }
  // The ledger and position this wrapper is bound to (null when none).
  std::pair<std::shared_ptr<Ledger>, size_t> Binding() const;

 private:
  constant::RulePtr rule_;
  std::atomic<bool> disabled_{false};
  std::atomic<std::shared_ptr<const Ledger::Slot>> bound_;
  mutable std::atomic<uint64_t> hit_count_{0};
  mutable AtomicTime hit_at_;
  mutable std::atomic<uint64_t> miss_count_{0};
  mutable AtomicTime miss_at_;
};

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule);

// Reads the misses of the wrappers of a list in one pass over their ledger,
// for readers of the whole list (asking each wrapper costs a walk over part
// of the ledger).
class MissReader {
 public:
  struct Misses {
    uint64_t count = 0;
    std::chrono::system_clock::time_point at;
  };
  Misses Read(const RuleWrapper& w);

 private:
  std::shared_ptr<Ledger> ledger_;
  Ledger::Totals totals_;
};

}  // namespace nimbra::rules::wrapper
