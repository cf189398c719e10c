/*
 * Finds the first matching rule in list order without evaluating each rule in turn. Plan::Build
 * files rule positions into indexes for names, suffixes, keywords, wildcard tails and destination
 * prefixes, and leaves the remaining rules to their own Match. Seeker repeatedly takes the
 * smallest next position these sources offer, which preserves list order. Decider holds the lists
 * together with the plans that point into them. Pass drives a Seeker for one connection, stops
 * when a lookup is pending, and reports hits and misses to the wrappers and their ledger.
 */
#include "rules/decide/decide.h"

#include "component/wildcard/wildcard.h"
#include "rules/common/basic.h"
#include "rules/common/ip.h"
#include "rules/logic/logic.h"

namespace nimbra::rules::decide {
namespace {

// Stands for "no candidate": as the largest value it loses every std::min.
constexpr uint32_t kFar = UINT32_MAX;

// The text after the last wildcard character of a pattern.
std::string_view Tail(std::string_view pattern) {
  // "*.example.com" gives ".example.com". A pattern that ends in a wildcard gives an empty tail,
  // which makes it a candidate for any host.
  size_t at = pattern.find_last_of("*?");
  return at == std::string_view::npos ? pattern : pattern.substr(at + 1);
}

}  // namespace

// ---- building

void Plan::Build(const RuleList& rules, bool unwrap) {
  // The plan keeps plain pointers to the list and its rules, so the list must outlive it.
  rules_ = &rules;
  size_t n = rules.size();
  inner_.resize(n);
  bool any_wrapper = false;
  for (size_t i = 0; i < n; ++i) {
    const constant::Rule* r = rules[i].get();
    if (unwrap) {
      if (auto* w = dynamic_cast<const wrapper::RuleWrapper*>(r)) {
        // Stays empty when nothing is wrapped, so readers test for that before they index it.
        if (wrappers_.empty()) wrappers_.resize(n, nullptr);
        wrappers_[i] = w;
        any_wrapper = true;
        r = w->Unwrap().get();
      }
    }
    inner_[i] = r;
    // Walking upward adds positions in ascending order; the binary search in DomainCandidate needs
    // them sorted.
    auto at = uint32_t(i);
    if (auto* d = dynamic_cast<const common::Domain*>(r)) {
      names_.Add(d->Payload(), at);
    } else if (auto* s = dynamic_cast<const common::DomainSuffix*>(r)) {
      suffixes_.Add(s->Payload(), at);
    } else if (auto* k = dynamic_cast<const common::DomainKeyword*>(r)) {
      keywords_.Add(k->Payload(), at);
    } else if (auto* w = dynamic_cast<const common::DomainWildcard*>(r)) {
      tails_.Add(Tail(w->Payload()), at);
    } else if (auto* c = dynamic_cast<const common::IPCIDR*>(r); c && !c->IsSourceIP()) {
      cidrs_.Add(c->Prefix(), at);
      // Such a rule is listed twice: while the address is unknown it must still be reached in
      // order, because evaluating it is what asks for the lookup.
      if (!c->NoResolve()) resolving_.push_back(at);
    } else {
      asked_.push_back(at);
    }
  }
  // Runs parallel to asked_. A null entry means that the rule is evaluated by its own Match.
  asked_sub_.assign(asked_.size(), nullptr);
  names_.Build();
  suffixes_.Build();
  tails_.Build();
  keywords_.Build();
  cidrs_.Build();
  if (!any_wrapper) return;
  // The same list installed again keeps its ledger, and with it its counts.
  std::shared_ptr<wrapper::Ledger> shared;
  bool same = true;
  for (size_t i = 0; i < n && same; ++i) {
    if (!wrappers_[i]) continue;
    auto [ledger, at] = wrappers_[i]->Binding();
    // The ledger is reused only if every wrapper is bound to the same one at its present index and
    // the length is unchanged. Moving a wrapped rule from 3 to 4 therefore starts a new ledger.
    if (!ledger || at != i || ledger->Size() != n || (shared && shared != ledger)) same = false;
    shared = ledger;
  }
  ledger_ = same && shared ? shared : std::make_shared<wrapper::Ledger>(n);
  for (size_t i = 0; i < n; ++i)
    if (wrappers_[i]) const_cast<wrapper::RuleWrapper*>(wrappers_[i])->Bind(ledger_, i);
}

std::shared_ptr<const Decider> Decider::Build(std::shared_ptr<const RuleList> rules,
                                              std::shared_ptr<const common::SubRuleTable> sub_rules) {
  auto d = std::make_shared<Decider>();
  // A null list becomes an empty one, so rules_ can be dereferenced below.
  d->rules_ = rules ? std::move(rules) : std::make_shared<const RuleList>();
  d->sub_rules_ = std::move(sub_rules);
  d->main_.Build(*d->rules_, true);
  if (d->sub_rules_) {
    // Sets keep their rules as they are: wrapped ones count for themselves.
    for (const auto& [name, list] : *d->sub_rules_) d->subs_[name].Build(list, false);
  }
  // SUB-RULE rules whose set is in this table walk that set's plan.
  auto link = [&](Plan& p) {
    for (size_t k = 0; k < p.asked_.size(); ++k) {
      auto* l = dynamic_cast<const logic::Logic*>(p.inner_[p.asked_[k]]);
      // Ask reads Rules()[0], so a rule without children must not be linked.
      if (!l || l->RuleType() != constant::RuleType::SubRules || l->Rules().empty()) continue;
      // A rule tied to another table keeps its own Match, since a set of the same name there may
      // hold different rules.
      if (!d->sub_rules_ || l->SubRules().get() != d->sub_rules_.get()) continue;
      auto it = d->subs_.find(l->Adapter());
      if (it != d->subs_.end()) p.asked_sub_[k] = &it->second;
    }
  };
  // Linking waits until every set has its plan: a set may refer to one that is built later, and
  // the links point into subs_.
  link(d->main_);
  for (auto& [_, p] : d->subs_) link(p);
  return d;
}

const Plan* Decider::Sub(std::string_view name) const {
  auto it = subs_.find(name);
  return it == subs_.end() ? nullptr : &it->second;
}

// ---- host texts

std::string_view Hosts::Fold(std::string_view s, char* small, std::string& big) {
  // Returns s itself if nothing needs folding, otherwise text in small or big. The view is
  // therefore valid only while its source stays in place.
  bool upper = false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // One non-ASCII byte sends the whole text to ToLower, as the byte-wise loop below handles A to
    // Z only.
    if (u >= 0x80) {
      big = common::ToLower(s);
      return big;
    }
    upper |= c >= 'A' && c <= 'Z';
  }
  if (!upper) return s;
  // The limit is taken from small_rule_ for both callers, so small_host_ must not be smaller.
  if (s.size() > sizeof(small_rule_)) {
    big = common::ToLower(s);
    return big;
  }
  for (size_t i = 0; i < s.size(); ++i) small[i] = (s[i] >= 'A' && s[i] <= 'Z') ? char(s[i] + 32) : s[i];
  return {small, s.size()};
}

