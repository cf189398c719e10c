// Nameserver policies: which upstream clients answer a domain. Plain domain
// patterns gather into one trie; matcher entries (site lists, rule sets)
// stand alone; the configured order holds between them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/trie/domain_trie.h"
#include "constant/rule.h"
#include "dns/client.h"
#include "dns/upstream.h"

namespace nimbra::dns {

using DomainMatcherPtr = std::shared_ptr<const constant::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const constant::IpMatcher>;

// One nameserver-policy entry: Matcher when set, else the Domain pattern.
struct Policy {
  std::string Domain;
  DomainMatcherPtr Matcher;
  std::vector<NameServer> NameServers;
};

class dnsPolicy {
 public:
  virtual ~dnsPolicy() = default;
  // Empty when the domain is not matched.
  virtual std::vector<ClientPtr> Match(std::string_view domain) const = 0;
};
using dnsPolicyPtr = std::shared_ptr<const dnsPolicy>;

class domainTriePolicy final : public dnsPolicy {
 public:
  explicit domainTriePolicy(std::shared_ptr<const trie::DomainTrie<std::vector<ClientPtr>>> t) : trie_(std::move(t)) {}
  std::vector<ClientPtr> Match(std::string_view domain) const override;

 private:
  std::shared_ptr<const trie::DomainTrie<std::vector<ClientPtr>>> trie_;
};

class domainMatcherPolicy final : public dnsPolicy {
 public:
  domainMatcherPolicy(DomainMatcherPtr m, std::vector<ClientPtr> clients)
      : matcher_(std::move(m)), clients_(std::move(clients)) {}
  std::vector<ClientPtr> Match(std::string_view domain) const override;

 private:
  DomainMatcherPtr matcher_;
  std::vector<ClientPtr> clients_;
};

}  // namespace nimbra::dns
