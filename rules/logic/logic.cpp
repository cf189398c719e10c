/*
 * Turns parenthesised rule text into a tree of inner rules and evaluates that tree against a
 * connection's metadata. The four constructors go through Build, which splits the text into its
 * outermost groups and hands each back to the caller's parse function, so nested logic rules
 * recurse through the same path. Matching then walks the finished tree. AND, OR and NOT answer
 * with their own target, while a sub-rule set supplies the target of the rule that matched inside
 * it. The set table is held weakly, so it must still be alive when matching happens.
 */
#include "rules/logic/logic.h"

#include <algorithm>

#include <fmt/format.h>

namespace nimbra::rules::logic {
namespace {

// Byte offsets of a matching pair; both ends are the parentheses themselves, so the content is
// start + 1 up to, but not including, end.
struct Range {
  size_t start, end;
};

// Byte length of the UTF-8 character that starts with b (1 for a stray byte).
size_t CharLen(unsigned char b) {
  if (b >= 0xF0 && b < 0xF8) return 4;
  // Bytes from 0xF8 up also get here and count as 1.
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

// Pairs the parentheses with a stack, then keeps the outermost pairs in text order. In "((A),(B))"
// the pairs are found as 1-3, 5-7 and 0-8; the last covers the whole text and is dropped, leaving
// A and B.
Result<std::vector<Range>> SelectRanges(std::string_view text) {
  std::vector<size_t> stack;
  std::vector<Range> ranges;
  // A character cut short at the end can carry i past size(), which simply ends the loop.
  for (size_t i = 0; i < text.size(); i += CharLen(static_cast<unsigned char>(text[i]))) {
    if (text[i] == '(') {
      stack.push_back(i);
    } else if (text[i] == ')') {
      if (stack.empty()) return Failf("missing '('");
      ranges.push_back({stack.back(), i});
      stack.pop_back();
    }
  }
  if (!stack.empty()) return Failf("format error is missing )");
  // Pairs were recorded as they closed, inner before outer. Ordering by start puts an enclosing
  // pair ahead of those within it, which the containment check below depends on.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> selected;
  for (const auto& r : ranges) {
    // The pair around the whole text is only a wrapper. A lone group such as "(DOMAIN,a)" is
    // therefore dropped too and yields no rule.
    if (r.start == 0 && r.end == text.size() - 1) continue;
    // A group within a selected one belongs to that inner rule, which splits it when it is parsed
    // itself.
    bool inside = std::any_of(selected.begin(), selected.end(),
                              [&](const Range& s) { return s.start < r.start && s.end > r.end; });
    if (!inside) selected.push_back(r);
  }
  return selected;
}

// The first and last parentheses need not be a pair: "(A),(B)" is accepted as well as "((A),(B))".
// The result may be empty.
Result<std::vector<RulePtr>> ParseInner(std::string_view text, ParseRuleFunc parse) {
  if (text.empty() || text.front() != '(' || text.back() != ')') return Failf("payload format error");
  NIMBRA_TRY(auto ranges, SelectRanges(text));
  std::vector<RulePtr> rules;
  for (const auto& r : ranges) {
    std::string_view line = text.substr(r.start + 1, r.end - r.start - 1);
    // Inner rules are written without a target, so the fields after the payload are parameters.
    auto p = common::ParseRulePayload(line, false);
    if (p.type.empty()) return Failf("[{}] format is error", line);
    if (p.type == "MATCH" || p.type == "SUB-RULE") return Failf("unsupported rule type [{}] on logic rule", p.type);
    // The empty target does no harm: Match looks only at whether an inner rule matched.
    NIMBRA_TRY(auto rule, parse(p.type, p.payload, "", p.params, nullptr));
    rules.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace

Result<RulePtr> Build(std::string_view payload, std::string adapter, constant::RuleType type,
                      SubRuleTablePtr sub_rules, ParseRuleFunc parse) {
  auto logic = std::make_shared<Logic>(std::string(payload), std::move(adapter), type);
  // The added pair becomes the wrapper that SelectRanges drops, so the single group of
  // "(NETWORK,TCP)" survives as the gate.
  std::string text = type == constant::RuleType::SubRules ? fmt::format("({})", payload) : std::string(payload);
  NIMBRA_TRY(logic->rules_, ParseInner(text, parse));
  // Match reads only rules_[0] for NOT, hence exactly one. AND and OR have no such check and may
  // be empty.
  if (type == constant::RuleType::NOT && logic->rules_.size() != 1) return Failf("not rule must contain one rule");
  if (type == constant::RuleType::SubRules && logic->rules_.size() != 1)
    return Failf("Sub-Rule rule must contain one rule");
  logic->sub_rules_ = std::move(sub_rules);
  return RulePtr(std::move(logic));
}

Result<RulePtr> NewAND(std::string_view payload, std::string adapter, ParseRuleFunc parse) {
  return Build(payload, std::move(adapter), constant::RuleType::AND, nullptr, parse);
}
Result<RulePtr> NewOR(std::string_view payload, std::string adapter, ParseRuleFunc parse) {
  return Build(payload, std::move(adapter), constant::RuleType::OR, nullptr, parse);
}
Result<RulePtr> NewNOT(std::string_view payload, std::string adapter, ParseRuleFunc parse) {
  return Build(payload, std::move(adapter), constant::RuleType::NOT, nullptr, parse);
}
// Here `adapter` is the name of the set to look up, not a target.
Result<RulePtr> NewSubRule(std::string_view payload, std::string adapter, SubRuleTablePtr sub_rules,
                           ParseRuleFunc parse) {
  return Build(payload, std::move(adapter), constant::RuleType::SubRules, std::move(sub_rules), parse);
}

MatchResult Logic::MatchSubRules(Metadata& m, const RuleMatchHelper& h, std::string_view name) const {
  // The locked pointer keeps the table alive until the walk over the set is finished.
  auto table = sub_rules_.lock();
  if (!table) return {};
  auto it = table->find(name);
  if (it == table->end()) return {};
  for (const auto& rule : it->second) {
    auto r = rule->Match(m, h);
    if (!r.matched) continue;
    // A rule leading to a pass is skipped and the walk goes on with the next one, so a set can end
    // without a match even though some of its rules matched.
    if (r.adapter == kPassRule || (h.CheckPassRule && h.CheckPassRule(r.adapter))) continue;
    return r;
  }
  return {};
}

// Stops at the first inner result that decides. Inner rules may trigger lookups through the
// helper, so their order also settles which lookups are asked for.
MatchResult Logic::Match(Metadata& m, const RuleMatchHelper& h) const {
  switch (type_) {
    case constant::RuleType::AND:
      // With no inner rules this matches everything, while OR below matches nothing.
      for (const auto& r : rules_)
        if (!r->Match(m, h).matched) return {};
      return {true, adapter_};
    case constant::RuleType::OR:
      for (const auto& r : rules_)
        if (r->Match(m, h).matched) return {true, adapter_};
      return {};
    case constant::RuleType::NOT:
      if (!rules_.empty() && !rules_[0]->Match(m, h).matched) return {true, adapter_};
      return {};
    case constant::RuleType::SubRules:
      if (rules_.empty() || !rules_[0]->Match(m, h).matched) return {};
      return MatchSubRules(m, h, adapter_);
    default: return {};
  }
}

const std::string& Logic::Payload() const {
  if (type_ == constant::RuleType::SubRules) return payload_;
  // Built once even when several threads ask, so the returned reference stays valid and unchanged
  // for the life of the rule.
  std::call_once(display_once_, [this] {
    if (type_ == constant::RuleType::NOT) {
      display_ = rules_.empty() ? payload_
                                : fmt::format("(!({},{}))", constant::ToString(rules_[0]->RuleType()),
                                              rules_[0]->Payload());
      return;
    }
    std::string joined;
    for (size_t i = 0; i < rules_.size(); ++i) {
      if (i) joined += type_ == constant::RuleType::AND ? " && " : " || ";
      joined += fmt::format("({},{})", constant::ToString(rules_[i]->RuleType()), rules_[i]->Payload());
    }
    display_ = fmt::format("({})", joined);
  });
  return display_;
}

// Names come in rule order with duplicates kept; the rules inside a sub-rule set are not followed.
std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> out;
  for (const auto& r : rules_) {
    auto names = r->ProviderNames();
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

}  // namespace nimbra::rules::logic
