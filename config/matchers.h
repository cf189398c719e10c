// Domain and IP matcher lists built from profile texts: plain entries, and the
// "geosite:", "geoip:" and "rule-set:" prefixes (DNS section and sniffer).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "component/cidr/ipcidr_set.h"
#include "component/trie/domain_trie.h"
#include "constant/provider/provider.h"
#include "constant/rule.h"

namespace nimbra::config {

using DomainMatcherPtr = std::shared_ptr<constant::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<constant::IpMatcher>;
using RuleProviderTable = std::map<std::string, std::shared_ptr<constant::provider::RuleProvider>>;

// The part between the first and second colon of a prefixed text, split at
// commas ("geosite:cn,private" gives cn and private).
std::vector<std::string> PrefixedItems(std::string_view text);

Result<DomainMatcherPtr> ParseDomainRuleSet(std::string_view name, std::string_view section,
                                            const RuleProviderTable& providers);
Result<IpMatcherPtr> ParseIPRuleSet(std::string_view name, std::string_view section,
                                    const RuleProviderTable& providers);

// Plain texts go into `trie` (made when null); its domain set comes last.
Result<std::vector<DomainMatcherPtr>> ParseDomain(const std::vector<std::string>& texts,
                                                  std::unique_ptr<trie::DomainTrie<trie::Empty>> trie,
                                                  std::string_view section, const RuleProviderTable& providers);
// Plain texts go into `set` (made when null); the merged set comes last.
Result<std::vector<IpMatcherPtr>> ParseIPCIDR(const std::vector<std::string>& texts,
                                              std::shared_ptr<cidr::IpCidrSet> set, std::string_view section,
                                              const RuleProviderTable& providers);

}  // namespace nimbra::config
