// Shared pieces of the rule kinds: the line splitter, the parameter words, the
// parser shape handed to logic rules and rule sets, and the base of every kind.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "constant/rule.h"

namespace nimbra::rules::common {

inline const ErrorKind ErrPayloadRule{"payloadRule error"};

inline constexpr std::string_view kParamSrc = "src";
inline constexpr std::string_view kParamNoResolve = "no-resolve";

// Sub-rule sets by name. The configuration owns it and fills it while it
// parses the sets; rules only read it once the configuration is complete.
using SubRuleTable = std::map<std::string, std::vector<constant::RulePtr>, std::less<>>;
using SubRuleTablePtr = std::shared_ptr<SubRuleTable>;

// The rule parser as a value: (keyword, payload, target, parameters, sub-rule
// table or null) to a rule or an error.
using ParseRuleFunc = Result<constant::RulePtr> (*)(std::string_view type, std::string_view payload,
                                                    std::string_view target,
                                                    const std::vector<std::string>& params,
                                                    const SubRuleTablePtr& sub_rules);

struct RulePayload {
  std::string type;  // upper-cased keyword
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

// Splits a rule line at its commas. Top-level and sub-rule lines carry a
// target (needs_target); nested logic lines and rule-set lines do not.
RulePayload ParseRulePayload(std::string_view line, bool needs_target);

struct RuleParams {
  bool is_src = false;
  bool no_resolve = false;
};
RuleParams ParseParams(const std::vector<std::string>& params);

// The base of every kind that is not built from other rules.
template <class Interface = constant::Rule>
class Base : public Interface {
 public:
  const std::string& Adapter() const override { return adapter_; }
  std::vector<std::string> ProviderNames() const override { return {}; }

 protected:
  explicit Base(std::string adapter) : adapter_(std::move(adapter)) {}
  constant::MatchResult Hit(bool matched) const { return {matched, adapter_}; }
  std::string adapter_;
};

// Unicode lower case (invalid UTF-8 bytes are kept as they are).
std::string ToLower(std::string_view s);
// ASCII upper case.
std::string ToUpper(std::string_view s);
// Unicode simple case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);
// The text lower-cased: the text itself when it holds no upper-case letter
// (the usual case, no copy), otherwise a folded copy kept in `buf`.
std::string_view Fold(std::string_view s, std::string& buf);

}  // namespace nimbra::rules::common
