/*
 * Wraps the parsers of the routing, DNS, TUN and related sections in closures and stores them in
 * the slots of a SectionBuilders. Nothing is parsed here: the work happens when the pipeline calls
 * a slot, which reads the raw record and what earlier steps left in the Config. The closures
 * therefore depend on the pipeline's order, with proxies and rule providers before rules, and DNS
 * before TUN.
 */
#include "config/builders.h"

#include "config/dns.h"
#include "config/hosts.h"
#include "config/tun.h"
#include "rules/parser.h"

namespace nimbra::config {

void AddRoutingSectionBuilders(SectionBuilders& b, RoutingParsers p) {
  // Chosen once and captured by value, so rule providers, sub-rules and top-level rules share one
  // rule parser that outlives this call.
  const rules::common::ParseRuleFunc parse_rule = p.rule ? p.rule : &rules::ParseRule;
  if (p.rule_provider) {
    b.rule_providers = [parse = p.rule_provider, parse_rule](RawConfig& raw, Config& cfg) -> Result<> {
      NIMBRA_TRY(cfg.rule_providers, ParseRuleProviders(raw, parse, parse_rule));
      return Ok();
    };
  }
  if (p.listener) {
    b.listeners = [parse = p.listener](RawConfig& raw, Config& cfg) -> Result<> {
      NIMBRA_TRY(cfg.listeners, ParseListeners(raw, parse));
      return Ok();
    };
  }
  b.sub_rules = [parse_rule](RawConfig& raw, Config& cfg) -> Result<> {
    NIMBRA_TRY(cfg.sub_rules, ParseSubRules(raw, cfg.proxies, cfg.rule_providers, parse_rule));
    return Ok();
  };
  b.rules = [parse_rule](RawConfig& raw, Config& cfg) -> Result<> {
    // The table of the sub-rule step itself: its SUB-RULE rules and these
    // refer to it, and the tunnel keeps it with the rules.
    NIMBRA_TRY(cfg.rules, ParseRules(raw.rules, cfg.proxies, cfg.rule_providers, cfg.sub_rules, "rules", parse_rule));
    return Ok();
  };
  b.hosts = [](RawConfig& raw, Config& cfg) -> Result<> {
    NIMBRA_TRY(cfg.hosts, ParseHosts(raw));
    return Ok();
  };
  b.dns = [](RawConfig& raw, Config& cfg) -> Result<> {
    NIMBRA_TRY(cfg.dns, ParseDNS(raw, cfg.rule_providers));
    return Ok();
  };
  // Dereferences cfg.general, which must be filled before this step; the DNS pointer is null if no
  // earlier step stored one.
  b.tun = [](RawConfig& raw, Config& cfg) -> Result<> {
    ParseTun(raw.tun, cfg.dns.get(), *cfg.general);
    return Ok();
  };
  b.users = [](RawConfig& raw, Config& cfg) -> Result<> {
    cfg.users = ParseAuthentication(raw.authentication);
    return Ok();
  };
  b.tunnels = [](RawConfig& raw, Config& cfg) -> Result<> {
    NIMBRA_TRY(cfg.tunnels, ParseTunnels(raw, cfg.proxies));
    return Ok();
  };
  b.sniffer = [](RawConfig& raw, Config& cfg) -> Result<> {
    NIMBRA_TRY(cfg.sniffer, ParseSniffer(raw.sniffer, cfg.rule_providers));
    return Ok();
  };
}

}  // namespace nimbra::config
