/*
 * Checks rule lines from text to verdict: splitting into fields, the errors of bad lines, matching
 * by host, connection, process and address, and the logic and sub-rule forms. Most tests are
 * tables of a line, a metadata record and the expected outcome, run through the small helpers at
 * the top. Helpers with counting or filling callbacks show when a rule asks for a process or an
 * address lookup. Two tests install process-wide hooks, a resolver enhancer and a rule-set
 * constructor, and remove them again before they end.
 */
#include "rules/parser.h"

#include <gtest/gtest.h>

#include "component/resolver/resolver.h"
#include "rules/common/basic.h"
#include "rules/common/ip.h"
#include "rules/common/rule_set.h"
#include "rules/logic/logic.h"

namespace nimbra::rules {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RuleType;

// Takes the same two steps as a configured line: the splitter upper-cases the keyword, then
// ParseRule builds the rule. The `true` says that a target is expected.
Result<constant::RulePtr> Line(std::string_view line, const common::SubRuleTablePtr& subs = nullptr) {
  auto p = common::ParseRulePayload(line, true);
  return ParseRule(p.type, p.payload, p.target, p.params, subs);
}

// For lines that have to parse. It uses EXPECT because gtest's ASSERT macros return without a
// value and so only fit void functions; a failure is recorded and null comes back.
constant::RulePtr Must(std::string_view line, const common::SubRuleTablePtr& subs = nullptr) {
  auto r = Line(line, subs);
  EXPECT_TRUE(r.has_value()) << line << ": " << (r ? "" : r.error().Message());
  return r ? *r : nullptr;
}

Metadata Meta(std::string host = "", std::string dst = "", uint16_t dport = 0) {
  Metadata m;
  m.Host = std::move(host);
  if (!dst.empty()) m.DstIP = *net::ParseIP(dst);
  m.DstPort = dport;
  return m;
}

// Regex and logic payloads can contain commas, so with a target expected they run up to the last
// comma: "DOMAIN-REGEX,abc,DIRECT,no-resolve" has the payload "abc,DIRECT" and the target
// "no-resolve". Other kinds split at each comma, and what follows the target becomes parameters.
// Without a target, "OR,(DOMAIN,a),(DOMAIN,b)" is payload to its end. Spaces around fields go, but
// a tab stays.
TEST(RulesSplit, Lines) {
  struct Case {
    std::string line;
    bool target;
    std::string type, payload, tgt;
    std::vector<std::string> params;
  } cases[] = {
      {" DOMAIN-SUFFIX , a.com , PROXY ", true, "DOMAIN-SUFFIX", "a.com", "PROXY", {}},
      {"DOMAIN-SUFFIX,\ta.com,PROXY", true, "DOMAIN-SUFFIX", "\ta.com", "PROXY", {}},
      {"domain,Example.COM,DIRECT", true, "DOMAIN", "Example.COM", "DIRECT", {}},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,DIRECT", true, "DOMAIN-REGEX", "^a{1,3}\\.com$", "DIRECT", {}},
      {"DOMAIN-REGEX,abc,DIRECT,no-resolve", true, "DOMAIN-REGEX", "abc,DIRECT", "no-resolve", {}},
      {"AND,((DOMAIN,a.com), (NETWORK,UDP)),DIRECT", true, "AND", "((DOMAIN,a.com),(NETWORK,UDP))", "DIRECT", {}},
      {"AND,DIRECT", true, "AND", "", "DIRECT", {}},
      {"PROCESS-NAME,foo,bar,DIRECT", true, "PROCESS-NAME", "foo", "bar", {"DIRECT"}},
      {"MATCH", true, "MATCH", "", "", {}},
      {"MATCH,DIRECT,x", true, "MATCH", "", "DIRECT", {}},
      {"MATCH,DIRECT", false, "MATCH", "", "DIRECT", {}},
      {"IP-CIDR,10.0.0.0/8,no-resolve", false, "IP-CIDR", "10.0.0.0/8", "", {"no-resolve"}},
      {"IP-CIDR,10.0.0.0/8", true, "IP-CIDR", "10.0.0.0/8", "", {}},
      {"OR,(DOMAIN,a),(DOMAIN,b)", false, "OR", "(DOMAIN,a),(DOMAIN,b)", "", {}},
  };
  for (const auto& c : cases) {
    auto p = common::ParseRulePayload(c.line, c.target);
    EXPECT_EQ(p.type, c.type) << c.line;
    EXPECT_EQ(p.payload, c.payload) << c.line;
    EXPECT_EQ(p.target, c.tgt) << c.line;
    EXPECT_EQ(p.params, c.params) << c.line;
  }
  // "src" alone sets both flags, and an unknown word is ignored without an error.
  auto f = common::ParseParams({"src", "whatever"});
  EXPECT_TRUE(f.is_src && f.no_resolve);
  // Parameters are case-sensitive, unlike the keyword at the start of a line.
  f = common::ParseParams({"NO-RESOLVE"});
  EXPECT_FALSE(f.is_src || f.no_resolve);
  f = common::ParseParams({"no-resolve"});
  EXPECT_TRUE(!f.is_src && f.no_resolve);
}

TEST(RulesParse, Errors) {
  struct Case {
    std::string line, error;
  } cases[] = {
      {"AND,DIRECT", "missing subsequent parameters: AND"},
      {"DOMAIN,,DIRECT", "missing subsequent parameters: DOMAIN"},
      {"UID,1000,DIRECT", "uid rule not support this platform"},
      {"FOO,bar,DIRECT", "unsupported rule type: FOO"},
      {"DST-PORT,*,DIRECT", "payloadRule error"},
      {"DSCP,0-64,DIRECT", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,0-300,DIRECT", "DSCP couldn't be negative or exceed 63"},
      {"IN-NAME,a//b,DIRECT", "in name couldn't be empty"},
      {"IN-USER,a/ /b,DIRECT", "in user couldn't be empty"},
      {"IN-TYPE,/,DIRECT", "in type couldn't be empty"},
      {"IN-TYPE,socks5/foo,DIRECT", "unknown type: FOO"},
      {"NETWORK,all,DIRECT", "unsupported network type, only TCP/UDP"},
      {"IP-CIDR,192.168.1.0,DIRECT", "payloadRule error"},
      {"IP-CIDR,10.0.0.0/33,DIRECT", "payloadRule error"},
      {"IP-CIDR,fe80::1%eth0/64,DIRECT", "payloadRule error"},
      {"IP-SUFFIX,nonsense,DIRECT", "payloadRule error"},
      {"AND,(DOMAIN,a.com,DIRECT", "payload format error"},
      {"AND,((DOMAIN,a.com),DIRECT", "format error is missing )"},
      {"AND,((DOMAIN,a.com))),(x),DIRECT", "missing '('"},
      {"AND,((),(DST-PORT,443)),DIRECT", "[] format is error"},
      {"AND,((MATCH),(DST-PORT,443)),DIRECT", "unsupported rule type [MATCH] on logic rule"},
      {"OR,((SUB-RULE,(DOMAIN,a))),DIRECT", "unsupported rule type [SUB-RULE] on logic rule"},
      {"NOT,(IP-CIDR,10.0.0.0/8),DIRECT", "not rule must contain one rule"},
      {"NOT,((DOMAIN,a),(DOMAIN,b)),DIRECT", "not rule must contain one rule"},
      {"SUB-RULE,IP-CIDR,10.0.0.0/8,set", "Sub-Rule rule must contain one rule"},
      {"AND,((FOO,bar)),DIRECT", "unsupported rule type: FOO"},
      {"AND,((DST-PORT,*)),DIRECT", "payloadRule error"},
  };
  for (const auto& c : cases) {
    auto r = Line(c.line);
    // Has to stop here on success, because reading error() from a result that holds a value is not
    // valid.
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_EQ(r.error().Message(), c.error) << c.line;
  }
  // A port range error keeps both texts and both identities.
  auto r = Line("DST-PORT,70000,DIRECT");
  ASSERT_FALSE(r.has_value());
  // Only the start of the text is compared, as the rest comes from the failed number or range
  // check.
  EXPECT_TRUE(r.error().Message().starts_with("payloadRule error, ")) << r.error().Message();
  // The kind must survive the added text, so that callers can test for it without comparing
  // strings.
  EXPECT_TRUE(r.error().Is(common::ErrPayloadRule));
  EXPECT_TRUE(Line("DSCP,x,DIRECT").error().Message().starts_with("parse DSCP rule fail: "));
  // Regular-expression compile errors come from the engine.
  EXPECT_FALSE(Line("DOMAIN-REGEX,a(b,DIRECT").has_value());
  // Only the failure is checked, not the wording.
  EXPECT_FALSE(Line("PROCESS-NAME-REGEX,[x,DIRECT").has_value());
  // A lower-case keyword that did not pass the splitter is unknown.
  EXPECT_EQ(ParseRule("domain", "a.com", "DIRECT", {}, nullptr).error().Message(), "unsupported rule type: domain");
}

// One row of a match table: a rule line, the connection it is tried on and the expected verdict.
struct MatchCase {
  std::string line;
  Metadata meta;
  bool matched;
};

// Parses each line afresh and matches it once. A match must also hand back the rule's own target.
void RunTable(const std::vector<MatchCase>& cases) {
  // No callbacks are set, so a rule that would want a lookup has to decide from the record as it
  // stands.
  RuleMatchHelper none;
  // Copied on purpose: Match takes the metadata by non-const reference and may fill it in, while
  // the table is const.
  for (auto c : cases) {
    auto rule = Must(c.line);
    // Leaves only this function; the calling test carries on after it.
    ASSERT_TRUE(rule) << c.line;
    auto r = rule->Match(c.meta, none);
    EXPECT_EQ(r.matched, c.matched) << c.line << " host=" << c.meta.Host;
    if (r.matched) {
      EXPECT_EQ(r.adapter, rule->Adapter());
    }
  }
}

// Host stays empty and only the sniffed name is set, to show which kinds fall back to it.
Metadata Sniffed(std::string sniff) {
  Metadata m;
  m.SniffHost = std::move(sniff);
  return m;
}

// A suffix matches at a label boundary: "badexample.com" is not under "example.com". Written with
// a leading dot, it matches only that literal text. In wildcards "*" crosses dots and may be
// empty, so "*" alone matches an empty host, while "?" needs exactly one character. DOMAIN-SUFFIX
// falls back to the sniffed name and DOMAIN-WILDCARD does not. Regexes ignore case, support
// lookbehind and treat "ü" as a word character; a host that is not valid UTF-8 simply does not
// match.
TEST(RulesMatch, HostKinds) {
  RunTable({
      {"DOMAIN,example.com,DIRECT", Meta("example.com"), true},
      {"DOMAIN,example.com,DIRECT", Meta("a.example.com"), false},
      // Host names are case-insensitive: a client cannot escape a rule by
      // writing the name in capitals.
      {"DOMAIN,example.com,REJECT", Meta("Example.COM"), true},
      {"DOMAIN,Example.COM,REJECT", Meta("EXAMPLE.com"), true},
      {"DOMAIN-SUFFIX,example.com,REJECT", Meta("A.B.EXAMPLE.COM"), true},
      {"DOMAIN-SUFFIX,example.com,DIRECT", Meta("example.com"), true},
      {"DOMAIN-SUFFIX,example.com,DIRECT", Meta("a.b.example.com"), true},
      {"DOMAIN-SUFFIX,example.com,DIRECT", Meta("badexample.com"), false},
      {"DOMAIN-SUFFIX,.example.com,DIRECT", Meta("a.example.com"), false},
      {"DOMAIN-SUFFIX,.example.com,DIRECT", Meta(".example.com"), true},
      {"DOMAIN-SUFFIX,example.com,DIRECT", Sniffed("a.example.com"), true},
      {"DOMAIN-KEYWORD,goo,DIRECT", Meta("www.GOOGLE.com"), true},
      {"DOMAIN-KEYWORD,goo,DIRECT", Meta(""), false},
      {"DOMAIN,example.com,DIRECT", Meta(""), false},
      {"DOMAIN-WILDCARD,*.example.com,DIRECT", Meta("a.example.com"), true},
      {"DOMAIN-WILDCARD,*.example.com,DIRECT", Meta("a.b.example.com"), true},
      {"DOMAIN-WILDCARD,*.example.com,DIRECT", Meta("A.Example.com"), true},
      {"DOMAIN-WILDCARD,*.example.com,DIRECT", Meta("example.com"), false},
      {"DOMAIN-WILDCARD,*.example.com,DIRECT", Sniffed("a.example.com"), false},
      {"DOMAIN-WILDCARD,*,DIRECT", Meta(""), true},
      {"DOMAIN-WILDCARD,a?c,DIRECT", Meta("abc"), true},
      {"DOMAIN-WILDCARD,a?c,DIRECT", Meta("ac"), false},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,DIRECT", Meta("AA.com"), true},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,DIRECT", Meta("aaaa.com"), false},
      {"DOMAIN-REGEX,(?<=x)y,DIRECT", Meta("xy.com"), true},
      {"DOMAIN-REGEX,^\\w+\\.de$,DIRECT", Meta("münchen.de"), true},
      {"DOMAIN-REGEX,abc,DIRECT", Meta("\xff\xfe"), false},
  });
}

// A reversed range is accepted: 8080-80 covers 80 to 8080, so 443 matches and 8081 does not.
// "socks" stands for both SOCKS4 and SOCKS5. An unknown parameter after the target, such as
// "whatever", does not make a line invalid.
TEST(RulesMatch, ConnectionKinds) {
  // `tcp` is left as constructed, because a fresh record counts as TCP.
  Metadata socks4, socks5, inner, udp, tcp, named, user, dscp46, process;
  socks4.Type = constant::Type::SOCKS4;
  socks5.Type = constant::Type::SOCKS5;
  inner.Type = constant::Type::INNER;
  udp.NetWork = constant::NetWork::UDP;
  named.InName = "b";
  user.InUser = "alice";
  dscp46.DSCP = 46;
  // Has a source and an inbound port but no destination port. The row with 1234 as destination
  // port then shows that SRC-PORT does not look there.
  Metadata src = Meta();
  src.SrcPort = 1234;
  src.InPort = 7890;
  RunTable({
      {"DST-PORT,443,DIRECT,whatever", Meta("", "", 443), true},
      {"DST-PORT,443/8443,DIRECT", Meta("", "", 8443), true},
      {"DST-PORT,8080-80,DIRECT", Meta("", "", 443), true},
      {"DST-PORT,8080-80,DIRECT", Meta("", "", 8081), false},
      {"SRC-PORT,1234,DIRECT", src, true},
      {"SRC-PORT,1234,DIRECT", Meta("", "", 1234), false},
      {"IN-PORT,7890,DIRECT", src, true},
      {"DSCP,46,DIRECT", dscp46, true},
      {"DSCP,46,DIRECT", Meta(), false},
      {"DSCP,*,DIRECT", dscp46, true},
      {"IN-TYPE,socks,DIRECT", socks4, true},
      {"IN-TYPE,socks,DIRECT", socks5, true},
      {"IN-TYPE,socks,DIRECT", Meta(), false},
      {"IN-TYPE,inner,DIRECT", inner, true},
      {"IN-NAME,a / b,DIRECT", named, true},
      {"IN-USER,alice,DIRECT", user, true},
      {"IN-USER,alice,DIRECT", Meta(), false},
      {"NETWORK,udp,DIRECT", udp, true},
      {"NETWORK,TCP,DIRECT", udp, false},
      {"NETWORK,tcp,DIRECT", tcp, true},
      {"MATCH,DIRECT", Meta(), true},
      {"MATCH", Meta(), true},
  });
  // Payload() returns the normalised form, which differs by kind: inbound types in upper case,
  // networks and domains in lower case.
  EXPECT_EQ(Must("IN-TYPE,socks,DIRECT")->Payload(), "SOCKS");
  EXPECT_EQ(Must("NETWORK,udp,DIRECT")->Payload(), "udp");
  EXPECT_EQ(Must("MATCH,DIRECT")->Payload(), "");
  // A MATCH without a target is accepted and keeps an empty one.
  EXPECT_EQ(Must("MATCH")->Adapter(), "");
  auto d = Must("domain,Example.COM,DIRECT");
  EXPECT_EQ(d->Payload(), "example.com");
  EXPECT_EQ(d->Adapter(), "DIRECT");
  EXPECT_EQ(d->RuleType(), RuleType::Domain);
  // Lower-casing covers letters beyond ASCII.
  EXPECT_EQ(Must("DOMAIN-SUFFIX,ÄB.de,DIRECT")->Payload(), "äb.de");
  EXPECT_EQ(Must("IP-CIDR6,10.0.0.0/8,DIRECT")->RuleType(), RuleType::IPCIDR);
}

TEST(RulesMatch, ProcessKindsAskForTheProcess) {
  int asked = 0;
  RuleMatchHelper h;
  h.FindProcess = [&] { ++asked; };
  struct Case {
    std::string line, process, path;
    bool matched;
  } cases[] = {
      {"PROCESS-NAME,Chrome.exe,DIRECT", "chrome.exe", "", true},
      {"PROCESS-NAME,Chrome.exe,DIRECT", "", "", false},
      {"PROCESS-PATH,/usr/Bin/Curl,DIRECT", "", "/usr/bin/curl", true},
      {"PROCESS-PATH,/usr/bin,DIRECT", "", "/usr/bin/curl", false},
      {"PROCESS-NAME-REGEX,^cu.l$,DIRECT", "CURL", "", true},
      {"PROCESS-PATH-REGEX,bin/(a|b),DIRECT", "", "/bin/b", true},
      {"PROCESS-NAME-WILDCARD,*,DIRECT", "", "", true},
      {"PROCESS-NAME-WILDCARD,Fire*,DIRECT", "firefox", "", true},
      {"PROCESS-PATH-WILDCARD,/opt/*/run,DIRECT", "", "/OPT/x/run", true},
      {"PROCESS-PATH-WILDCARD,/opt/*/run,DIRECT", "", "/opt/x/runs", false},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Process = c.process;
    m.ProcessPath = c.path;
    // The counter is shared by the rows, so each one compares with the value just before its own
    // match.
    int before = asked;
    EXPECT_EQ(Must(c.line)->Match(m, h).matched, c.matched) << c.line;
    // One request for each match, whether or not the rule matched and even when the record already
    // holds a name.
    EXPECT_EQ(asked, before + 1) << c.line;
  }
  // The owning process is filled by the callback before the test.
  RuleMatchHelper fill;
  // Captured by reference below and passed to Match as well, so what the callback writes is what
  // the rule then reads.
  Metadata m;
  fill.FindProcess = [&] { m.Process = "curl"; };
  EXPECT_TRUE(Must("PROCESS-NAME,curl,DIRECT")->Match(m, fill).matched);
}

TEST(RulesMatch, AddressKinds) {
  RunTable({
      {"IP-CIDR,10.0.0.0/8,DIRECT", Meta("", "10.2.3.4"), true},
      {"IP-CIDR,10.0.0.0/8,DIRECT", Meta("", "11.0.0.1"), false},
      {"IP-CIDR,10.0.0.0/8,DIRECT", Meta("", "::ffff:10.0.0.1"), false},
      {"IP-CIDR,::ffff:0:0/96,DIRECT", Meta("", "::ffff:10.0.0.1"), true},
      {"IP-CIDR,10.1.2.3/8,DIRECT", Meta("", "10.200.0.1"), true},
      {"IP-CIDR,fe80::/10,DIRECT", Meta("", "fe80::1%1"), true},
      {"IP-CIDR6,2001:db8::/32,DIRECT", Meta("", "2001:db8::5"), true},
      {"IP-CIDR,0.0.0.0/0,DIRECT", Meta("", "2001:db8::5"), false},
      {"IP-CIDR,10.0.0.0/8,DIRECT", Meta("a.com"), false},
      {"IP-SUFFIX,0.0.0.5/8,DIRECT", Meta("", "9.8.7.5"), true},
      {"IP-SUFFIX,0.0.0.5/8,DIRECT", Meta("", "9.8.7.6"), false},
      {"IP-SUFFIX,0.0.1.0/12,DIRECT", Meta("", "9.8.241.0"), true},
      {"IP-SUFFIX,0.0.1.0/12,DIRECT", Meta("", "9.8.242.0"), false},
      {"IP-SUFFIX,1.2.3.4/32,DIRECT", Meta("", "1.2.3.4"), true},
      {"IP-SUFFIX,1.2.3.4/32,DIRECT", Meta("", "1.2.3.5"), false},
      {"IP-SUFFIX,0.0.0.0/0,DIRECT", Meta("", "8.8.8.8"), true},
      {"IP-SUFFIX,0.0.0.0/0,DIRECT", Meta("", "::1"), false},
      {"IP-SUFFIX,::5/8,DIRECT", Meta("", "::ffff:1.2.3.5"), true},
  });
  // The text keeps its host bits as written, although matching ignores them.
  EXPECT_EQ(Must("IP-CIDR,10.1.2.3/8,DIRECT")->Payload(), "10.1.2.3/8");
  EXPECT_EQ(Must("IP-SUFFIX,0.0.0.5/8,DIRECT")->Payload(), "0.0.0.5/8");
  // Only the source address is set, so a match below cannot come from the destination.
  Metadata m = Meta();
  m.SrcIP = *net::ParseIP("192.168.1.9");
  auto src = Must("SRC-IP-CIDR,192.168.0.0/16,DIRECT");
  EXPECT_EQ(src->RuleType(), RuleType::SrcIPCIDR);
  EXPECT_TRUE(src->Match(m, {}).matched);
  // The "src" parameter yields the same rule type as the SRC- keyword.
  EXPECT_EQ(Must("IP-CIDR,192.168.0.0/16,DIRECT,src")->RuleType(), RuleType::SrcIPCIDR);
  EXPECT_EQ(Must("SRC-IP-SUFFIX,0.0.0.9/8,DIRECT")->RuleType(), RuleType::SrcIPSuffix);
  EXPECT_TRUE(Must("SRC-IP-SUFFIX,0.0.0.9/8,DIRECT")->Match(m, {}).matched);
}

// The tunnel's side of a deferred lookup: the first call notes the lookup
// and leaves the record as it was; after the lookup it evaluates again.
TEST(RulesMatch, AddressRulesReportPendingLookups) {
  Metadata m = Meta("a.example");
  bool pending = false, done = false;
  RuleMatchHelper h;
  h.ResolveIP = [&] {
    if (done) {
      // Fills the address only if it is still unset, so asking again changes nothing.
      if (!m.DstIP) m.DstIP = *net::ParseIP("10.9.9.9");
    } else {
      pending = true;
    }
  };
  auto rule = Must("IP-CIDR,10.0.0.0/8,DIRECT");
  // The callback has only noted the request and the destination is still unset, so the rule cannot
  // match yet.
  EXPECT_FALSE(rule->Match(m, h).matched);
  EXPECT_TRUE(pending);
  done = true;
  EXPECT_TRUE(rule->Match(m, h).matched);

  // no-resolve and source-side rules never ask.
  int asked = 0;
  RuleMatchHelper count;
  // Counts without resolving, which lets one record serve all the lines below: its destination
  // stays unset.
  count.ResolveIP = [&] { ++asked; };
  Metadata host_only = Meta("a.example");
  // In the last line the upper-case NO-RESOLVE is not recognised; it is "src" that prevents the
  // lookup.
  for (auto line : {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "IP-CIDR,10.0.0.0/8,DIRECT,src",
                    "SRC-IP-CIDR,10.0.0.0/8,DIRECT", "IP-SUFFIX,0.0.0.1/8,DIRECT,no-resolve",
                    "SRC-GEOIP,lan,DIRECT", "GEOIP,lan,DIRECT,no-resolve", "GEOIP,lan,DIRECT,NO-RESOLVE,src"})
    EXPECT_FALSE(Must(line)->Match(host_only, count).matched) << line;
  EXPECT_EQ(asked, 0);
  // The control case: a destination GEOIP rule without parameters does ask, even for "lan", which
  // needs no database but does need an address.
  EXPECT_FALSE(Must("GEOIP,lan,DIRECT")->Match(host_only, count).matched);
  EXPECT_EQ(asked, 1);
  // Inside a logic rule the inner rule asks through the same helper.
  EXPECT_FALSE(Must("AND,((DOMAIN,a.example),(IP-CIDR,10.0.0.0/8)),DIRECT")->Match(host_only, count).matched);
  // AND stops at the first miss, so the IP-CIDR rule is reached only because DOMAIN matched. With
  // another host the count would stay at 1.
  EXPECT_EQ(asked, 2);
}

// "lan" is a built-in set of addresses decided without a country database. The test covers its
// limits, its use on the source side, the filter derived from it and the one address that the
// active enhancer can add.
TEST(RulesMatch, GeoIPLan) {
  auto lan = Must("GEOIP,LAN,DIRECT");
  ASSERT_TRUE(lan);
  EXPECT_EQ(lan->Payload(), "lan");
  EXPECT_EQ(lan->RuleType(), RuleType::GEOIP);
  // The cast has to succeed, as a GEOIP rule is also a rule group; "lan" reports no records.
  EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleGroup>(lan)->GetRecodeSize(), 0);
  // Private, loopback, link-local, multicast and unspecified addresses of both families. A mapped
  // private IPv4 address is included.
  for (auto ip : {"192.168.1.1", "10.0.0.1", "127.0.0.1", "::1", "fe80::1", "239.1.1.1", "0.0.0.0",
                  "::ffff:192.168.0.1", "172.16.5.5", "fc00::1", "169.254.1.1", "ff02::1", "::"}) {
    Metadata m = Meta("", ip);
    EXPECT_TRUE(lan->Match(m, {}).matched) << ip;
  }
  for (auto ip : {"203.0.113.7", "172.32.0.1", "::ffff:0.0.0.0", "2001:db8::1"}) {
    Metadata m = Meta("", ip);
    EXPECT_FALSE(lan->Match(m, {}).matched) << ip;
  }
  auto src = Must("GEOIP,lan,DIRECT,src");
  EXPECT_EQ(src->RuleType(), RuleType::SrcGEOIP);
  // A public destination with a private source, so a match can only come from the source.
  Metadata m = Meta("", "8.8.8.8");
  m.SrcIP = *net::ParseIP("10.1.1.1");
  EXPECT_TRUE(src->Match(m, {}).matched);
  // Matching "lan" leaves both country fields of the record unset.
  EXPECT_FALSE(m.DstGeoIP || m.SrcGeoIP);

