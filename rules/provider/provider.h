// Rule providers: named collections of rule entries loaded from a file, a
// download or the profile itself, matched as one unit by RULE-SET rules.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/yaml/node.h"
#include "component/resource/fetcher.h"
#include "rules/provider/strategy.h"

namespace nimbra::rules::provider {

inline const ErrorKind ErrUnsupportedVehicle{"unsupported vehicle type"};

// The provider view of the tunnel, process-wide: the current providers and
// the callback list through which provider updates are announced.
void SetTunnel(std::shared_ptr<cp::Tunnel> tunnel);
std::shared_ptr<cp::Tunnel> GetTunnel();

// Installs the RULE-SET kind into the rule-line parser; start-up calls it once.
void Init();

// Turns a "path-in-bundle" value into the opener of that bundle member
// (none for an empty value).
using BundleFileMaker = std::function<resource::BundleFile(const std::string& path_in_bundle)>;

class RuleSetProvider final : public cp::RuleProvider {
 public:
  using StrategyFetcher = resource::Fetcher<StrategyPtr>;

  static std::shared_ptr<RuleSetProvider> New(std::string name, cp::RuleBehavior behavior, cp::RuleFormat format,
                                              resource::Duration interval, cp::VehiclePtr vehicle,
                                              resource::BundleFile bundle, common::ParseRuleFunc parse,
                                              const std::vector<std::string>& payload);
  // Closes the fetcher: its refresh task and file watch stop.
  ~RuleSetProvider() override;

  Task<Result<>> Initial() override;
  const std::string& Name() const override { return fetcher_->Name(); }
  cp::ProviderType Type() const override { return cp::ProviderType::Rule; }
  Task<Result<>> Update() override;
  cp::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  cp::RuleBehavior Behavior() const override { return behavior_; }
  int Count() const override;
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override;
  // A ConstStrategyPtr (empty when there is none).
  std::any Strategy() const override { return ConstStrategyPtr(strategy_.load()); }

  cp::RuleFormat Format() const { return format_; }
  // The control plane's access to the fetcher (path, update time, side update).
  StrategyFetcher& Fetcher() { return *fetcher_; }
  std::string MarshalJSON() const;

 private:
  RuleSetProvider(cp::RuleBehavior behavior, cp::RuleFormat format) : behavior_(behavior), format_(format) {}
  void Install(const StrategyPtr& s, const std::shared_ptr<RuleSetProvider>& self);

  const cp::RuleBehavior behavior_;
  const cp::RuleFormat format_;
  std::atomic<std::shared_ptr<const RuleStrategy>> strategy_;
  std::unique_ptr<StrategyFetcher> fetcher_;
};

class InlineProvider final : public cp::RuleProvider {
 public:
  static std::shared_ptr<InlineProvider> New(std::string name, cp::RuleBehavior behavior,
                                             std::vector<std::string> payload, common::ParseRuleFunc parse);

  // Complete when created.
  Task<Result<>> Initial() override;
  const std::string& Name() const override { return name_; }
  cp::ProviderType Type() const override { return cp::ProviderType::Rule; }
  // Only renews the update time.
  Task<Result<>> Update() override;
  cp::VehicleType VehicleType() const override { return cp::VehicleType::Inline; }
  cp::RuleBehavior Behavior() const override { return behavior_; }
  int Count() const override { return strategy_ ? strategy_->Count() : 0; }
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override {
    return strategy_ && strategy_->Match(m, helper);
  }
  std::any Strategy() const override { return ConstStrategyPtr(strategy_); }

  resource::SysTime UpdatedAt() const { return updated_at_.load(); }
  const std::vector<std::string>& Payload() const { return payload_; }
  std::string MarshalJSON() const;

 private:
  InlineProvider(std::string name, cp::RuleBehavior behavior, std::vector<std::string> payload)
      : name_(std::move(name)), behavior_(behavior), payload_(std::move(payload)) {}

  const std::string name_;
  const cp::RuleBehavior behavior_;
  const std::vector<std::string> payload_;
  ConstStrategyPtr strategy_;
  std::atomic<resource::SysTime> updated_at_;
};

// Builds one provider of the profile's "rule-providers" section from its
// mapping. `make_bundle` may be empty (no bundle fallback).
Result<cp::RuleProviderPtr> ParseRuleProvider(std::string_view name, const yaml::Node& mapping,
                                              common::ParseRuleFunc parse, const BundleFileMaker& make_bundle);

// The JSON record of a provider of this package (empty text for others).
std::string MarshalProviderJSON(const cp::RuleProvider& p);

}  // namespace nimbra::rules::provider
