/*
 * Maps a rule keyword to the constructor that builds the rule, passing along payload, target and
 * the flags read from the parameters. Keywords are compared exactly and in sequence, and the first
 * hit returns. Logic keywords receive this same function as a callback, so their inner rules come
 * back through it.
 */
#include "rules/parser.h"

#include "rules/common/basic.h"
#include "rules/common/ip.h"
#include "rules/common/rule_set.h"
#include "rules/logic/logic.h"

namespace nimbra::rules {

using constant::RulePtr;
using constant::RuleType;

Result<RulePtr> ParseRule(std::string_view type, std::string_view payload, std::string_view target_view,
                          const std::vector<std::string>& params, const common::SubRuleTablePtr& sub_rules) {
  // Checked before the keyword, so an unknown keyword with an empty payload reports the missing
  // parameters instead.
  if (payload.empty() && type != "MATCH") return Failf("missing subsequent parameters: {}", type);
  std::string target(target_view);
  auto p = common::ParseParams(params);
  using namespace common;
  if (type == "DOMAIN") return NewDomain(payload, target);
  if (type == "DOMAIN-SUFFIX") return NewDomainSuffix(payload, target);
  if (type == "DOMAIN-KEYWORD") return NewDomainKeyword(payload, target);
  if (type == "DOMAIN-WILDCARD") return NewDomainWildcard(payload, target);
  if (type == "DOMAIN-REGEX") return NewDomainRegex(payload, target);
  if (type == "GEOSITE") {
    NIMBRA_TRY(auto r, NewGEOSITE(payload, target));
    return RulePtr(std::move(r));
  }
  if (type == "GEOIP" || type == "SRC-GEOIP") {
    // The "src" parameter turns GEOIP into SRC-GEOIP. Either way no lookup is wanted, since
    // resolving the host yields a destination address.
    bool src = type == "SRC-GEOIP" || p.is_src;
    NIMBRA_TRY(auto r, NewGEOIP(payload, target, src, src || p.no_resolve));
    return RulePtr(std::move(r));
  }
  if (type == "IP-ASN") return NewIPASN(payload, target, p.is_src, p.no_resolve);
  // The SRC- forms fix both flags to true, whatever the parameters say.
  if (type == "SRC-IP-ASN") return NewIPASN(payload, target, true, true);
  if (type == "IP-CIDR" || type == "IP-CIDR6")
    return NewIPCIDR(payload, target, {WithIPCIDRSourceIP(p.is_src), WithIPCIDRNoResolve(p.no_resolve)});
  if (type == "SRC-IP-CIDR") return NewIPCIDR(payload, target, {WithIPCIDRSourceIP(true), WithIPCIDRNoResolve(true)});
  if (type == "IP-SUFFIX") return NewIPSuffix(payload, target, p.is_src, p.no_resolve);
  if (type == "SRC-IP-SUFFIX") return NewIPSuffix(payload, target, true, true);
  // The three port keywords share one constructor, and the rule type selects which port is
  // compared.
  if (type == "SRC-PORT") return NewPort(payload, target, RuleType::SrcPort);
  if (type == "DST-PORT") return NewPort(payload, target, RuleType::DstPort);
  if (type == "IN-PORT") return NewPort(payload, target, RuleType::InPort);
  if (type == "DSCP") return NewDSCP(payload, target);
  if (type == "IN-USER") return NewInUser(payload, target);
  if (type == "IN-NAME") return NewInName(payload, target);
  if (type == "IN-TYPE") return NewInType(payload, target);
  // The process rules likewise differ only in the type, which picks name or path and exact, regex
  // or wildcard comparison.
  if (type == "PROCESS-NAME") return NewProcess(payload, target, RuleType::ProcessName);
  if (type == "PROCESS-PATH") return NewProcess(payload, target, RuleType::ProcessPath);
  if (type == "PROCESS-NAME-REGEX") return NewProcess(payload, target, RuleType::ProcessNameRegex);
  if (type == "PROCESS-PATH-REGEX") return NewProcess(payload, target, RuleType::ProcessPathRegex);
  if (type == "PROCESS-NAME-WILDCARD") return NewProcess(payload, target, RuleType::ProcessNameWildcard);
  if (type == "PROCESS-PATH-WILDCARD") return NewProcess(payload, target, RuleType::ProcessPathWildcard);
  if (type == "NETWORK") return NewNetworkType(payload, target);
  // Owner uids are not looked up on this platform.
  if (type == "UID") return Failf("uid rule not support this platform");
  if (type == "RULE-SET") return NewRuleSet(payload, target, p.is_src, p.no_resolve);
  // AND, OR and NOT do not receive the sub-rule table, and their inner rules are parsed with a
  // null one.
  if (type == "AND") return logic::NewAND(payload, target, &ParseRule);
  if (type == "OR") return logic::NewOR(payload, target, &ParseRule);
  if (type == "NOT") return logic::NewNOT(payload, target, &ParseRule);
  // The table goes only to the SUB-RULE itself; its gate is parsed without one.
  if (type == "SUB-RULE") return logic::NewSubRule(payload, target, sub_rules, &ParseRule);
  if (type == "MATCH") return NewMatch(target);
  // Carries its own error kind, so callers can tell an unknown keyword from a bad payload.
  return Fail(Error(ErrUnsupportedRule, fmt::format("unsupported rule type: {}", type)));
}

}  // namespace nimbra::rules