  auto geo = std::dynamic_pointer_cast<common::GEOIP>(lan);
  ASSERT_TRUE(geo);
  // The filter answers the opposite of the rule: it matches addresses outside the set, and the
  // rule's own MatchIp those inside.
  auto filter = geo->DnsFallbackFilter();
  EXPECT_FALSE(filter->MatchIp(*net::ParseIP("192.168.1.1")));
  EXPECT_TRUE(filter->MatchIp(*net::ParseIP("8.8.8.8")));
  EXPECT_TRUE(geo->MatchIp(*net::ParseIP("10.0.0.1")));

  // The fake-IP pool's broadcast address joins the set while the active
  // enhancer reports it.
  struct BroadcastOnly final : resolver::Enhancer {
    bool FakeIPEnabled() const override { return true; }
    std::pair<std::string, bool> FindHostByIP(const net::IP&) const override { return {}; }
    Result<> FlushFakeIP() override { return Ok(); }
    void InsertHostByIP(const net::IP&, std::string) override {}
    bool IsExistFakeIP(const net::IP&) const override { return false; }
    bool IsFakeBroadcastIP(const net::IP& ip) const override { return ip == *net::ParseIP("198.18.255.255"); }
    bool IsFakeIP(const net::IP&) const override { return false; }
    bool MappingEnabled() const override { return false; }
    void StoreFakePoolState() override {}
  };
  // The active enhancer is global state, read when the rule matches: the rule built earlier sees
  // the change without being rebuilt.
  resolver::SetActiveEnhancer(std::make_shared<BroadcastOnly>());
  Metadata fb = Meta("", "198.18.255.255"), other = Meta("", "198.18.0.7");
  EXPECT_TRUE(lan->Match(fb, {}).matched);
  EXPECT_FALSE(lan->Match(other, {}).matched);
  // Also keeps the enhancer from leaking into later tests.
  resolver::SetActiveEnhancer(nullptr);
  EXPECT_FALSE(lan->Match(fb, {}).matched);
}