Hosts::Hosts(const constant::Metadata& m) {
  host = Fold(m.Host, small_host_, big_host_);
  rule_host = m.SniffHost.empty() ? host : Fold(m.SniffHost, small_rule_, big_rule_);
}

// ---- the walk

uint32_t Seeker::DomainCandidate(uint32_t from) const {
  uint32_t best = kFar;
  auto take = [&](Positions p) { best = std::min(best, NextIn(p, from, kFar)); };
  std::string_view rh = hosts_.rule_host;
  if (!plan_.names_.Empty() || !plan_.suffixes_.Empty()) {
    SuffixHash h;
    // Feeding from the right makes the hash cover the text from p to the end. For "a.b.cn"
    // suffixes are looked up for "cn", "b.cn" and "a.b.cn", and names only for the last.
    for (size_t p = rh.size(); p-- > 0;) {
      h.Feed(rh[p]);
      if (p == 0) {
        take(plan_.names_.Find(rh, h.Value()));
        take(plan_.suffixes_.Find(rh, h.Value()));
      } else if (rh[p - 1] == '.') {
        take(plan_.suffixes_.Find(rh.substr(p), h.Value()));
      }
    }
  }
  // An empty host holds no keyword.
  if (!rh.empty()) plan_.keywords_.ForEach(rh, take);
  if (!plan_.tails_.Empty()) {
    // Wildcards are tested against the host itself, even when a sniffed name replaces it for the
    // indexes above.
    std::string_view host = hosts_.host;
    SuffixHash h;
    size_t longest = std::min(host.size(), plan_.tails_.MaxLength());
    for (size_t len = 0;; ++len) {
      if (plan_.tails_.HasLength(len)) {
        std::string_view tail = host.substr(host.size() - len);
        Positions p = plan_.tails_.Find(tail, h.Value());
        // Every pattern with this tail is a candidate; the first one below
        // the best so far that matches wins.
        for (auto it = std::lower_bound(p.begin(), p.end(), from); it != p.end() && *it < best; ++it) {
          // The tail is only a necessary condition, so the full pattern still has to match.
          if (wildcard::Match(plan_.inner_[*it]->Payload(), host)) {
            best = *it;
            break;
          }
        }
      }
      // Leaving before the Feed matters once len equals the host's length, where the index would
      // fall below zero.
      if (len == longest) break;
      h.Feed(host[host.size() - len - 1]);
    }
  }
  return best;
}

uint32_t Seeker::AddressCandidate(uint32_t from) const {
  uint32_t best = kFar;
  if (m_.DstIP) plan_.cidrs_.ForEach(*m_.DstIP, [&](Positions p) { best = std::min(best, NextIn(p, from, kFar)); });
  return best;
}

constant::MatchResult Seeker::Ask(size_t i, size_t asked, const constant::RuleMatchHelper& h) {
  // A rule reached through resolving_ has no slot in asked_; the comparison with i keeps it from
  // taking another rule's set.
  const Plan* sub = asked < plan_.asked_.size() && plan_.asked_[asked] == i ? plan_.asked_sub_[asked] : nullptr;
  if (!sub) return plan_.inner_[i]->Match(m_, h);
  auto* l = static_cast<const logic::Logic*>(plan_.inner_[i]);
  // The first child is the condition of the SUB-RULE; its set is walked only when that matches.
  if (!l->Rules()[0]->Match(m_, h).matched) return {};
  return MatchSet(*sub, m_, hosts_, h);
}

