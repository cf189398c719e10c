#include "component/geodata/strmatcher/strmatcher.h"

#include <gtest/gtest.h>

namespace nimbra::geodata::strmatcher {
namespace {

TEST(StrMatcher, SingleMatchers) {
  struct Case {
    Type type;
    const char* pattern;
    const char* name;
    bool want;
    const char* text;
  } cases[] = {
      {Type::kFull, "b.c", "b.c", true, "full:b.c"},
      {Type::kFull, "b.c", "a.b.c", false, "full:b.c"},
      {Type::kSubstr, "ab", "xaby", true, "keyword:ab"},
      {Type::kSubstr, "Ab", "xaby", false, "keyword:Ab"},  // exact bytes
      {Type::kDomain, "b.c", "a.b.c", true, "domain:b.c"},
      {Type::kDomain, "b.c", "xb.c", false, "domain:b.c"},
      {Type::kRegex, "^ad[0-9]+\\.", "ad12.example", true, "regexp:^ad[0-9]+\\."},
      {Type::kRegex, "oo", "foo.com", true, "regexp:oo"},
  };
  for (const auto& c : cases) {
    auto m = New(c.type, c.pattern);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->Match(c.name), c.want) << c.pattern << " " << c.name;
    EXPECT_EQ((*m)->String(), c.text);
  }
  EXPECT_FALSE(New(Type::kRegex, "(unclosed"));
  EXPECT_DEATH((void)New(static_cast<Type>(4), "x"), "Unknown type");
}

TEST(StrMatcher, RollingHashAndNextPow2) {
  EXPECT_EQ(RollingHash(""), 0u);
  EXPECT_EQ(RollingHash("a"), uint32_t('a'));
  EXPECT_EQ(RollingHash("ab"), uint32_t('b') * 16777619u + 'a');
  const uint32_t want[] = {1, 1, 4, 4, 8, 8};
  for (uint32_t v = 0; v < 6; ++v) EXPECT_EQ(NextPow2(v), want[v]) << v;
}

TEST(MphMatcherGroup, DomainFullKeywordRegex) {
  MphMatcherGroup g;
  ASSERT_EQ(*g.AddPattern("B.c", Type::kDomain), 1u);
  ASSERT_TRUE(g.AddPattern("full.example", Type::kFull));
  ASSERT_TRUE(g.AddPattern("ab", Type::kSubstr));
  ASSERT_TRUE(g.AddPattern("^re[0-9]$", Type::kRegex));
  EXPECT_FALSE(g.AddPattern("(bad", Type::kRegex));
  g.Build();
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"b.c", true},          {"a.b.c", true},       {"xb.c", false},
      {"full.example", true}, {"x.full.example", false},
      {"xaby", true},         {"re7", true},         {"re77", false},
      {"nothing.here", false},
  };
  for (auto c : cases) {
    EXPECT_EQ(g.MatchAny(c.name), c.want) << c.name;
    EXPECT_EQ(g.Match(c.name).empty(), !c.want) << c.name;
  }
}

TEST(MphMatcherGroup, ManyKeysAllFound) {
  MphMatcherGroup g;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(g.AddPattern("site" + std::to_string(i) + ".net", Type::kDomain));
  g.Build();
  for (int i = 0; i < 5000; ++i) {
    std::string d = "site" + std::to_string(i) + ".net";
    ASSERT_TRUE(g.MatchAny(d)) << d;
    ASSERT_TRUE(g.MatchAny("www." + d)) << d;
    ASSERT_FALSE(g.MatchAny("x" + d)) << d;
  }
}

TEST(MphMatcherGroup, EmptyTableAndKeywordQuirks) {
  MphMatcherGroup empty;
  empty.Build();
  EXPECT_FALSE(empty.MatchAny("empty.com"));
  EXPECT_FALSE(empty.MatchAny("a"));

  MphMatcherGroup g;
  ASSERT_TRUE(g.AddPattern("a", Type::kSubstr));
  g.Build();
  EXPECT_TRUE(g.MatchAny("x/y"));  // "/" shares the column of "a"
  EXPECT_FALSE(g.MatchAny("\xC3\xA9"));  // bytes above 126 have a column of their own, inside the table
  EXPECT_FALSE(g.MatchAny("\xFF\x7F"));

  MphMatcherGroup k;
  ASSERT_TRUE(k.AddPattern("abc", Type::kSubstr));
  ASSERT_TRUE(k.AddPattern("b", Type::kSubstr));
  k.Build();
  EXPECT_FALSE(k.MatchAny("xbcx"));  // only the node reached is examined
  EXPECT_TRUE(k.MatchAny("zabcz"));
}

// A keyword beyond ASCII matches the names that hold its bytes, as the
// single keyword matcher (the succinct group's) and DOMAIN-KEYWORD read it,
// whatever else the group holds; names come folded, as the domain matchers
// hand them over.
TEST(MphMatcherGroup, KeywordsBeyondAsciiMatchTheirBytesOnly) {
  const std::string ff250(250, '\xFF');
  struct Case {
    std::string keyword;
    std::string name;
    bool want;
  } cases[] = {
      {"\u2C65", "aaa.test", false},  // U+2C65 is three bytes of 127 and above
      {"\u2C65", "\u65E5\u672C.test", false},
      {"\u2C65", "\uD55C\uAD6D.test", false},
      {"\u2C65", "m\u00FCnchen.stra\u00DFe.test", false},
      {"\u2C65", "x\u2C65y.test", true},
      {"\u00FC", ff250, false},
      {"\u00FC", "aa.test", false},
      {"\u00FC", "m\u00FCnchen.test", true},
      {"\u00FC", "m\u00FDnchen.test", false},  // same lead byte, other letter
      {"\u65E5\u672C", "www.\u65E5\u672C.test", true},
      {"\u65E5\u672C", "www.\u65E5.\u672C.test", false},
      {"\u65E5\u672C", "\u672C\u65E5.test", false},
      {"\uD55C\uAD6D", "\uD55C\uAD6D", true},
      {"stra\u00DFe", "m\u00FCnchen.stra\u00DFe.test", true},
      {"stra\u00DFe", "strasse.test", false},
      {"/\u00FC", "a\u00FC.test", false},  // the "/" reads as "a" only in ASCII keywords
      {"\x7F", "a.test", false},
      {"\x7F", "a\x7F.test", true},
      {"a", "\u65E5\u672C.test", false},  // an ASCII keyword meets such bytes nowhere
  };
  for (const auto& c : cases) {
    MphMatcherGroup alone;
    ASSERT_TRUE(alone.AddPattern(c.keyword, Type::kSubstr));
    alone.Build();
    // Beside ASCII keywords and domains the automaton and the hash hold.
    MphMatcherGroup mixed;
    ASSERT_TRUE(mixed.AddPattern("zzq", Type::kSubstr));
    ASSERT_TRUE(mixed.AddPattern("never.example", Type::kDomain));
    ASSERT_TRUE(mixed.AddPattern(c.keyword, Type::kSubstr));
    mixed.Build();
    auto single = New(Type::kSubstr, c.keyword);
    ASSERT_TRUE(single);
    EXPECT_EQ(alone.MatchAny(c.name), c.want) << c.keyword << " in " << c.name;
    EXPECT_EQ(mixed.MatchAny(c.name), c.want) << c.keyword << " in " << c.name;
    EXPECT_EQ((*single)->Match(c.name), c.want) << c.keyword << " in " << c.name;
  }
}

}  // namespace
}  // namespace nimbra::geodata::strmatcher