TEST(RulesLogic, Nesting) {
  // The two records differ in host, address, port and network, so each condition in the table can
  // tell them apart.
  Metadata udp443 = Meta("a.com", "10.0.0.1", 443);
  udp443.NetWork = constant::NetWork::UDP;
  Metadata tcp80 = Meta("b.com", "11.0.0.1", 80);
  struct Case {
    std::string line;
    bool on_udp443, on_tcp80;
  } cases[] = {
      {"AND,(),DIRECT", true, true},
      {"OR,(),DIRECT", false, false},
      {"AND,(IP-CIDR,10.0.0.0/8),DIRECT", true, true},  // the single group covers the text: no inner rule
      {"AND,((IP-CIDR,10.0.0.0/8)),DIRECT", true, false},
      {"AND,(IP-CIDR,10.0.0.0/8),(DST-PORT,443),DIRECT", true, false},
      {"AND,((DOMAIN,a.com), (NETWORK,UDP)),DIRECT", true, false},
      {"OR,((DOMAIN,x.com),(DST-PORT,80)),DIRECT", false, true},
      {"NOT,((DST-PORT,443)),DIRECT", false, true},
      {"AND,((DST-PORT,443)x(DST-PORT,80)),DIRECT", false, false},
      {"OR,((DST-PORT,443)x(DST-PORT,80)),DIRECT", true, true},
      {"AND,((OR,((DST-PORT,1),(DST-PORT,443))),(NOT,((NETWORK,TCP)))),DIRECT", true, false},
      {"AND,((DOMAIN-REGEX,^(a|b)\\.com$),(DST-PORT,443)),DIRECT", true, false},
      {"OR,((IP-CIDR,10.0.0.0/8,no-resolve)),DIRECT", true, false},
  };
  for (const auto& c : cases) {
    auto rule = Must(c.line);
    ASSERT_TRUE(rule) << c.line;
    // Fresh copies for each row, since Match may write to the record.
    Metadata a = udp443, b = tcp80;
    EXPECT_EQ(rule->Match(a, {}).matched, c.on_udp443) << c.line;
    EXPECT_EQ(rule->Match(b, {}).matched, c.on_tcp80) << c.line;
  }
  auto two = Must("AND,((DST-PORT,443),(NETWORK,UDP)),DIRECT");
  // The display form uses the names of the rule types and the normalised inner payloads, not the
  // words of the line.
  EXPECT_EQ(two->Payload(), "((DstPort,443) && (Network,udp))");
  EXPECT_EQ(Must("OR,((DOMAIN,a),(DOMAIN,b)),P")->Payload(), "((Domain,a) || (Domain,b))");
  EXPECT_EQ(Must("NOT,((DOMAIN-SUFFIX,x)),P")->Payload(), "(!(DomainSuffix,x))");
  auto nested = Must("AND,((OR,((DST-PORT,1),(DST-PORT,2))),(DOMAIN,a)),P");
  // The static cast relies on AND building a Logic. The nested OR counts as one inner rule, so the
  // outer rule has 2 and not 3.
  EXPECT_EQ(std::static_pointer_cast<logic::Logic>(nested)->Rules().size(), 2u);
  // Built by recursion: the inner OR supplies its own display text as its payload.
  EXPECT_EQ(nested->Payload(), "((OR,((DstPort,1) || (DstPort,2))) && (Domain,a))");
  EXPECT_EQ(nested->Adapter(), "P");
}

