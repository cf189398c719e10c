/*
 * Checks the nameserver grammar through the public functions, with tables of input text and the
 * expected records or error messages. Parsing needs no network, so the cases run in place and do
 * not depend on each other. Successful cases compare single fields to show which one differs, and
 * failing cases pin the exact wording wherever this parser writes it.
 */
#include "dns/nameserver.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace nimbra::dns {
namespace {

// prefer_h3 is fixed to false because the grammar cases call the parser with that flag off.
ParsedNameServer Ns(std::string net, std::string addr, std::string proxy = "",
              std::map<std::string, std::string> params = {}) {
  return ParsedNameServer{std::move(net), std::move(addr), std::move(proxy), std::move(params), false};
}

TEST(DnsNameServer, Grammar) {
  struct Case {
    std::string text;
    ParsedNameServer want;
  };
  const std::vector<Case> cases = {
      {"8.8.8.8", Ns("", "8.8.8.8:53")},
      {"2001:db8::1", Ns("", "[2001:db8::1]:53")},
      {"system", Ns("system", "")},
      {"tcp://1.1.1.1", Ns("tcp", "1.1.1.1:53")},
      {"TLS://dns.example:5353", Ns("tls", "dns.example:5353")},
      {"quic://[2001:db8::2]", Ns("quic", "[2001:db8::2]:853")},
      {"https://doh.example/dns-query?x=1", Ns("https", "https://doh.example:443/dns-query")},
      {"http://doh.example/q", Ns("https", "http://doh.example:80/q")},
      {"https://1.1.1.1/dns-query#h3=true", Ns("https", "https://1.1.1.1:443/dns-query", "", {{"h3", "true"}})},
      {"https://1.1.1.1/dns-query#proxyA&h3=false&ecs=1.2.3.0/24",
       Ns("https", "https://1.1.1.1:443/dns-query", "proxyA", {{"h3", "false"}, {"ecs", "1.2.3.0/24"}})},
      {"dhcp://eth0", Ns("dhcp", "eth0")},
      {"dhcp://system", Ns("system", "")},
      {"rcode://refused", Ns("rcode", "refused")},
      {"ts://node1", Ns("tailscale", "node1")},
      {"dns.example", Ns("", "dns.example:53")},
  };
  for (const auto& c : cases) {
    auto r = ParseNameServer({c.text}, false, false);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    ASSERT_EQ(r->size(), 1u) << c.text;
    const ParsedNameServer& got = (*r)[0];
    EXPECT_EQ(got.net, c.want.net) << c.text;
    EXPECT_EQ(got.addr, c.want.addr) << c.text;
    EXPECT_EQ(got.proxy_name, c.want.proxy_name) << c.text;
    EXPECT_EQ(got.params, c.want.params) << c.text;
  }
}

TEST(DnsNameServer, RespectRulesDedupeAndErrors) {
  // The first entry has no fragment and falls to RULES; the second names p and keeps it despite
  // the flag.
  auto r = ParseNameServer({"1.1.1.1", "tls://1.1.1.1#p"}, true, true);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].proxy_name, "RULES");
  EXPECT_TRUE((*r)[0].prefer_h3);
  EXPECT_EQ((*r)[1].proxy_name, "p");

  r = ParseNameServer({"1.1.1.1", "udp://1.1.1.1:53", "1.1.1.1#a=1", "1.1.1.1#a=2"}, false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);

  struct Case {
    std::vector<std::string> list;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"1.1.1.1", "rcode://teapot"}, "DNS NameServer[1] format error: unsupported RCode type: teapot"},
      {{"ts://"}, "DNS NameServer[0] format error: missing Tailscale proxy name"},
      {{"ftp://x"}, "DNS NameServer[0] unsupport scheme: ftp"},
      {{"tls://[::1"}, ""},  // a URL parse failure: message of the parser
  };
  for (const auto& c : cases) {
    auto e = ParseNameServer(c.list, false, false);
    ASSERT_FALSE(e) << c.list.back();
    // Text from the URL library may change with its version, so only the prefix added here is
    // compared.
    if (c.err.empty()) {
      EXPECT_TRUE(e.error().Message().starts_with("DNS NameServer[0] format error: ")) << e.error().Message();
    } else {
      EXPECT_EQ(e.error().Message(), c.err);
    }
  }
}

TEST(DnsNameServer, HostWithDefaultPort) {
  EXPECT_EQ(*HostWithDefaultPort("a.example", "53"), "a.example:53");
  EXPECT_EQ(*HostWithDefaultPort("[::1]", "53"), "[::1]:53");
  EXPECT_EQ(*HostWithDefaultPort("a.example:54", "53"), "a.example:54");
  // Adding a port cannot repair a host with too many colons, so the error comes through.
  EXPECT_FALSE(HostWithDefaultPort("a:b:c", "53"));
}

}  // namespace
}  // namespace nimbra::dns
