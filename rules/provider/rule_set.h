// RULE-SET: matches when the named rule provider matches. The provider is
// looked up in the tunnel's current table at every match, so a newly applied
// configuration takes effect without rebuilding the rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "constant/provider/provider.h"
#include "rules/common/base.h"

namespace nimbra::rules::provider {

class RuleSet final : public common::Base<constant::Rule>,
                      public constant::DomainMatcher,
                      public constant::IpMatcher {
 public:
  // "src" implies no resolution as well.
  RuleSet(std::string provider, std::string adapter, bool is_src, bool no_resolve)
      : Base(std::move(adapter)), provider_(std::move(provider)), is_src_(is_src), no_resolve_(no_resolve || is_src) {}

  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }
  constant::MatchResult Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override;
  const std::string& Payload() const override { return provider_; }
  std::vector<std::string> ProviderNames() const override { return {provider_}; }
  bool MatchDomain(std::string_view domain) const override;
  bool MatchIp(const net::IP& ip) const override;

  bool IsSrc() const { return is_src_; }
  bool NoResolveIP() const { return no_resolve_; }

 private:
  bool MatchProvider(constant::Metadata& m, const constant::RuleMatchHelper& helper) const;
  const std::string provider_;
  const bool is_src_;
  const bool no_resolve_;
};

std::shared_ptr<RuleSet> NewRuleSet(std::string_view provider, std::string_view adapter, bool is_src,
                                    bool no_resolve);

}  // namespace nimbra::rules::provider
