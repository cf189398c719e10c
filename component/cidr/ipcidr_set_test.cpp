/*
 * Exercises the set through its public calls: prefixes added as text and merged, then looked up,
 * and the binary form read from hand-made bytes and from WriteBin's own output. Error cases
 * compare the error kind, since callers can tell the kinds apart. Each case builds a fresh set, so
 * the tests share no state.
 */
#include "component/cidr/ipcidr_set.h"

#include <gtest/gtest.h>

namespace nimbra::cidr {
namespace {

// This overload of make_address throws on malformed text, so a typo in a test address fails the
// test instead of going unnoticed.
net::IP Ip(const char* s) { return boost::asio::ip::make_address(s); }

// Prefixes are added out of order on purpose: nested, adjacent and at the top of the IPv4 space,
// where computing last + 1 would wrap to 0.
TEST(IpCidrSet, ContainsAfterMerge) {
  IpCidrSet s;
  ASSERT_TRUE(s.AddIpCidrForString("10.1.0.0/16"));
  ASSERT_TRUE(s.AddIpCidrForString("10.0.0.0/8"));
  ASSERT_TRUE(s.AddIpCidrForString("1.2.3.4/8"));  // host bits ignored
  ASSERT_TRUE(s.AddIpCidrForString("2001:db8::/32"));
  ASSERT_TRUE(s.AddIpCidrForString("11.0.0.0/8"));  // adjacent to 10/8
  ASSERT_TRUE(s.AddIpCidrForString("255.255.255.255/32"));
  ASSERT_TRUE(s.AddIpCidrForString("255.255.255.254/32"));
  ASSERT_TRUE(s.Merge());
  EXPECT_EQ(s.Size(), 4u);  // 1/8, 10/8+11/8, the top two addresses, the v6 prefix
  // Probes both ends of 1/8 and the address just past it, and shows that a mapped IPv6 address
  // does not match the IPv4 range.
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"10.1.2.3", true},  {"12.0.0.9", false},       {"::ffff:10.1.2.3", false},
      {"1.0.0.0", true},   {"1.255.255.255", true},   {"2.0.0.0", false},
      {"11.9.9.9", true},  {"2001:db8:1::1", true},   {"2001:db9::", false},
      {"255.255.255.255", true}, {"0.0.0.0", false},
  };
  for (auto c : cases) EXPECT_EQ(s.IsContain(Ip(c.ip)), c.want) << c.ip;
}

TEST(IpCidrSet, ParseErrors) {
  for (const char* bad : {"10.0.0.1", "1.2.3.4/33", "fe80::1%eth0/64", "1.2.3/8", "1.2.3.4/", "1.2.3.4/08",
                          "::/129", "1.2.3.4/-1"}) {
    IpCidrSet s;
    auto r = s.AddIpCidrForString(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrBadPrefix)) << r.error().Message();
    EXPECT_TRUE(s.IsEmpty());
  }
  IpCidrSet s;
  // Building the Prefix directly skips ParsePrefix, so the refusal comes from AddIpCidr itself,
  // with its own message.
  auto r = s.AddIpCidr(Prefix{Ip("1.2.3.4"), 33});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "not valid ipcidr range: 1.2.3.4/33");
  EXPECT_FALSE(s.MatchIp(Ip("1.2.3.4")));
  EXPECT_FALSE(MatchIp(nullptr, Ip("1.2.3.4")));
}

// Builds the string byte by byte, so zero bytes are kept instead of ending it as they would a C
// string.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(char(b));
  return s;
}

// The trailing "rest" shows that the reader consumes just the declared range and leaves the view
// at what follows.
TEST(IpCidrSet, BinaryForm) {
  std::string bin = Bytes({1, 0, 0, 0, 0, 0, 0, 0, 1});
  bin += Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 0});
  bin += Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 255, 255, 255});
  bin += "rest";
  std::string_view in = bin;
  auto s = ReadIpCidrSet(in);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(in, "rest");
  EXPECT_TRUE((*s)->IsContain(Ip("10.2.3.4")));
  EXPECT_FALSE((*s)->IsContain(Ip("::ffff:10.2.3.4")));

  // Round trip with one range per family; the set read back is queried without another Merge
  // because the bytes were written in merged order.
  IpCidrSet built;
  ASSERT_TRUE(built.AddIpCidrForString("192.168.0.0/16"));
  ASSERT_TRUE(built.AddIpCidrForString("fc00::/7"));
  ASSERT_TRUE(built.Merge());
  std::string out;
  built.WriteBin(out);
  std::string_view in2 = out;
  auto back = ReadIpCidrSet(in2);
  ASSERT_TRUE(back);
  EXPECT_TRUE(in2.empty());
  EXPECT_TRUE((*back)->IsContain(Ip("192.168.3.4")));
  EXPECT_TRUE((*back)->IsContain(Ip("fd00::1")));
  EXPECT_FALSE((*back)->IsContain(Ip("10.0.0.1")));
}

// A count of 2 with no range bytes is ErrEOF, but with three bytes it is ErrUnexpectedEOF. Eight
// 0xff bytes read as -1, and 0x10 in the top byte means 2^60, above the ceiling, so both are
// ErrLengthInvalid.
TEST(IpCidrSet, BinaryFormErrors) {
  struct Case {
    std::string bytes;
    const ErrorKind* want;
  } cases[] = {
      {"", &ErrEOF},
      {Bytes({2}), &ErrVersionInvalid},
      {Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0}), &ErrLengthInvalid},
      {Bytes({1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), &ErrLengthInvalid},
      {Bytes({1, 0, 0, 0, 0}), &ErrUnexpectedEOF},
      {Bytes({1, 0, 0, 0, 0, 0, 0, 0, 2}), &ErrEOF},
      {Bytes({1, 0, 0, 0, 0, 0, 0, 0, 2, 1, 2, 3}), &ErrUnexpectedEOF},
      // Declares 2^26 ranges (2 GiB) over a few bytes: refused before allocating.
      {Bytes({1, 0, 0, 0, 0, 4, 0, 0, 0, 9}), &ErrUnexpectedEOF},
      {Bytes({1, 0x10, 0, 0, 0, 0, 0, 0, 0, 9}), &ErrLengthInvalid},
  };
  for (const auto& c : cases) {
    std::string_view in = c.bytes;
    auto r = ReadIpCidrSet(in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << c.bytes.size() << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace nimbra::cidr
