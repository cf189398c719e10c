/*
 * Turns the rule, listener, user and tunnel parts of a raw profile into the objects built from
 * them, checking that the names they refer to exist. The order of calls matters: rule providers
 * and the proxy table come first, then the sub-rule table, then the main rule list, because each
 * later step looks names up in the earlier results. Sub-rule lists and the main list go through
 * the same line parser, told apart by a section label. Except for skipped listeners and malformed
 * user entries, the first error ends the step and no partial result is returned.
 */
#include "config/rules_section.h"

#include <algorithm>

#include <fmt/format.h>

#include "constant/tunnel.h"
#include "log/log.h"
#include "rules/wrapper/wrapper.h"

namespace nimbra::config {

using rules::common::SubRuleTable;
using rules::common::SubRuleTablePtr;

Result<RuleProviderTable> ParseRuleProviders(const RawConfig& raw, const RuleProviderParser& parse,
                                             rules::common::ParseRuleFunc parse_rule) {
  RuleProviderTable out;
  for (const auto& [name, options] : raw.rule_providers) {
    NIMBRA_TRY(auto p, parse(name, options, parse_rule));
    out[name] = std::move(p);
  }
  return out;
}

// The section label both prefixes errors and selects wrapping. Positions in errors count from
// zero, so a bad first line reads "rules[0]".
Result<std::vector<constant::RulePtr>> ParseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                                                  const RuleProviderTable& providers,
                                                  const SubRuleTablePtr& sub_rules, std::string_view section,
                                                  rules::common::ParseRuleFunc parse_rule) {
  std::vector<constant::RulePtr> out;
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto rp = rules::common::ParseRulePayload(line, true);
    if (rp.target.empty()) return Failf("{}[{}] [{}] error: format invalid", section, i, line);
    // A target is looked up among the proxies first; only a SUB-RULE line may name something else,
    // which must then be a key of the sub-rule table.
    if (!proxies.contains(rp.target)) {
      if (rp.type != "SUB-RULE") return Failf("{}[{}] [{}] error: proxy [{}] not found", section, i, line, rp.target);
      if (!sub_rules || !sub_rules->contains(rp.target)) {
        return Failf("{}[{}] [{}] error: sub-rule [{}] not found", section, i, line, rp.target);
      }
    }
    auto rule = parse_rule(rp.type, rp.payload, rp.target, rp.params, sub_rules);
    if (!rule) {
      return Fail(rule.error().WithText(fmt::format("{}[{}] [{}] error: {}", section, i, line, rule.error().Message())));
    }
    for (const auto& name : (*rule)->ProviderNames()) {
      if (!providers.contains(name)) return Failf("{}[{}] [{}] error: rule set [{}] not found", section, i, line, name);
    }
    // Only the main list is wrapped; sub-rule lists keep the bare rules, which the circular
    // reference check then inspects.
    if (section == "rules") {
      out.push_back(rules::wrapper::NewRuleWrapper(std::move(*rule)));
    } else {
      out.push_back(std::move(*rule));
    }
  }
  return out;
}

// Depth-first walk along sub-rule targets. The path is taken by value, so sibling branches don't
// see each other's names and two rules may share a target. With a pointing to b and b back to a, a
// walk from a fails with "a->b->a".
Result<> VerifySubRuleCircularReferences(const std::string& name, const SubRuleTable& table,
                                         std::vector<std::string> path) {
  path.push_back(name);
  auto it = table.find(name);
  if (it == table.end()) return Ok();
  const auto& set = it->second;
  for (size_t i = 0; i < set.size(); ++i) {
    if (set[i]->RuleType() != constant::RuleType::SubRules) continue;
    const std::string& target = set[i]->Adapter();
    if (!table.contains(target)) return Failf("sub-rule[{}:{}] error: [{}] not found", i, name, target);
    if (std::find(path.begin(), path.end(), target) != path.end()) {
      path.push_back(target);
      return Failf("sub-rule error: circular references [{}]", fmt::join(path, "->"));
    }
    NIMBRA_TRY_VOID(VerifySubRuleCircularReferences(target, table, path));
  }
  return Ok();
}

Result<SubRuleTablePtr> ParseSubRules(const RawConfig& raw, const ProxyTable& proxies,
                                      const RuleProviderTable& providers, rules::common::ParseRuleFunc parse_rule) {
  auto table = std::make_shared<SubRuleTable>();
  // Every name is entered with an empty list first, so a sub-rule can refer to one parsed later.
  for (const auto& [name, _] : raw.sub_rules) (*table)[name] = {};
  for (const auto& [name, lines] : raw.sub_rules) {
    if (name.empty()) return Failf("sub-rule name is empty");
    NIMBRA_TRY(auto list, ParseRules(lines, proxies, providers, table, fmt::format("sub-rules[{}]", name), parse_rule));
    (*table)[name] = std::move(list);
  }
  // Runs once all lists are filled, since a cycle can close through any of them.
  for (const auto& [name, _] : *table) NIMBRA_TRY_VOID(VerifySubRuleCircularReferences(name, *table, {}));
  return table;
}

Result<std::map<std::string, std::shared_ptr<constant::InboundListener>>> ParseListeners(
    const RawConfig& raw, const ListenerParser& parse) {
  std::map<std::string, std::shared_ptr<constant::InboundListener>> out;
  for (size_t i = 0; i < raw.listeners.size(); ++i) {
    auto l = parse(raw.listeners[i]);
    if (!l && l.error().Is(ErrNotSupported)) {
      // A type this build lacks costs that listener, not the whole profile.
      log::Errorln("listener %d skipped: %s", static_cast<int64_t>(i), l.error().Message());
      continue;
    }
    if (!l) return Fail(l.error().Wrapf("proxy {}", i));
    const std::string& name = (*l)->Name();
    // Skipped listeners never reach this check, so their names stay free.
    if (out.contains(name)) return Failf("listener {} is the duplicate name", name);
    out[name] = std::move(*l);
  }
  return out;
}

std::vector<User> ParseAuthentication(const std::vector<std::string>& entries) {
  std::vector<User> users;
  for (const auto& e : entries) {
    // Splits at the first colon: "u:p:q" gives "u" and "p:q". Entries without a colon are dropped
    // silently.
    size_t colon = e.find(':');
    if (colon == std::string::npos) continue;
    users.push_back(User{e.substr(0, colon), e.substr(colon + 1)});
  }
  return users;
}

Result<std::vector<TunnelEntry>> ParseTunnels(const RawConfig& raw, const ProxyTable& proxies) {
  for (const auto& t : raw.tunnels) {
    // An empty proxy name is accepted without a lookup.
    if (!t.proxy.empty() && !proxies.contains(t.proxy)) return Failf("tunnel proxy {} not found", t.proxy);
  }
  return std::vector<TunnelEntry>(raw.tunnels.begin(), raw.tunnels.end());
}

}  // namespace nimbra::config
