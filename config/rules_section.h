// The routing sections: rule providers, sub-rule sets with their cycle
// check, the rule list, listeners, users and fixed-target tunnels.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "config/config.h"
#include "config/matchers.h"
#include "rules/common/base.h"

namespace nimbra::config {

using ProxyTable = std::map<std::string, std::shared_ptr<constant::Proxy>>;

// The rule-provider package's constructor: name, option map and the rule-line
// parser its classical providers use.
using RuleProviderParser = std::function<Result<std::shared_ptr<constant::provider::RuleProvider>>(
    std::string_view name, const OptionMap& options, rules::common::ParseRuleFunc parse_rule)>;
// The listener layer's constructor of one named inbound.
using ListenerParser = std::function<Result<std::shared_ptr<constant::InboundListener>>(const OptionMap& options)>;

Result<RuleProviderTable> ParseRuleProviders(const RawConfig& raw, const RuleProviderParser& parse,
                                             rules::common::ParseRuleFunc parse_rule);

// `section` is "rules" for the top-level list (whose rules get wrapped with
// hit statistics) or "sub-rules[<name>]".
Result<std::vector<constant::RulePtr>> ParseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                                                  const RuleProviderTable& providers,
                                                  const rules::common::SubRuleTablePtr& sub_rules,
                                                  std::string_view section, rules::common::ParseRuleFunc parse_rule);

Result<rules::common::SubRuleTablePtr> ParseSubRules(const RawConfig& raw, const ProxyTable& proxies,
                                                     const RuleProviderTable& providers,
                                                     rules::common::ParseRuleFunc parse_rule);

// Depth first from `name`; `path` is the chain walked so far.
Result<> VerifySubRuleCircularReferences(const std::string& name, const rules::common::SubRuleTable& table,
                                         std::vector<std::string> path);

Result<std::map<std::string, std::shared_ptr<constant::InboundListener>>> ParseListeners(
    const RawConfig& raw, const ListenerParser& parse);

// "user:pass" entries; one without a colon is skipped.
std::vector<User> ParseAuthentication(const std::vector<std::string>& entries);

// The raw tunnels, each proxy checked against the proxy table.
Result<std::vector<TunnelEntry>> ParseTunnels(const RawConfig& raw, const ProxyTable& proxies);

}  // namespace nimbra::config
