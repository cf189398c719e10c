// The keyword table: turns the parts of a rule line into a live rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rules/common/base.h"

namespace nimbra::rules {

inline const ErrorKind ErrUnsupportedRule{"unsupported rule type"};

// Keyword (already upper-cased by ParseRulePayload), payload, target,
// parameters and the sub-rule table (may be null). A constructor's error is
// returned unchanged; the caller adds the line and its position.
// RULE-SET goes through the constructor that the provider package installs
// (rules/common/rule_set.h).
Result<constant::RulePtr> ParseRule(std::string_view type, std::string_view payload, std::string_view target,
                                    const std::vector<std::string>& params, const common::SubRuleTablePtr& sub_rules);

}  // namespace nimbra::rules
