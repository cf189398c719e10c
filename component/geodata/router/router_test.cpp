/*
 * Runs the same entries through the succinct and mph domain groups and compares both with a table
 * of names, then covers build failures and the GeoIP matcher. The table has one expected value per
 * group because the two treat the case of keywords differently. The negating wrappers are built on
 * matchers that were already checked, so their expected answers follow from the plain ones.
 */
#include "component/geodata/router/router.h"

#include <gtest/gtest.h>

namespace nimbra::geodata::router {
namespace {

net::IP Ip(const char* s) { return boost::asio::ip::make_address(s); }

// One entry per kind plus a domain beyond ASCII. The mixed-case keyword "Ab" is what tells the two
// groups apart.
std::vector<Domain> Entries() {
  return {{Domain::kDomain, "b.c", {}},
          {Domain::kFull, "full.c", {}},
          {Domain::kPlain, "Ab", {}},
          {Domain::kRegex, "^re[0-9]+\\.net$", {}},
          {Domain::kDomain, "bücher.test", {}}};
}

TEST(GeoSiteMatchers, SuccinctAndMph) {
  auto succinct = NewSuccinctMatcherGroup(Entries());
  auto mph = NewMphMatcherGroup(Entries());
  ASSERT_TRUE(succinct);
  ASSERT_TRUE(mph);
  // "xb.c" misses because no dot stands before "b.c", "x.full.c" because a full entry takes no
  // subdomains, and "re.net" because the expression needs a digit.
  struct Case {
    const char* name;
    bool succinct, mph;
  } cases[] = {
      {"b.c", true, true},     {"a.B.c", true, true},     {"xb.c", false, false},
      {"full.c", true, true},  {"x.full.c", false, false},
      {"xaby", false, true},   // keywords are case-sensitive only in the succinct matcher
      {"xAby", true, true},    {"re12.net", true, true},  {"re.net", false, false},
      // letters beyond ASCII fold as in the other domain rules
      {"BÜCHER.TEST", true, true}, {"www.Bücher.test", true, true}, {"bucher.test", false, false},
  };
  for (auto c : cases) {
    EXPECT_EQ((*succinct)->ApplyDomain(c.name), c.succinct) << c.name;
    EXPECT_EQ((*mph)->ApplyDomain(c.name), c.mph) << c.name;
  }
  EXPECT_EQ((*succinct)->Count(), 5);
  // The wrapper gets a copy of the shared pointer, so the plain matcher stays usable alongside it.
  auto neg = NewNotDomainMatcherGroup(*succinct);
  EXPECT_EQ(neg->Count(), 5);
  for (auto c : cases) EXPECT_EQ(neg->ApplyDomain(c.name), !c.succinct) << c.name;
}

TEST(GeoSiteMatchers, BuildErrors) {
  std::vector<Domain> bad_regex{{Domain::kRegex, "(x", {}}};
  EXPECT_FALSE(NewSuccinctMatcherGroup(bad_regex));
  EXPECT_FALSE(NewMphMatcherGroup(bad_regex));
  // The empty label between the two dots is what the trie refuses.
  std::vector<Domain> bad_name{{Domain::kFull, "a..b", {}}};
  auto r = NewSuccinctMatcherGroup(bad_name);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid domain");
  std::vector<Domain> odd{{7, "x", {}}};
  EXPECT_TRUE(NewSuccinctMatcherGroup(odd));  // unknown kinds are skipped
  auto m = NewMphMatcherGroup(odd);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "unsupported domain type 7");
  // An empty list is not an error; it builds a matcher that matches nothing.
  auto none = NewSuccinctMatcherGroup({});
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->ApplyDomain("a.com"));
}

TEST(GeoIPMatchers, MatchAndErrors) {
  std::vector<CIDR> cidrs{{std::string("\x0a\x00\x00\x00", 4), 8},
                          {std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\0'), 32}};
  cidrs[1].ip = std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\0');
  auto m = NewGeoIPMatcher(cidrs);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Count(), 2);
  EXPECT_TRUE((*m)->Match(Ip("10.9.8.7")));
  EXPECT_TRUE((*m)->Match(Ip("2001:db8::1")));
  EXPECT_FALSE((*m)->Match(Ip("11.0.0.1")));
  auto neg = NewNotIpMatcherGroup(*m);
  EXPECT_TRUE(neg->Match(Ip("11.0.0.1")));
  EXPECT_EQ(neg->Count(), 2);

  auto five = NewGeoIPMatcher({{std::string(5, '\x01'), 8}});
  ASSERT_FALSE(five);
  // Only the start is compared, since the message ends with the raw address bytes.
  EXPECT_TRUE(five.error().Message().starts_with("error when loading GeoIP: invalid IP: "));
  // Four bytes pass the length check, so this error comes from adding the prefix: 33 exceeds the
  // 32 bits of an IPv4 address.
  auto wide = NewGeoIPMatcher({{std::string("\x01\x02\x03\x04", 4), 33}});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().Message(), "error when loading GeoIP: not valid ipcidr range: 1.2.3.4/33");
}

}  // namespace
}  // namespace nimbra::geodata::router
