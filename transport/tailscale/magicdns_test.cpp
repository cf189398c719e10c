#include "transport/tailscale/magicdns.h"

#include <gtest/gtest.h>

namespace nimbra::tailscale {
namespace {

namespace msg = dns::msg;

std::string NodeKeyHex(char c) { return std::string(64, c); }

// Self "me" (.11) and peers "svc" (.2, with IPv6) and "six" (IPv6 only),
// as the server would send them; `self_extra` goes into self's object.
NetMap Map(const std::string& self_addrs = R"("100.64.0.11/32","fd7a:115c:a1e0::b/128")",
           const std::string& self_extra = "") {
  NetMap m;
  std::string text = R"({"Node":{"ID":11,"Name":"me.tail.test.","Key":"nodekey:)" + NodeKeyHex('a') +
                     R"(","Addresses":[)" + self_addrs + "]" + self_extra +
                     R"(},"Peers":[{"ID":2,"Name":"svc.tail.test.","Key":"nodekey:)" + NodeKeyHex('b') +
                     R"(","Addresses":["100.64.0.2/32","fd7a:115c:a1e0::2/128"]},)" +
                     R"({"ID":3,"Name":"six.tail.test.","Key":"nodekey:)" + NodeKeyHex('c') +
                     R"(","Addresses":["fd7a:115c:a1e0::3/128"]}],)" +
                     R"("DNSConfig":{"Proxied":true,"Domains":["corp.test"]}})";
  EXPECT_TRUE(ApplyMapResponse(m, text));
  return m;
}

struct Answer {
  bool local = false;  // answered from the map
  int rcode = 0;
  std::vector<std::string> data;  // addresses or PTR targets
};

Answer Ask(const NetMap& m, const std::string& name, uint16_t type) {
  msg::Msg q;
  q.SetQuestion(msg::Fqdn(name), type);
  auto r = AnswerFromMap(m, q);
  Answer a;
  if (!r) return a;
  a.local = true;
  a.rcode = r->Rcode;
  EXPECT_EQ(r->Id, q.Id);
  for (const auto& rr : r->Answer) {
    if (const auto* ip = rr.As<msg::IPData>()) a.data.push_back(ip->Ip.to_string());
    if (const auto* n = rr.As<msg::NameData>()) a.data.push_back(n->Target);
  }
  return a;
}

using V = std::vector<std::string>;

TEST(MagicDns, NamesReverseNamesAndWhatIsForwarded) {
  auto m = Map();
  struct Case {
    std::string name;
    uint16_t type;
    bool local;
    int rcode;
    V data;
  } cases[] = {
      {"svc.tail.test", msg::TypeA, true, 0, {"100.64.0.2"}},
      {"SVC.Tail.Test.", msg::TypeA, true, 0, {"100.64.0.2"}},
      {"svc", msg::TypeA, true, 0, {"100.64.0.2"}},  // short form: MagicDNS is on
      {"me", msg::TypeA, true, 0, {"100.64.0.11"}},
      // We have IPv4 and no magicdns-aaaa: no IPv6 answer for a node that has IPv4.
      {"svc.tail.test", msg::TypeAAAA, true, 0, {}},
      // A node with IPv6 only is answered with it.
      {"six.tail.test", msg::TypeAAAA, true, 0, {"fd7a:115c:a1e0::3"}},
      {"six.tail.test", msg::TypeA, true, 0, {}},
      // Reverse names of the tailnet's ranges name the node.
      {"2.0.64.100.in-addr.arpa", msg::TypePTR, true, 0, {"svc.tail.test."}},
      {"11.0.64.100.in-addr.arpa.", msg::TypePTR, true, 0, {"me.tail.test."}},
      {"3.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa", msg::TypePTR, true, 0,
       {"six.tail.test."}},
      {"9.0.64.100.in-addr.arpa", msg::TypePTR, true, msg::RcodeNameError, {}},
      // The range is 100.64.0.0/10: 100.128.x.x is somebody else's.
      {"2.0.128.100.in-addr.arpa", msg::TypePTR, false, 0, {}},
      {"1.1.168.192.in-addr.arpa", msg::TypePTR, false, 0, {}},
      {"x.2.0.64.100.in-addr.arpa", msg::TypePTR, false, 0, {}},
      // Unknown names under the tailnet's domains do not exist.
      {"nothere.tail.test", msg::TypeA, true, msg::RcodeNameError, {}},
      {"db.corp.test", msg::TypeA, true, msg::RcodeNameError, {}},
      {"hidden.onion", msg::TypeA, true, msg::RcodeNameError, {}},
      {"magicdns.localhost-tailscale-daemon", msg::TypeA, true, 0, {"100.100.100.100"}},
      // The rest goes upstream.
      {"example.com", msg::TypeA, false, 0, {}},
      {"tail.test.example.com", msg::TypeA, false, 0, {}},
  };
  for (const auto& c : cases) {
    auto a = Ask(m, c.name, c.type);
    EXPECT_EQ(a.local, c.local) << c.name;
    EXPECT_EQ(a.rcode, c.rcode) << c.name;
    EXPECT_EQ(a.data, c.data) << c.name;
  }
}

