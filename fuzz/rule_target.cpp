// Rule lines through the keyword table; a rule that builds is matched once
// against a connection record so that compiled payloads (regular
// expressions, ranges, logic trees) run too.
#include "constant/metadata.h"
#include "constant/rule.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "rules/common/base.h"
#include "rules/parser.h"

namespace nimbra::fuzz {

int RuleLine(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  if (in.rest.size() > 4096) return 0;  // rule lines are short; longer ones only slow the search
  auto p = rules::common::ParseRulePayload(in.rest, in.Flag(0));
  auto rule = rules::ParseRule(p.type, p.payload, p.target, p.params, nullptr);
  if (!rule || !*rule) return 0;

  constant::Metadata m;
  m.Host = "www.example.com";
  m.DstPort = 443;
  m.SrcPort = 50000;
  m.SrcIP = asio::ip::make_address("127.0.0.1");
  m.DstIP = asio::ip::make_address(in.Flag(1) ? "::1" : "127.0.0.2");
  m.Process = "curl";
  m.ProcessPath = "/usr/bin/curl";
  m.InName = "mixed";
  constant::RuleMatchHelper helper;
  helper.ResolveIP = [] {};
  helper.FindProcess = [] {};
  helper.CheckPassRule = [](std::string_view) { return false; };
  (void)(*rule)->Match(m, helper);
  (void)(*rule)->Payload();
  (void)(*rule)->ProviderNames();
  return 0;
}

}  // namespace nimbra::fuzz
