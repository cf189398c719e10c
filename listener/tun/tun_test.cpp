/*
 * Exercises the TUN inbound's text and address helpers without creating a listener. Hijack targets
 * are parsed from a config and, separately, matched against destinations; range and hardware
 * address texts go through their parsers with the error messages compared. The table loops stream
 * the input on failure, so a failing row identifies itself.
 */
#include "listener/tun/tun.h"

#include <gtest/gtest.h>

namespace nimbra::listener::tun {
namespace {

// Dereferences the parse result unchecked, so pass only well-formed "address:port" literals.
net::AddrPort AP(const char* s) { return *net::AddrPort::Parse(s); }

config::Tun WithHijack(std::vector<std::string> entries, std::vector<std::string> inet4 = {}) {
  config::Tun t;
  t.DNSHijack = config::List<std::string>(std::move(entries));
  std::vector<config::Prefix> p;
  for (const auto& s : inet4) p.push_back(*config::Prefix::FromText(s));
  t.Inet4Address = config::List<config::Prefix>(std::move(p));
  return t;
}

TEST(TunDnsHijack, TargetsFromEntriesAndAddresses) {
  std::vector<std::string> servers;
  auto t = ParseDnsHijack(WithHijack({"any:53", "tcp://any:53", "udp://192.0.2.53:53", "192.0.2.54"},
                                     {"198.18.0.1/30"}),
                          &servers);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(*t, (std::vector<net::AddrPort>{AP("0.0.0.0:53"), AP("0.0.0.0:53"), AP("192.0.2.53:53"),
                                            AP("192.0.2.54:53"), AP("198.18.0.2:53")}));
  EXPECT_EQ(servers, std::vector<std::string>{"198.18.0.2"});
  // Only the prefix is compared, which leaves the wording of the underlying address error free to
  // change.
  auto bad = ParseDnsHijack(WithHijack({"no-address"}), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse dns-hijack url error: ")) << bad.error().Message();
}

TEST(TunDnsHijack, WhichDestinationsAreTaken) {
  struct Case {
    std::vector<net::AddrPort> targets;
    const char* dst;
    bool hijacked;
  } cases[] = {
      {{AP("0.0.0.0:53")}, "192.0.2.1:53", true},
      {{AP("0.0.0.0:53")}, "192.0.2.1:5353", false},
      {{AP("0.0.0.0:53")}, "[2001:db8::1]:53", true},
      // An unspecified target takes its own port only, never every port.
      {{AP("0.0.0.0:5353")}, "192.0.2.1:53", false},
      {{AP("0.0.0.0:5353")}, "192.0.2.1:5353", true},
      {{AP("192.0.2.53:53"), AP("198.18.0.2:53")}, "192.0.2.53:53", true},
      {{AP("192.0.2.53:53"), AP("198.18.0.2:53")}, "198.18.0.2:53", true},
      {{AP("192.0.2.53:53"), AP("198.18.0.2:53")}, "198.18.0.1:53", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldHijackDns(c.targets, AP(c.dst)), c.hijacked) << c.dst;
}

TEST(TunRanges, Texts) {
  struct Case {
    const char* text;
    uint32_t max;
    // Either "start-end" in decimal or the whole error message.
    std::string want;
  } cases[] = {
      {"1000", 0xffffffff, "missing ':' in range: 1000"},
      {":5", 0xffffffff, "missing range start: :5"},
      {"5:", 0xffffffff, "missing range end: 5:"},
      {"0x10:0x20", 0xffffffff, "16-32"},
      {"010:0b11", 0xffffffff, "8-3"},
      {"1:70000", 0xffff, "parse range end: strconv.ParseUint: parsing \"70000\": value out of range"},
      {"x:1", 0xffff, "parse range start: strconv.ParseUint: parsing \"x\": invalid syntax"},
  };
  // Prefixes select the base, so 010 is 8 and 0b11 is 3; that row also shows that a start above
  // the end is accepted.
  for (const auto& c : cases) {
    auto r = ParseRange(c.text, c.max);
    std::string got = r ? fmt::format("{}-{}", r->first, r->second) : r.error().Message();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(TunOptions, HardwareAddresses) {
  for (const char* ok : {"00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5E", "001a.2b3c.4d5e", "00:00:00:00:fe:80:00:00"})
    EXPECT_TRUE(ParseMAC(ok).has_value()) << ok;
  // Rejected in turn: empty text, five octets, mixed separators, a short last group and a non-hex
  // digit.
  for (const char* bad : {"", "00:1a:2b:3c:4d", "00:1a-2b:3c:4d:5e", "001a.2b3c.4d5", "zz:1a:2b:3c:4d:5e"})
    EXPECT_EQ(ParseMAC(bad).error().Message(), fmt::format("address {}: invalid MAC address", bad)) << bad;
}

}  // namespace
}  // namespace nimbra::listener::tun
