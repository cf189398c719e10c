// The RULE-SET kind is built by the rule-provider package, which sits above
// this one; it installs its constructor here so that the keyword table can
// build RULE-SET rules without depending on it.
#pragma once

#include <functional>
#include <string_view>

#include "common/errors/error.h"
#include "constant/rule.h"

namespace nimbra::rules::common {

// (provider name, target, source side, no resolve) to the rule.
using RuleSetConstructor = std::function<Result<constant::RulePtr>(std::string_view provider, std::string_view adapter,
                                                                   bool is_src, bool no_resolve)>;

// Replaces the constructor; an empty one removes it.
void SetRuleSetConstructor(RuleSetConstructor ctor);
// Fails with "rule set provider support is not installed" when none is set.
Result<constant::RulePtr> NewRuleSet(std::string_view provider, std::string_view adapter, bool is_src,
                                     bool no_resolve);

}  // namespace nimbra::rules::common