TEST(MagicDns, AaaaWithTheCapabilityOrWithoutOwnIpv4) {
  // The capability, in the map's form and in the legacy list.
  for (const char* extra : {R"(,"CapMap":{"magicdns-aaaa":[]})", R"(,"Capabilities":["magicdns-aaaa"])"})
    EXPECT_EQ(Ask(Map(R"("100.64.0.11/32","fd7a:115c:a1e0::b/128")", extra), "svc.tail.test", msg::TypeAAAA).data,
              V{"fd7a:115c:a1e0::2"})
        << extra;
  // A node of IPv6 alone gets IPv6 answers.
  EXPECT_EQ(Ask(Map(R"("fd7a:115c:a1e0::b/128")"), "svc.tail.test", msg::TypeAAAA).data, V{"fd7a:115c:a1e0::2"});
}

TEST(MagicDns, ShortNamesOnlyWhileMagicDnsIsOn) {
  auto m = Map();
  m.dns.proxied = false;
  EXPECT_FALSE(Ask(m, "svc", msg::TypeA).local);
  EXPECT_EQ(Ask(m, "svc.tail.test", msg::TypeA).data, V{"100.64.0.2"});
}

TEST(MagicDns, UpstreamsKeepNamesInTheTailnetWithAnExitNode) {
  NetMap m = Map();
  m.dns.resolvers = {Resolver{"10.0.0.53", {}, false}, Resolver{"100.64.0.2", {}, true}};
  m.dns.fallbacks = {Resolver{"https://dns.fallback.test/dns-query", {"192.0.2.9"}, false}};
  auto addrs = [](const std::vector<Resolver>& rs) {
    V out;
    for (const auto& r : rs) out.push_back(r.addr);
    return out;
  };
  EXPECT_EQ(addrs(UpstreamResolvers(m, nullptr)), (V{"10.0.0.53", "100.64.0.2"}));
  Node exit = m.peers.at(2);
  // The marked resolver, then the fallbacks; the unmarked one never.
  EXPECT_EQ(addrs(UpstreamResolvers(m, &exit)), (V{"100.64.0.2", "https://dns.fallback.test/dns-query"}));
  // The exit node's peer API comes after the marked resolvers.
  exit.peerapi4 = 41000;
  EXPECT_EQ(addrs(UpstreamResolvers(m, &exit)),
            (V{"100.64.0.2", "http://100.64.0.2:41000/dns-query", "https://dns.fallback.test/dns-query"}));
  m.dns.resolvers.clear();
  EXPECT_EQ(addrs(UpstreamResolvers(m, nullptr)), (V{"https://dns.fallback.test/dns-query"}));
  m.dns.fallbacks.clear();
  exit.peerapi4 = 0;
  EXPECT_TRUE(UpstreamResolvers(m, &exit).empty());
}

TEST(MagicDns, ResolverEntriesOfTheMap) {
  NetMap m = Map();
  ASSERT_TRUE(ApplyMapResponse(
      m, R"({"DNSConfig":{"Resolvers":[{"Addr":"100.64.0.2"},{"Addr":"https://dns.test/dns-query",)"
         R"("BootstrapResolution":["192.0.2.1"],"UseWithExitNode":true},"1.1.1.1",{"NoAddr":1}],)"
         R"("FallbackResolvers":[{"Addr":"9.9.9.9:5353"}]}})"));
  ASSERT_EQ(m.dns.resolvers.size(), 3u);
  EXPECT_EQ(m.dns.resolvers[0], (Resolver{"100.64.0.2", {}, false}));
  EXPECT_EQ(m.dns.resolvers[1], (Resolver{"https://dns.test/dns-query", {"192.0.2.1"}, true}));
  EXPECT_EQ(m.dns.resolvers[2].addr, "1.1.1.1");
  ASSERT_EQ(m.dns.fallbacks.size(), 1u);
  EXPECT_EQ(m.dns.fallbacks[0].addr, "9.9.9.9:5353");
  // A peer's peer API from its host information.
  ASSERT_TRUE(ApplyMapResponse(m, R"({"PeersChangedPatch":[],"PeersChanged":[{"ID":2,"Name":"svc.tail.test.",)"
                                  R"("Key":"nodekey:)" + NodeKeyHex('b') +
                                      R"(","Addresses":["100.64.0.2/32"],"Hostinfo":{"Services":[)"
                                      R"({"Proto":"peerapi4","Port":41000},{"Proto":"peerapi-dns-proxy","Port":1}]}}]})"));
  EXPECT_EQ(m.peers.at(2).peerapi4, 41000);
  EXPECT_TRUE(m.peers.at(2).dns_proxy);
}

}  // namespace
}  // namespace nimbra::tailscale
