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

class RuleWrapper final : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(constant::RulePtr rule) : rule_(std::move(rule)) {}

  const std::string& Adapter() const override { return rule_->Adapter(); }
  std::chrono::system_clock::time_point HitAt() const override { return hit_at_.Load(); }
  uint64_t HitCount() const override { return hit_count_.load(std::memory_order_relaxed); }
  bool IsDisabled() const override { return disabled_.load(std::memory_order_relaxed); }
  constant::MatchResult Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  std::chrono::system_clock::time_point MissAt() const override { return miss_at_.Load(); }
  uint64_t MissCount() const override { return miss_count_.load(std::memory_order_relaxed); }
  const std::string& Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }
  void SetDisabled(bool disabled) override { disabled_.store(disabled, std::memory_order_relaxed); }
  constant::RulePtr Unwrap() const override { return rule_; }

  void Hit() const;
  void Miss() const;

 private:
  constant::RulePtr rule_;
  std::atomic<bool> disabled_{false};
  mutable std::atomic<uint64_t> hit_count_{0};
  mutable AtomicTime hit_at_;
  mutable std::atomic<uint64_t> miss_count_{0};
  mutable AtomicTime miss_at_;
};

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule);

}  // namespace nimbra::rules::wrapper
