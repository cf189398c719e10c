/*
 * Holds the process-wide constructor for rule sets, so that rules can be built through it once it
 * is installed.
 */
#include "rules/common/rule_set.h"

#include <atomic>
#include <memory>

namespace nimbra::rules::common {
namespace {
std::atomic<std::shared_ptr<const RuleSetConstructor>> g_ctor;
}

void SetRuleSetConstructor(RuleSetConstructor ctor) {
  g_ctor.store(ctor ? std::make_shared<const RuleSetConstructor>(std::move(ctor)) : nullptr);
}

Result<constant::RulePtr> NewRuleSet(std::string_view provider, std::string_view adapter, bool is_src,
                                     bool no_resolve) {
  // This reference keeps the constructor alive during the call, even if another thread replaces
  // it.
  auto ctor = g_ctor.load();
  if (!ctor) return Failf("rule set provider support is not installed");
  return (*ctor)(provider, adapter, is_src, no_resolve);
}

}  // namespace nimbra::rules::common
