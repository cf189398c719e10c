/*
 * Exercises the prefix lists through their public functions. One test runs a table in which each
 * row sets the allowed and disallowed lists and asks about one client; the other does the same for
 * the skip-auth list step by step. The lists are process-wide, so the fixture empties them after
 * each test to keep the tests independent.
 */
#include "listener/inbound/access.h"

#include <gtest/gtest.h>

namespace nimbra::inbound {
namespace {

// The parse result is dereferenced unchecked, so the texts must be valid prefixes.
PrefixList Prefixes(std::initializer_list<const char*> texts) {
  PrefixList out;
  for (const char* t : texts) out.push_back(*cidr::ParsePrefix(t));
  return out;
}

net::Addr Tcp(const char* ip, uint16_t port = 5000) {
  return net::Addr::Tcp(net::AddrPort(*net::ParseIP(ip), port));
}

// Restores the process-wide lists after each case.
class Access : public ::testing::Test {
 protected:
  // Empty is also the state the lists start in, so nothing has to be saved beforehand.
  void TearDown() override {
    SetSkipAuthPrefixes({});
    SetAllowedIPs({});
    SetDisAllowedIPs({});
  }
};

TEST_F(Access, LanChecks) {
  struct Case {
    const char* name;
    PrefixList allowed, disallowed;
    net::Addr client;
    bool allowedResult;
  };
  // The scope id "%1" must not stop the address from matching ::/0.
  auto zoned = net::Addr::Tcp(net::AddrPort(boost::asio::ip::make_address("fe80::1%1"), 5000));
  const Case cases[] = {
      {"default lists, IPv4 LAN client", Prefixes({"0.0.0.0/0", "::/0"}), {}, Tcp("192.168.1.5"), true},
      {"default lists, zoned IPv6 client", Prefixes({"0.0.0.0/0", "::/0"}), {}, zoned, true},
      {"empty allowed list", {}, {}, Tcp("127.0.0.1"), false},
      {"only ::/0 refuses IPv4", Prefixes({"::/0"}), {}, Tcp("192.168.1.5"), false},
      {"mapped client matches IPv4 prefixes", Prefixes({"192.168.0.0/16"}), {}, Tcp("::ffff:192.168.1.5"), true},
      {"in both lists", Prefixes({"192.168.0.0/16"}), Prefixes({"192.168.1.0/24"}), Tcp("192.168.1.5"), false},
      {"allowed, outside the disallowed", Prefixes({"192.168.0.0/16"}), Prefixes({"192.168.2.0/24"}),
       Tcp("192.168.1.5"), true},
      {"prefix with host bits", Prefixes({"10.1.2.3/8"}), {}, Tcp("10.200.0.1"), true},
      {"odd prefix length", Prefixes({"10.0.0.0/9"}), {}, Tcp("10.128.0.1"), false},
      {"unix peer", Prefixes({"0.0.0.0/0", "::/0"}), {}, net::Addr{"unix", {}, "/tmp/x.sock"}, false},
      {"no address", Prefixes({"0.0.0.0/0", "::/0"}), {}, net::Addr{}, false},
  };
  for (const auto& c : cases) {
    // Both lists are set for every row, so nothing carries over from the row before.
    SetAllowedIPs(c.allowed);
    SetDisAllowedIPs(c.disallowed);
    EXPECT_EQ(IsRemoteAddrDisAllowed(c.client), c.allowedResult) << c.name;
  }
}

TEST_F(Access, SkipAuth) {
  EXPECT_FALSE(SkipAuthRemoteAddr(Tcp("127.0.0.1")));  // empty list
  SetSkipAuthPrefixes(Prefixes({"127.0.0.0/8", "::1/128"}));
  EXPECT_TRUE(SkipAuthRemoteAddr(Tcp("127.0.0.1")));
  EXPECT_TRUE(SkipAuthRemoteAddr(Tcp("::ffff:127.0.0.2")));
  EXPECT_TRUE(SkipAuthRemoteAddr(Tcp("::1")));
  EXPECT_FALSE(SkipAuthRemoteAddr(Tcp("192.168.1.5")));
  EXPECT_FALSE(SkipAuthRemoteAddr(net::Addr{"unix", {}, "/tmp/x.sock"}));
  // A text address is read like the routing core reads one.
  EXPECT_TRUE(SkipAuthRemoteAddr(net::Addr{"custom", {}, "127.0.0.9:1"}));
  EXPECT_EQ(SkipAuthPrefixes().size(), 2u);
}

}  // namespace
}  // namespace nimbra::inbound
