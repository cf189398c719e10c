/*
 * Decides whether a rule set matches by handing the metadata to the provider it names, with the
 * two sides exchanged or IP resolution removed as the flags ask. The domain and IP queries fill
 * one metadata field and take the same path as a full match.
 */
#include "rules/provider/rule_set.h"

#include <utility>

#include "rules/provider/provider.h"

namespace nimbra::rules::provider {
namespace {

// Source and destination exchanged for the life of the guard, restored also
// when the match ends abnormally.
class SwapSides {
 public:
  // Swap undoes itself, so the second call, in the destructor, puts the sides back.
  explicit SwapSides(constant::Metadata& m) : m_(m) { Swap(); }
  ~SwapSides() { Swap(); }
  // A copy's destructor would swap once more and leave the sides exchanged.
  SwapSides(const SwapSides&) = delete;
  SwapSides& operator=(const SwapSides&) = delete;

 private:
  void Swap() {
    std::swap(m_.SrcIP, m_.DstIP);
    std::swap(m_.SrcPort, m_.DstPort);
    std::swap(m_.SrcIPASN, m_.DstIPASN);
    std::swap(m_.SrcGeoIP, m_.DstGeoIP);
  }
  constant::Metadata& m_;
};

}  // namespace

bool RuleSet::MatchProvider(constant::Metadata& m, const constant::RuleMatchHelper& helper) const {
  auto tunnel = GetTunnel();
  if (!tunnel) return false;
  auto providers = tunnel->RuleProviders();
  auto it = providers.find(provider_);
  // An unknown or null provider counts as no match, not as an error.
  if (it == providers.end() || !it->second) return false;
  const auto& p = *it->second;
  if (is_src_) {
    constant::RuleMatchHelper h = helper;
    // The IP-CIDR strategy calls ResolveIP before it reads DstIP, which holds the source address
    // during the swap.
    h.ResolveIP = nullptr;
    SwapSides swapped(m);
    return p.Match(m, h);
  }
  if (no_resolve_ && helper.ResolveIP) {
    constant::RuleMatchHelper h = helper;
    h.ResolveIP = nullptr;
    return p.Match(m, h);
  }
  return p.Match(m, helper);
}

constant::MatchResult RuleSet::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const {
  return Hit(MatchProvider(m, helper));
}

bool RuleSet::MatchDomain(std::string_view domain) const {
  constant::Metadata m;
  m.Host = std::string(domain);
  // The empty helper brings no resolver, so an IP-CIDR provider finds DstIP unset and does not
  // match.
  return MatchProvider(m, {});
}

bool RuleSet::MatchIp(const net::IP& ip) const {
  constant::Metadata m;
  m.DstIP = ip;
  return MatchProvider(m, {});
}

std::shared_ptr<RuleSet> NewRuleSet(std::string_view provider, std::string_view adapter, bool is_src,
                                    bool no_resolve) {
  return std::make_shared<RuleSet>(std::string(provider), std::string(adapter), is_src, no_resolve);
}

}  // namespace nimbra::rules::provider
