// AND, OR, NOT over inner rules written as parenthesised groups, and SUB-RULE,
// whose one inner rule gates a named sub-rule set that chooses the target.
// A SUB-RULE refers to its table weakly: the owner of the rule lists (the
// tunnel) must keep the SubRuleTablePtr for as long as it matches with them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rules/common/base.h"

namespace nimbra::rules::logic {

using common::ParseRuleFunc;
using common::SubRuleTablePtr;
using constant::Metadata;
using constant::MatchResult;
using constant::RuleMatchHelper;
using constant::RulePtr;

inline constexpr std::string_view kPassRule = "PASS-RULE";

class Logic final : public constant::Rule {
 public:
  Logic(std::string payload, std::string adapter, constant::RuleType type)
      : payload_(std::move(payload)), adapter_(std::move(adapter)), type_(type) {}

  const std::string& Adapter() const override { return adapter_; }
  MatchResult Match(Metadata& m, const RuleMatchHelper& h) const override;
  // AND/OR/NOT: the display form, built on first use; SUB-RULE: as written.
  const std::string& Payload() const override;
  std::vector<std::string> ProviderNames() const override;
  constant::RuleType RuleType() const override { return type_; }
  const std::vector<RulePtr>& Rules() const { return rules_; }
  // SUB-RULE: the table its set is looked up in (null once that is gone).
  std::shared_ptr<const common::SubRuleTable> SubRules() const { return sub_rules_.lock(); }

 private:
  friend Result<RulePtr> Build(std::string_view, std::string, constant::RuleType, SubRuleTablePtr, ParseRuleFunc);
  MatchResult MatchSubRules(Metadata& m, const RuleMatchHelper& h, std::string_view name) const;

  std::string payload_;
  std::string adapter_;
  constant::RuleType type_;
  std::vector<RulePtr> rules_;
  // Weak: SUB-RULE rules inside the sets would otherwise keep their own
  // table alive in a cycle. Whoever holds the rules holds the table too.
  std::weak_ptr<const common::SubRuleTable> sub_rules_;
  mutable std::once_flag display_once_;
  mutable std::string display_;
};

Result<RulePtr> NewAND(std::string_view payload, std::string adapter, ParseRuleFunc parse);
Result<RulePtr> NewOR(std::string_view payload, std::string adapter, ParseRuleFunc parse);
Result<RulePtr> NewNOT(std::string_view payload, std::string adapter, ParseRuleFunc parse);
Result<RulePtr> NewSubRule(std::string_view payload, std::string adapter, SubRuleTablePtr sub_rules,
                           ParseRuleFunc parse);

}  // namespace nimbra::rules::logic