TEST(RulesLogic, RuleSetThroughInstalledConstructor) {
  // Has to come before the constructor is installed: without one, RULE-SET lines are refused.
  EXPECT_FALSE(Line("RULE-SET,ads,REJECT").has_value());
  struct Seen {
    std::string name;
    bool src = false, no_resolve = false;
  } seen;
  // Records its arguments in `seen` by reference, so it must not stay installed after this test
  // returns.
  common::SetRuleSetConstructor([&](std::string_view name, std::string_view adapter, bool src, bool nr) {
    seen = {std::string(name), src, nr};
    // Which rule comes back does not matter here, as only the recorded arguments are checked.
    return Result<constant::RulePtr>(common::NewDomain("x", std::string(adapter)));
  });
  EXPECT_TRUE(Line("RULE-SET,ads,REJECT,src").has_value());
  EXPECT_EQ(seen.name, "ads");
  EXPECT_TRUE(seen.src && seen.no_resolve);
  // An inner rule has no target, so the field after the name is already a parameter. The installed
  // constructor is reached through the logic parser as well.
  EXPECT_TRUE(Line("AND,((RULE-SET,inner,no-resolve)),P").has_value());
  EXPECT_EQ(seen.name, "inner");
  EXPECT_TRUE(!seen.src && seen.no_resolve);
  // Removes the callback before `seen` goes out of scope.
  common::SetRuleSetConstructor(nullptr);
}