Seeker::Found Seeker::Seek(const constant::RuleMatchHelper& h, bool stop_on_lookup) {
  const size_t n = plan_.Size();
  while (pos < n) {
    auto from = uint32_t(pos);
    while (asked_ < plan_.asked_.size() && plan_.asked_[asked_] < from) ++asked_;
    uint32_t ask = asked_ < plan_.asked_.size() ? plan_.asked_[asked_] : kFar;
    uint32_t resolve = kFar;
    if (!m_.DstIP && !settled_) {
      while (resolving_ < plan_.resolving_.size() && plan_.resolving_[resolving_] < from) ++resolving_;
      if (resolving_ < plan_.resolving_.size()) resolve = plan_.resolving_[resolving_];
    }
    // A candidate at or past from is still the smallest. If 7 was found from 2, it holds for 5,
    // while 8 needs a new search.
    if (!domain_known_ || domain_ < from) {
      domain_ = DomainCandidate(from);
      domain_known_ = true;
    }
    uint32_t address = kFar;
    if (m_.DstIP) {
      // Evaluating a rule can change DstIP, so the result is tied to the address it was found for.
      if (!address_known_ || address_ < from || address_of_ != *m_.DstIP) {
        address_ = AddressCandidate(from);
        address_of_ = *m_.DstIP;
        address_known_ = true;
      }
      address = address_;
    }
    uint32_t next = std::min({ask, resolve, domain_, address});
    if (next >= n) {
      pos = n;
      break;
    }
    pos = next;
    // Checked before evaluation, so a disabled rule cannot trigger a lookup.
    if (!plan_.wrappers_.empty() && plan_.wrappers_[next] && plan_.wrappers_[next]->IsDisabled()) {
      ++pos;
      continue;
    }
    // An index hit already proves the match, so only the rule's target is read.
    if (next != ask && next != resolve) {
      result = {true, plan_.inner_[next]->Adapter()};
      return Found::kMatch;
    }
    result = Ask(next, asked_, h);
    // pos stays on this rule, so the next Seek asks it again, now with the outcome of the lookup.
    if (stop_on_lookup && h.LookupPending && h.LookupPending()) return Found::kPending;
    // Resolution is asked for once per connection: once a rule asked and
    // the address is still unknown, no later rule gets one either.
    if (next == resolve && !m_.DstIP) settled_ = true;
    if (result.matched) return Found::kMatch;
    ++pos;
  }
  result = {};
  return Found::kEnd;
}

constant::MatchResult MatchSet(const Plan& plan, constant::Metadata& m, const Hosts& hosts,
                               const constant::RuleMatchHelper& h) {
  Seeker s(plan, m, hosts);
  while (s.Seek(h, false) == Seeker::Found::kMatch) {
    std::string_view target = s.result.adapter;
    // A pass target does not end the walk: the search goes on behind that rule. CheckPassRule can
    // name further targets of this kind.
    if (target != logic::kPassRule && !(h.CheckPassRule && h.CheckPassRule(target))) return s.result;
    ++s.pos;
  }
  return {};
}

// ---- the decision

std::chrono::system_clock::time_point Pass::Moment() {
  // Read on first use and then kept, so hits and misses up to the next pending lookup share one
  // time.
  if (!have_now_) {
    now_ = wrapper::Now();
    have_now_ = true;
  }
  return now_;
}

void Pass::Passed(size_t end) {
  // Reports the positions from from_ up to, but not including, end. Callers then advance from_, so
  // that no position is reported twice.
  if (plan_.ledger_ && from_ < end) plan_.ledger_->Missed(from_, end, Moment());
}

Pass::Step Pass::Next(const constant::RuleMatchHelper& h) {
  // Without this step Seek would return the same match again.
  if (past_match_) {
    ++seeker_.pos;
    past_match_ = false;
  }
  switch (seeker_.Seek(h, true)) {
    case Seeker::Found::kPending:
      // The pending rule itself is left out, because it is evaluated again.
      Passed(seeker_.pos);
      from_ = seeker_.pos;
      // The lookup takes its time: what follows happens at a later moment.
      have_now_ = false;
      return Step::kPending;
    case Seeker::Found::kEnd:
      Passed(plan_.Size());
      from_ = plan_.Size();
      return Step::kEnd;
    case Seeker::Found::kMatch: break;
  }
  index_ = seeker_.pos;
  // With from_ = 0 and a match at 3, positions 0 to 2 are misses, 3 is the hit, and from_ becomes
  // 4.
  Passed(index_);
  if (!plan_.wrappers_.empty() && plan_.wrappers_[index_]) plan_.wrappers_[index_]->Hit(Moment());
  from_ = index_ + 1;
  past_match_ = true;
  return Step::kMatched;
}

}  // namespace nimbra::rules::decide
