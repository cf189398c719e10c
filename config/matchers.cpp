/*
 * Turns profile texts into lists of domain or address matchers. ParseDomain and ParseIPCIDR walk
 * the entries, give each geosite, geoip or rule-set item its own matcher, and gather plain entries
 * into one set that is appended last. A rule set is first looked up in the provider table and
 * checked for a fitting behavior, then built by name. Small adapters give rules and sets the
 * matcher interface the callers expect. The first entry that fails ends the parse with its error.
 */
#include "config/matchers.h"

#include "log/log.h"
#include "rules/common/base.h"
#include "rules/common/ip.h"
#include "rules/common/rule_set.h"

namespace nimbra::config {

using constant::provider::RuleBehavior;

namespace {

// A rule-set rule asked about one name or address.
class RuleDomainMatcher final : public constant::DomainMatcher {
 public:
  explicit RuleDomainMatcher(constant::RulePtr r) : rule_(std::move(r)) {}
  bool MatchDomain(std::string_view domain) const override {
    // Only the host is filled in and the helper is default-made, so a classical set is judged on
    // the name alone.
    constant::Metadata m;
    m.Host = std::string(domain);
    return rule_->Match(m, {}).matched;
  }

 private:
  constant::RulePtr rule_;
};

class RuleIpMatcher final : public constant::IpMatcher {
 public:
  explicit RuleIpMatcher(constant::RulePtr r) : rule_(std::move(r)) {}
  bool MatchIp(const net::IP& ip) const override {
    // Here only the destination address is set, so rules that need a host name have none to work
    // with.
    constant::Metadata m;
    m.DstIP = ip;
    return rule_->Match(m, {}).matched;
  }

 private:
  constant::RulePtr rule_;
};

class DomainSetMatcher final : public constant::DomainMatcher {
 public:
  explicit DomainSetMatcher(std::shared_ptr<trie::DomainSet> s) : set_(std::move(s)) {}
  bool MatchDomain(std::string_view domain) const override { return set_->Has(domain); }

 private:
  std::shared_ptr<trie::DomainSet> set_;
};

class CidrSetMatcher final : public constant::IpMatcher {
 public:
  explicit CidrSetMatcher(std::shared_ptr<cidr::IpCidrSet> s) : set_(std::move(s)) {}
  bool MatchIp(const net::IP& ip) const override { return set_->MatchIp(ip); }

 private:
  std::shared_ptr<cidr::IpCidrSet> set_;
};

Result<constant::provider::RuleProviderPtr> FindProvider(std::string_view name, const RuleProviderTable& providers) {
  auto it = providers.find(std::string(name));
  // A null provider counts as missing, which lets the callers use the result without a check of
  // their own.
  if (it == providers.end() || !it->second) return Failf("not found rule-set: {}", name);
  return it->second;
}

// Only the text is folded, so the prefix must be passed in lower case. A text shorter than the
// prefix compares unequal and gives false.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return rules::common::ToLower(s.substr(0, prefix.size())) == prefix && s.size() >= prefix.size();
}

}  // namespace