// Follows a connection through the gate, into the named set and past the rules that lead to a
// pass.
TEST(RulesLogic, SubRules) {
  // This pointer keeps the table alive for the whole test, since the rules refer to it only
  // weakly. The sets are filled afterwards, which works because a name is looked up at match time.
  auto subs = std::make_shared<common::SubRuleTable>();
  (*subs)["set"] = {Must("DOMAIN,pass.com,PASS-RULE"), Must("DOMAIN,skip.com,GROUP-TO-PASS"),
                    Must("DST-PORT,443,PROXY"), Must("DOMAIN,late.com,LATE")};
  (*subs)["outer"] = {Must("SUB-RULE,(NETWORK,TCP),set", subs)};
  RuleMatchHelper h;
  // Treats one group name as leading to a pass, in addition to the literal PASS-RULE target.
  h.CheckPassRule = [](std::string_view name) { return name == "GROUP-TO-PASS"; };

  auto rule = Must("SUB-RULE,(IP-CIDR,10.0.0.0/8),set", subs);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->RuleType(), RuleType::SubRules);
  EXPECT_EQ(rule->Payload(), "(IP-CIDR,10.0.0.0/8)");
  // For a SUB-RULE, Adapter() is the set's name; the target is known only from the match result.
  EXPECT_EQ(rule->Adapter(), "set");
  // For pass.com on port 443 the first rule matches but passes, the second misses and DST-PORT
  // gives PROXY. On port 80 only the passing rule matches, so the set has no answer and neither
  // has the SUB-RULE.
  struct Case {
    Metadata m;
    bool matched;
    std::string target;
  } cases[] = {
      {Meta("x.com", "10.0.0.1", 443), true, "PROXY"},
      {Meta("pass.com", "10.0.0.1", 443), true, "PROXY"},  // PASS-RULE passed over
      {Meta("skip.com", "10.0.0.1", 443), true, "PROXY"},  // leads to PASS-RULE
      {Meta("pass.com", "10.0.0.1", 80), false, ""},       // every matching rule passed over
      {Meta("late.com", "10.0.0.1", 80), true, "LATE"},
      {Meta("x.com", "11.0.0.1", 443), false, ""},  // gate closed
  };
  for (auto& c : cases) {
    auto r = rule->Match(c.m, h);
    EXPECT_EQ(r.matched, c.matched) << c.m.Host;
    // A result without a match carries no target worth comparing.
    if (r.matched) {
      EXPECT_EQ(r.adapter, c.target);
    }
  }
  // A set of a set yields the inner set's target.
  auto outer = Must("SUB-RULE,(DOMAIN,x.com),outer", subs);
  // Goes through two gates: DOMAIN opens "outer", whose only rule wants TCP, the default of the
  // record. That opens "set", where port 443 leads to PROXY.
  Metadata m = Meta("x.com", "10.0.0.1", 443);
  auto r = outer->Match(m, h);
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(r.adapter, "PROXY");
  // A set name missing from the table, or no table at all: no match.
  Metadata m2 = Meta("x.com", "10.0.0.1", 443);
  // The address passes the gate, so the miss comes from the set name alone.
  EXPECT_FALSE(Must("SUB-RULE,(IP-CIDR,10.0.0.0/8),nowhere", subs)->Match(m2, h).matched);
  // Without a table the line still parses; the weak reference is empty and the match finds
  // nothing.
  EXPECT_FALSE(Must("SUB-RULE,(IP-CIDR,10.0.0.0/8),set")->Match(m2, h).matched);
}

}  // namespace
}  // namespace nimbra::rules
