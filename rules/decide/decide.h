// Rule decisions that cost the same however long the list: the rule that
// decides is the first in the list that matches, found through tables
// rather than by asking every rule.
//
// A Plan is one rule list made ready at install time. Rules whose answer
// depends only on the host name or the destination address (DOMAIN,
// DOMAIN-SUFFIX, DOMAIN-KEYWORD, DOMAIN-WILDCARD, destination IP-CIDR with
// or without no-resolve) go into tables (index.h) that give the lowest
// matching position; every other rule is asked in its turn, exactly where a
// walk from the top would have asked it, so lookups it notes (resolution,
// the owning process) happen where they always did. A destination IP-CIDR
// rule that may resolve is asked in its turn too while the destination has
// no address, so resolution starts at the first such rule the walk reaches.
//
// A Pass is one decision over a plan. It reads the clock once (and once
// more after each lookup), folds the host once, records the hit of the rule
// it stops at and hands the runs of rules it passed to the list's ledger
// (rules/wrapper/ledger.h), so the rule statistics read as if every passed
// rule had counted its own miss. A Pass allocates nothing and takes no lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "constant/rule.h"
#include "rules/common/base.h"
#include "rules/decide/index.h"
#include "rules/wrapper/wrapper.h"

namespace nimbra::rules::decide {

using RuleList = std::vector<constant::RulePtr>;

class Decider;

class Plan {
 public:
  size_t Size() const { return inner_.size(); }
  const RuleList& Rules() const { return *rules_; }
  const std::shared_ptr<wrapper::Ledger>& Ledger() const { return ledger_; }

 private:
  friend class Decider;
  friend class Seeker;
  friend class Pass;
  void Build(const RuleList& rules, bool unwrap);

  const RuleList* rules_ = nullptr;
  std::vector<const constant::Rule*> inner_;          // what is asked or indexed
  std::vector<const wrapper::RuleWrapper*> wrappers_;  // per position, null when unwrapped; empty when none
  std::shared_ptr<wrapper::Ledger> ledger_;
  // Positions asked in their turn, and for SUB-RULE rules among them the plan
  // of their set (null otherwise).
  std::vector<uint32_t> asked_;
  std::vector<const Plan*> asked_sub_;
  // Indexed destination IP-CIDR rules that may resolve.
  std::vector<uint32_t> resolving_;
  NameTable names_;     // DOMAIN
  NameTable suffixes_;  // DOMAIN-SUFFIX
  NameTable tails_;     // DOMAIN-WILDCARD, by the literal text after the last wildcard
  KeywordAutomaton keywords_;
  CidrTable cidrs_;
};

// The plans of a rule list and of its sub-rule sets. Immutable once built.
class Decider {
 public:
  // Binds the wrappers of `rules` to a ledger (the one they share already,
  // when the same list is installed again).
  static std::shared_ptr<const Decider> Build(std::shared_ptr<const RuleList> rules,
                                              std::shared_ptr<const common::SubRuleTable> sub_rules);
  const Plan& Main() const { return main_; }
  // The plan of a sub-rule set, null when the table has none by that name.
  const Plan* Sub(std::string_view name) const;

 private:
  std::shared_ptr<const RuleList> rules_;
  std::shared_ptr<const common::SubRuleTable> sub_rules_;
  Plan main_;
  std::map<std::string, Plan, std::less<>> subs_;
};

// The host texts a decision compares, folded once.
class Hosts {
 public:
  explicit Hosts(const constant::Metadata& m);
  Hosts(const Hosts&) = delete;
  Hosts& operator=(const Hosts&) = delete;
  std::string_view rule_host;  // the sniffed host when there is one, else the host
  std::string_view host;       // the host itself (wildcards)

 private:
  std::string_view Fold(std::string_view s, char* small, std::string& big);
  char small_rule_[256];
  char small_host_[256];
  std::string big_rule_, big_host_;
};

// The walk over one plan: the next rule at or after a position that matches.
class Seeker {
 public:
  Seeker(const Plan& plan, constant::Metadata& m, const Hosts& hosts) : plan_(plan), m_(m), hosts_(hosts) {}

  enum class Found { kMatch, kPending, kEnd };
  // From position pos: asks the rules that must be asked, consults the
  // tables for the others, and stops at the first match (position in pos,
  // answer in result), at a rule whose answer waits for a lookup (stop_on_lookup,
  // position in pos) or at the end. Disabled rules are passed over.
  Found Seek(const constant::RuleMatchHelper& h, bool stop_on_lookup);
  size_t pos = 0;
  constant::MatchResult result;

 private:
  constant::MatchResult Ask(size_t i, size_t asked, const constant::RuleMatchHelper& h);
  uint32_t DomainCandidate(uint32_t from) const;
  uint32_t AddressCandidate(uint32_t from) const;

  const Plan& plan_;
  constant::Metadata& m_;
  const Hosts& hosts_;
  size_t asked_ = 0, resolving_ = 0;
  bool settled_ = false;  // resolution can no longer start in this walk
  bool domain_known_ = false;
  uint32_t domain_ = 0;
  bool address_known_ = false;
  uint32_t address_ = 0;
  net::IP address_of_;
};

class Pass {
 public:
  Pass(const Plan& plan, constant::Metadata& m) : plan_(plan), hosts_(m), seeker_(plan, m, hosts_) {}
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  enum class Step { kMatched, kPending, kEnd };
  // kMatched: Index() and Result() name the rule; call Next again to go on
  // past it (its hit stays counted, as a walk counts a rule that matched
  // and was then passed over). kPending: perform the lookups the helper
  // noted, then call Next, which asks the same rule again. kEnd: no rule
  // matched.
  Step Next(const constant::RuleMatchHelper& h);
  size_t Index() const { return index_; }
  const constant::MatchResult& Result() const { return seeker_.result; }

 private:
  std::chrono::system_clock::time_point Moment();
  void Passed(size_t end);

  const Plan& plan_;
  Hosts hosts_;
  Seeker seeker_;
  size_t from_ = 0;  // the first rule not yet counted
  size_t index_ = 0;
  bool past_match_ = false;
  bool have_now_ = false;
  std::chrono::system_clock::time_point now_;
};

// A SUB-RULE set's answer through its plan: the first match whose target is
// not PASS-RULE and leads to no PASS-RULE adapter, as the rule itself walks.
constant::MatchResult MatchSet(const Plan& plan, constant::Metadata& m, const Hosts& hosts,
                               const constant::RuleMatchHelper& h);

}  // namespace nimbra::rules::decide