std::vector<std::string> PrefixedItems(std::string_view text) {
  size_t first = text.find(':');
  std::string_view rest = first == std::string_view::npos ? std::string_view{} : text.substr(first + 1);
  // Anything from a second colon on is dropped: "rule-set:a,b:x" gives a and b. A text with no
  // colon leaves nothing to split.
  rest = rest.substr(0, rest.find(':'));
  std::vector<std::string> out;
  size_t pos = 0;
  // The last piece is added before the loop ends, so there is at least one item. "geosite:" gives
  // one empty item and "geosite:a,,b" gives three with an empty middle one; empty names are passed
  // on for the lookup to judge.
  for (;;) {
    size_t comma = rest.find(',', pos);
    out.emplace_back(rest.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

Result<DomainMatcherPtr> ParseDomainRuleSet(std::string_view name, std::string_view section,
                                            const RuleProviderTable& providers) {
  NIMBRA_TRY(auto p, FindProvider(name, providers));
  // An address set can never answer for a name and is refused. A classical set may mix rule kinds,
  // so it is accepted with a warning that only its domain rules will count.
  switch (p->Behavior()) {
    case RuleBehavior::IPCIDR:
      return Failf("rule provider type error, except domain,actual {}", constant::provider::ToString(p->Behavior()));
    case RuleBehavior::Classical:
      log::Warnln("%s provider is %s, only matching it contain domain rule", p->Name(),
                  constant::provider::ToString(p->Behavior()));
      break;
    default:
      break;
  }
  // The rule is built from the name, not from the provider found above, which serves only for the
  // existence and behavior checks.
  NIMBRA_TRY(auto rule, rules::common::NewRuleSet(name, section, false, true));
  // A rule that can already match domains is used as it is; the adapter, with its Metadata per
  // query, is for the others.
  if (auto m = std::dynamic_pointer_cast<constant::DomainMatcher>(rule)) return m;
  return DomainMatcherPtr(std::make_shared<RuleDomainMatcher>(std::move(rule)));
}

Result<IpMatcherPtr> ParseIPRuleSet(std::string_view name, std::string_view section,
                                    const RuleProviderTable& providers) {
  NIMBRA_TRY(auto p, FindProvider(name, providers));
  // The mirror of the domain case: a domain set is refused, and a classical one is accepted with a
  // warning.
  switch (p->Behavior()) {
    case RuleBehavior::Domain:
      return Failf("rule provider type error, except ipcidr,actual {}", constant::provider::ToString(p->Behavior()));
    case RuleBehavior::Classical:
      log::Warnln("%s provider is %s, only matching it contain ip rule", p->Name(),
                  constant::provider::ToString(p->Behavior()));
      break;
    default:
      break;
  }
  NIMBRA_TRY(auto rule, rules::common::NewRuleSet(name, section, false, true));
  if (auto m = std::dynamic_pointer_cast<constant::IpMatcher>(rule)) return m;
  return IpMatcherPtr(std::make_shared<RuleIpMatcher>(std::move(rule)));
}

Result<std::vector<DomainMatcherPtr>> ParseDomain(const std::vector<std::string>& texts,
                                                  std::unique_ptr<trie::DomainTrie<trie::Empty>> tree,
                                                  std::string_view section, const RuleProviderTable& providers) {
  std::vector<DomainMatcherPtr> out;
  for (const auto& text : texts) {
    if (HasPrefixFold(text, "geosite:")) {
      for (const auto& code : PrefixedItems(text)) {
        NIMBRA_TRY(auto m, rules::common::NewGEOSITE(code, std::string(section)));
        out.push_back(std::move(m));
      }
    } else if (HasPrefixFold(text, "rule-set:")) {
      for (const auto& name : PrefixedItems(text)) {
        NIMBRA_TRY(auto m, ParseDomainRuleSet(name, section, providers));
        out.push_back(std::move(m));
      }
    } else {
      // Made on first need, so a list of prefixed entries alone creates no trie. A trie passed in
      // by the caller is owned here and may already hold entries.
      if (!tree) tree = std::make_unique<trie::DomainTrie<trie::Empty>>();
      NIMBRA_TRY_VOID(tree->Insert(text, trie::Empty{}));
    }
  }
  // Entries the caller put in the trie beforehand count too, so a set can result even when no text
  // was plain. An empty trie, or a null set from it, adds no matcher.
  if (tree && !tree->IsEmpty()) {
    if (auto set = tree->NewDomainSet()) out.push_back(std::make_shared<DomainSetMatcher>(std::move(set)));
  }
  return out;
}

Result<std::vector<IpMatcherPtr>> ParseIPCIDR(const std::vector<std::string>& texts,
                                              std::shared_ptr<cidr::IpCidrSet> set, std::string_view section,
                                              const RuleProviderTable& providers) {
  std::vector<IpMatcherPtr> out;
  for (const auto& text : texts) {
    if (HasPrefixFold(text, "geoip:")) {
      for (const auto& code : PrefixedItems(text)) {
        NIMBRA_TRY(auto m, rules::common::NewGEOIP(code, std::string(section), false, false));
        out.push_back(std::move(m));
      }
    } else if (HasPrefixFold(text, "rule-set:")) {
      for (const auto& name : PrefixedItems(text)) {
        NIMBRA_TRY(auto m, ParseIPRuleSet(name, section, providers));
        out.push_back(std::move(m));
      }
    } else {
      if (!set) set = std::make_shared<cidr::IpCidrSet>();
      // A set passed in by the caller is changed in place, and the matcher made below goes on
      // sharing it.
      NIMBRA_TRY_VOID(set->AddIpCidrForString(text));
    }
  }
  if (set && !set->IsEmpty()) {
    // Merging waits until the last prefix is in, and an error from it fails the whole list.
    NIMBRA_TRY_VOID(set->Merge());
    out.push_back(std::make_shared<CidrSetMatcher>(std::move(set)));
  }
  return out;
}

}  // namespace nimbra::config
