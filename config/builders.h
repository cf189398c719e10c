// The routing, DNS, TUN and sniffer steps of the parse pipeline as section
// builders. Start-up fills the proxy and listener slots of its own and calls
//   SectionBuilders b; ...; AddRoutingSectionBuilders(b, parsers);
//   SetSectionBuilders(std::move(b)); SetIPv6Probe(VerifyIP6);
#pragma once

#include "config/config.h"
#include "config/rules_section.h"
#include "rules/common/base.h"

namespace nimbra::config {

struct RoutingParsers {
  // Empty: the slot stays as it is (a profile with that section then fails
  // with the pipeline's "section builder not installed").
  RuleProviderParser rule_provider;
  ListenerParser listener;
  // Null: the keyword table of package rules.
  rules::common::ParseRuleFunc rule = nullptr;
};

// Fills the slots rule_providers, sub_rules, rules, hosts, dns, tun, users,
// tunnels, sniffer (and listeners when a listener parser is given).
void AddRoutingSectionBuilders(SectionBuilders& b, RoutingParsers parsers);

}  // namespace nimbra::config
