/*
 * Feeds small YAML profiles to the section parsers and compares the built values, or the exact
 * error texts, with what is expected. The tests before Pipeline decode a profile with Raw and hand
 * it straight to the parsers, while Pipeline runs whole profiles through config::Parse with the
 * routing builders installed. The interface address source, the installed builders and the
 * environment variable are process-wide state, so the tests that set them clear them again at
 * their end. The error tables use "<ok>" for success, which lets good and bad profiles share one
 * loop.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "config/builders.h"
#include "config/dns.h"
#include "config/hosts.h"
#include "config/rules_section.h"
#include "config/tun.h"
#include "rules/parser.h"

namespace nimbra::config {
namespace {

// A profile that fails to decode is recorded as a non-fatal failure and replaced by a default
// RawConfig, so the calling test runs on instead of dereferencing an error.
RawConfig Raw(const std::string& yaml) {
  auto r = UnmarshalRawConfig(yaml);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? std::move(*r) : RawConfig{};
}

std::string HostsError(const std::string& yaml) {
  auto h = ParseHosts(Raw(yaml));
  return h ? "<ok>" : h.error().Message();
}

// The parse result is dereferenced unchecked, so pass well-formed literals here.
net::IP IP(std::string_view s) { return *net::ParseIP(s); }

TEST(Hosts, LocalhostAliasesAndErrors) {
  auto h = ParseHosts(Raw("hosts: {a.example: 10.0.0.1, b.example: [10.0.0.2, '::ffff:10.0.0.3'], "
                          "c.example: a.example}"));
  ASSERT_TRUE(h) << h.error().Message();
  auto* local = (*h)->trie.Search("localhost");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Data().ips, std::vector<net::IP>{IP("127.0.0.1")});
  auto* b = (*h)->trie.Search("b.example");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Data().ips, (std::vector<net::IP>{IP("10.0.0.2"), IP("10.0.0.3")}));
  auto* c = (*h)->trie.Search("c.example");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Data().is_domain);
  EXPECT_EQ(c->Data().domain, "a.example");

  auto over = ParseHosts(Raw("hosts: {localhost: 127.0.0.2}"));
  ASSERT_TRUE(over);
  EXPECT_EQ((*over)->trie.Search("localhost")->Data().ips, std::vector<net::IP>{IP("127.0.0.2")});

  struct Case {
    std::string yaml, err;
  };
  const std::vector<Case> cases = {
      // Entries are inserted in key order: b.example meets a.example's alias.
      {"hosts: {a.example: b.example, b.example: a.example}", "b.example, there is a cycle in domain name mapping"},
      {"hosts: {a.example: a.example}", "<ok>"},  // self alias: nothing in the trie yet to walk
      {"hosts: {a.example: [10.0.0.1, b.example]}", "[10.0.0.1 b.example] is not a valid value"},
      {"hosts: {a.example: []}", "[] is not a valid value"},
      {"hosts: {a.example: {x: 1}}", "value format error, must be string or array"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostsError(c.yaml), c.err) << c.yaml;
}

// A wildcard key aliased to a name it covers, then a second alias into it:
// the chain loops without ever naming the new key. The walk must end.
TEST(Hosts, WildcardAliasLoopIsRejected) {
  // The wildcard key sorts before z.example, so it is already in the trie when z.example is added.
  // The walk then goes y.w.example, matched by the wildcard, to x.w.example, matched by the same
  // wildcard, to x.w.example again. A check that merely looked for z.example in the chain would
  // not stop.
  EXPECT_EQ(HostsError("hosts: {'+.w.example': 'x.w.example', z.example: 'y.w.example'}"),
            "z.example, there is a cycle in domain name mapping");
  EXPECT_EQ(HostsError("hosts: {'*.w.example': 'q.w.example', m.example: 'a.w.example'}"),
            "m.example, there is a cycle in domain name mapping");
}

TEST(Hosts, LanUsesOwnAddresses) {
  // Loopback and link-local addresses of both families, none of which may stand for "lan"; with
  // nothing left the value itself is refused.
  SetInterfaceAddrsSource([] {
    return Result<std::vector<net::IP>>(
        std::vector<net::IP>{IP("127.0.0.1"), IP("::1"), IP("fe80::1"), IP("169.254.1.1")});
  });
  EXPECT_EQ(HostsError("hosts: {router.lan: lan}"), "lan is not a valid value");
  SetInterfaceAddrsSource([] {
    return Result<std::vector<net::IP>>(std::vector<net::IP>{IP("127.0.0.1"), IP("192.168.1.5"), IP("fd00::5")});
  });
  auto h = ParseHosts(Raw("hosts: {router.lan: lan}"));
  ASSERT_TRUE(h) << h.error().Message();
  // Loopback is dropped, while the private IPv4 and the unique-local IPv6 address stay, in the
  // order the source gave them.
  EXPECT_EQ((*h)->trie.Search("router.lan")->Data().ips, (std::vector<net::IP>{IP("192.168.1.5"), IP("fd00::5")}));
  // Drops the stub, which would otherwise outlive this test and feed its addresses to later ones.
  SetInterfaceAddrsSource(nullptr);
}

// Parses sub-rule sets with the real rule parser, no rule providers and a fixed proxy table, so a
// failure comes from the rule lines or from the links between sets.
class SubRules : public ::testing::Test {
 protected:
  Result<rules::common::SubRuleTablePtr> Parse(const std::string& yaml) {
    return ParseSubRules(Raw(yaml), proxies_, {}, &rules::ParseRule);
  }
  std::string ErrorOf(const std::string& yaml) {
    auto r = Parse(yaml);
    return r ? "<ok>" : r.error().Message();
  }
  // Null pointers are enough because these tests need the names to be found and do not use the
  // proxies. DIRECT has to be listed like any other name.
  ProxyTable proxies_{{"DIRECT", nullptr}, {"p1", nullptr}};
};

TEST_F(SubRules, CyclesAndMissingSets) {
  struct Case {
    std::string yaml, err;
  };
  // Both two-set cycles are reported as a->b->a although the second profile writes b first, so the
  // result does not depend on the written order. A missing target such as nope is caught while the
  // lines are parsed, with the set name and line index in the message.
  const std::vector<Case> cases = {
      {"sub-rules: {s1: ['SUB-RULE,(NETWORK,tcp),s1']}", "sub-rule error: circular references [s1->s1]"},
      {"sub-rules: {a: ['SUB-RULE,(NETWORK,tcp),b'], b: ['SUB-RULE,(NETWORK,udp),a']}",
       "sub-rule error: circular references [a->b->a]"},
      {"sub-rules: {b: ['SUB-RULE,(NETWORK,udp),a'], a: ['MATCH,DIRECT', 'SUB-RULE,(NETWORK,tcp),b']}",
       "sub-rule error: circular references [a->b->a]"},
      {"sub-rules: {a: ['SUB-RULE,(NETWORK,tcp),b'], b: ['SUB-RULE,(NETWORK,tcp),c'], c: ['MATCH,p1']}", "<ok>"},
      {"sub-rules: {a: ['SUB-RULE,(NETWORK,tcp),nope']}",
       "sub-rules[a][0] [SUB-RULE,(NETWORK,tcp),nope] error: sub-rule [nope] not found"},
      {"sub-rules: {a: ['DOMAIN,x.example,nope']}",
       "sub-rules[a][0] [DOMAIN,x.example,nope] error: proxy [nope] not found"},
      {"sub-rules: {a: ['DOMAIN,x.example']}", "sub-rules[a][0] [DOMAIN,x.example] error: format invalid"},
      // A sub-rule rule whose target is a proxy passes the line check, not the walk.
      {"sub-rules: {a: ['SUB-RULE,(NETWORK,tcp),p1']}", "sub-rule[0:a] error: [p1] not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.yaml), c.err) << c.yaml;
}

TEST_F(SubRules, TopLevelRules) {
  // The top-level rules resolve their SUB-RULE targets in this table, so it is built first; it
  // holds the single set s.
  auto table = Parse("sub-rules: {s: ['MATCH,DIRECT']}");
  ASSERT_TRUE(table) << table.error().Message();
  struct Case {
    std::vector<std::string> lines;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"MATCH,DIRECT", "SUB-RULE,(NETWORK,tcp),s"}, "<ok>"},
      {{"MATCH,DIRECT", "SUB-RULE,(NETWORK,tcp),zz"},
       "rules[1] [SUB-RULE,(NETWORK,tcp),zz] error: sub-rule [zz] not found"},
      {{"DOMAIN,a.example,ghost"}, "rules[0] [DOMAIN,a.example,ghost] error: proxy [ghost] not found"},
      {{"BOGUS,x,DIRECT"}, ""},  // the parser's own message after the line
  };
  for (const auto& c : cases) {
    auto r = ParseRules(c.lines, proxies_, {}, *table, "rules", &rules::ParseRule);
    if (c.err == "<ok>") {
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(r->size(), c.lines.size());
      // The cast gives null for a bare rule, so this proves that the "rules" section wrapped the
      // first one.
      EXPECT_TRUE(std::dynamic_pointer_cast<constant::RuleWrapper>((*r)[0]));
    } else if (c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with("rules[0] [BOGUS,x,DIRECT] error: ")) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(Routing, UsersAndTunnels) {
  // The split is at the first colon, so "alice:pw:x" gives the password "pw:x". Four entries make
  // three users: "nocolon" is dropped, while ":" stays as a user with an empty name and "bob:" as
  // one with an empty password.
  auto users = ParseAuthentication({"alice:pw:x", "nocolon", ":", "bob:"});
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].user, "alice");
  EXPECT_EQ(users[0].pass, "pw:x");
  EXPECT_EQ(users[1].user, "");
  EXPECT_EQ(users[2].pass, "");

  ProxyTable proxies{{"p1", nullptr}};
  // The proxy is optional: the first tunnel names none and passes, the second names p1, which the
  // table has.
  auto ok = ParseTunnels(Raw("tunnels: ['tcp,127.0.0.1:6553,10.0.0.1:53', 'udp,127.0.0.1:6554,10.0.0.1:53,p1']"),
                         proxies);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), 2u);
  auto bad = ParseTunnels(Raw("tunnels: ['tcp,127.0.0.1:6553,10.0.0.1:53,ghost']"), proxies);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "tunnel proxy ghost not found");
}

TEST(Tun, AddressFromFakeIPRange) {
  struct Case {
    std::string yaml, want;
  };
  const std::vector<Case> cases = {
      {"", "198.18.0.1/30"},
      {"dns: {fake-ip-range: ''}", "198.18.0.1/30"},
      {"dns: {fake-ip-range: 10.0.0.7/8}", "10.0.0.7/30"},
  };
  for (const auto& c : cases) {
    // The tun section goes on a line of its own, so the case's text may be empty or a one-line dns
    // map and the profile stays valid YAML.
    RawConfig raw = Raw(c.yaml + "\ntun: {enable: true, device: nt0, mtu: 1400}");
    // DNS is parsed first because ParseTun takes the fake-IP range from its result.
    auto dns = ParseDNS(raw, {});
    ASSERT_TRUE(dns) << dns.error().Message();
    General g;
    ParseTun(raw.tun, dns->get(), g);
    ASSERT_EQ(g.inbound.tun.Inet4Address.size(), 1u);
    EXPECT_EQ(g.inbound.tun.Inet4Address[0].ToText(), c.want) << c.yaml;
    EXPECT_TRUE(g.inbound.tun.Enable);
    EXPECT_EQ(g.inbound.tun.Device, "nt0");
    EXPECT_EQ(g.inbound.tun.MTU, 1400u);
    // The profile sets neither the hijack list nor RecvMsgX, so these two checks pin defaults that
    // come in with the raw section.
    EXPECT_EQ(g.inbound.tun.DNSHijack, (List<std::string>{"0.0.0.0:53"}));
    EXPECT_TRUE(g.inbound.tun.RecvMsgX);
  }
}

std::string SnifferError(const std::string& yaml) {
  auto s = ParseSniffer(Raw(yaml).sniffer, {});
  return s ? "<ok>" : s.error().Message();
}

TEST(SnifferSection, Protocols) {
  using constant::sniffer::Type;
  // Covers names in either case, ports given as numbers or texts, and a range written backwards.
  auto s = ParseSniffer(Raw("sniffer: {enable: true, override-destination: true, sniff: "
                            "{tls: {ports: [443, 8443]}, HTTP: {ports: ['80', '8000-7999'], "
                            "override-destination: false}}, sniffing: [quic]}")
                            .sniffer,
                        {});
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ((*s)->sniffers.size(), 2u);  // sniffing is ignored beside sniff
  // TLS has no override of its own and takes the section's true; HTTP's own false wins over it.
  EXPECT_TRUE((*s)->sniffers.at(Type::TLS).override_dest);
  EXPECT_FALSE((*s)->sniffers.at(Type::HTTP).override_dest);
  // The reversed '8000-7999' is stored as 7999 to 8000, and the single port 80 as the range 80 to
  // 80.
  EXPECT_EQ((*s)->sniffers.at(Type::HTTP).ports, (utils::IntRanges<uint16_t>(
                                                      {utils::Range<uint16_t>{80, 80}, {7999, 8000}})));

  // Without a sniff map the older sniffing list is used. The override checked below is not written
  // in this profile, so its true is the section's default.
  auto legacy = ParseSniffer(Raw("sniffer: {enable: true, sniffing: [tls, quic], port-whitelist: ['443']}").sniffer,
                             {});
  ASSERT_TRUE(legacy);
  EXPECT_EQ((*legacy)->sniffers.size(), 2u);
  EXPECT_TRUE((*legacy)->sniffers.at(Type::QUIC).override_dest);

  // Switching the sniffer on adds no protocol by itself, and both flags checked below are true by
  // default.
  auto defaults = ParseSniffer(Raw("sniffer: {enable: true}").sniffer, {});
  ASSERT_TRUE(defaults);
  EXPECT_TRUE((*defaults)->sniffers.empty());
  EXPECT_TRUE((*defaults)->force_dns_mapping);
  EXPECT_TRUE((*defaults)->parse_pure_ip);

  struct Case {
    std::string yaml, err;
  };
  // None of these profiles sets enable, so a section is checked in full whether or not it is
  // switched on. An unknown protocol is quoted as the profile wrote it, SSH or ssh.
  const std::vector<Case> cases = {
      {"sniffer: {sniff: {SSH: {}}}", "not find the sniffer[SSH]"},
      {"sniffer: {sniffing: [tls, ssh]}", "not find the sniffer[ssh]"},
      {"sniffer: {force-domain: ['x..y']}", "error in force-domain, error:invalid domain"},
      {"sniffer: {skip-dst-address: [nope]}", "error in skip-dst-address, error:invalid prefix \"nope\": no '/'"},
      {"sniffer: {skip-src-address: ['10.0.0.0/33']}", "error in skip-src-address, error:invalid prefix \"10.0.0.0/33\": bad bits"},
  };
  for (const auto& c : cases) EXPECT_EQ(SnifferError(c.yaml), c.err) << c.yaml;
}

TEST(IPv6Probe, EnvironmentAndAddresses) {
  // Loopback and link-local addresses alone do not count as IPv6, so with this source a true
  // result must come from the environment variable.
  SetInterfaceAddrsSource(
      [] { return Result<std::vector<net::IP>>(std::vector<net::IP>{IP("127.0.0.1"), IP("::1"), IP("fe80::2")}); });
  ::setenv("SKIP_SYSTEM_IPV6_CHECK", "yes", 1);
  // "yes" is not one of the accepted spellings of true, so the addresses are still examined and
  // the answer is no.
  EXPECT_FALSE(VerifyIP6());
  ::setenv("SKIP_SYSTEM_IPV6_CHECK", "1", 1);
  EXPECT_TRUE(VerifyIP6());
  ::unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  EXPECT_FALSE(VerifyIP6());
  SetInterfaceAddrsSource(
      [] { return Result<std::vector<net::IP>>(std::vector<net::IP>{IP("fe80::2"), IP("fd12::7")}); });
  EXPECT_TRUE(VerifyIP6());  // unique-local counts
  // The source itself now fails, which is a different case from a list without a usable address
  // and gives the opposite answer.
  SetInterfaceAddrsSource([] { return Result<std::vector<net::IP>>(Failf("netlink down")); });
  EXPECT_TRUE(VerifyIP6());
  SetInterfaceAddrsSource(nullptr);
}

// The builders inside the real pipeline.
class Pipeline : public ::testing::Test {
 protected:
  // config::Parse takes its section builders from process-wide state, so they must be installed
  // before a test body runs.
  void SetUp() override {
    SectionBuilders b;
    AddRoutingSectionBuilders(b, {});
    SetSectionBuilders(std::move(b));
  }
  // Installs an empty set again, so tests outside this fixture do not inherit these builders.
  void TearDown() override { SetSectionBuilders({}); }
  std::string ErrorOf(const std::string& yaml) {
    auto r = config::Parse(yaml);
    return r ? "<ok>" : r.error().Message();
  }
};

TEST_F(Pipeline, DefaultsAndFirstErrors) {
  auto cfg = config::Parse("authentication: ['u:p']\nsniffer: {enable: true, sniffing: [tls]}");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The profile has no dns or hosts section, yet both objects must exist; the checks below
  // dereference them.
  ASSERT_TRUE(cfg->dns && cfg->hosts && cfg->sniffer);
  EXPECT_TRUE(cfg->hosts->trie.Search("localhost"));
  EXPECT_EQ(cfg->general->inbound.tun.Inet4Address[0].ToText(), "198.18.0.1/30");
  EXPECT_EQ(cfg->users.size(), 1u);
  EXPECT_EQ(cfg->sniffer->sniffers.size(), 1u);
  // The general view's "tun" object: the listener record's JSON form, lists
  // the profile leaves out written as null or omitted.
  EXPECT_EQ(boost::json::serialize(GeneralJson(*cfg->general).at("tun")),
            R"({"enable":false,"device":"","stack":"gVisor","dns-hijack":["0.0.0.0:53"],"auto-route":true,)"
            R"("auto-detect-interface":true,"inet4-address":["198.18.0.1/30"],"inet6-address":["fdfe:dcba:9876::1/126"],)"
            R"("file-descriptor":0,"recvmsgx":true})");
  auto tun = config::Parse("tun: {dns-hijack: [], loopback-address: [127.0.0.2, '::1'], exclude-src-port: [53, 22]}");
  ASSERT_TRUE(tun) << tun.error().Message();
  EXPECT_EQ(boost::json::serialize(GeneralJson(*tun->general).at("tun")),
            R"({"enable":false,"device":"","stack":"gVisor","dns-hijack":[],"auto-route":true,)"
            R"("auto-detect-interface":true,"inet4-address":["198.18.0.1/30"],"inet6-address":["fdfe:dcba:9876::1/126"],)"
            R"("loopback-address":["127.0.0.2","::1"],"exclude-src-port":[53,22],"file-descriptor":0,"recvmsgx":true})");

  EXPECT_EQ(ErrorOf("dns: {enable: true, nameserver: []}"),
            "if DNS configuration is turned on, NameServer cannot be empty");
  EXPECT_EQ(ErrorOf("dns: {default-nameserver: [dns.example]}"), "default nameserver should be pure IP");
  EXPECT_EQ(ErrorOf("sniffer: {sniff: {SSH: {}}}"), "not find the sniffer[SSH]");
  // The message is the one ParseHosts gives when called directly, so the pipeline passes section
  // errors on without a prefix of its own.
  EXPECT_EQ(ErrorOf("hosts: {a.example: b.example, b.example: a.example}"),
            "b.example, there is a cycle in domain name mapping");
  EXPECT_EQ(ErrorOf("sub-rules: {s1: ['SUB-RULE,(NETWORK,tcp),s1']}"),
            "sub-rule error: circular references [s1->s1]");
  // This profile defines no proxies and nothing in this setup adds DIRECT, so even that name is
  // unknown.
  EXPECT_EQ(ErrorOf("rules: ['MATCH,DIRECT']"), "rules[0] [MATCH,DIRECT] error: proxy [DIRECT] not found");
  EXPECT_EQ(ErrorOf("rule-providers: {x: {type: inline, behavior: domain}}"),
            "rule-providers: section builder not installed");
}

}  // namespace
}  // namespace nimbra::config
