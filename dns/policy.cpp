/*
 * Builds the ordered policy list: neighbouring domain patterns gather in one open trie, which is
 * closed whenever a matcher entry comes, so a caller that takes the first match keeps the
 * configured order between tries and matchers.
 */
#include "dns/policy.h"

#include "dns/resolver.h"

namespace nimbra::dns {

std::vector<ClientPtr> domainTriePolicy::Match(std::string_view domain) const {
  if (const auto* node = trie_->Search(domain)) return node->Data();
  return {};
}

std::vector<ClientPtr> domainMatcherPolicy::Match(std::string_view domain) const {
  if (matcher_->MatchDomain(domain)) return clients_;
  return {};
}

std::vector<dnsPolicyPtr> NewPolicies(const std::vector<Policy>& policies,
                                      const std::function<std::vector<ClientPtr>(const std::vector<NameServer>&)>& build) {
  std::vector<dnsPolicyPtr> out;
  std::shared_ptr<trie::DomainTrie<std::vector<ClientPtr>>> open;
  auto close = [&] {
    // Nothing is open after a matcher entry or for an empty list; no empty trie is pushed then.
    if (!open) return;
    open->Optimize();
    out.push_back(std::make_shared<domainTriePolicy>(std::move(open)));
    open.reset();
  };
  for (const auto& p : policies) {
    if (p.Matcher) {
      auto clients = build(p.NameServers);
      // The trie collected so far goes in first; pushing the matcher before it would swap their
      // precedence.
      close();
      out.push_back(std::make_shared<domainMatcherPolicy>(p.Matcher, std::move(clients)));
      continue;
    }
    if (!open) open = std::make_shared<trie::DomainTrie<std::vector<ClientPtr>>>();
    (void)open->Insert(p.Domain, build(p.NameServers));
  }
  close();
  return out;
}

}  // namespace nimbra::dns
