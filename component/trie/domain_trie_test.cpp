/*
 * Checks which names the trie accepts, which stored pattern wins for a host, and how patterns are
 * reported back. Most tests insert a few overlapping patterns and give each a distinct value, so
 * the value returned by Search tells which one was chosen.
 */
#include "component/trie/domain_trie.h"

#include <map>

#include <gtest/gtest.h>

namespace nimbra::trie {
namespace {

TEST(DomainTrie, RejectsInvalidNames) {
  DomainTrie<int> t;
  // The last literal is split because a hex escape takes every hex digit that follows: joined, the
  // "a" of "a.com" would become part of \xA0.
  for (const char* bad : {"a.com.", " a.com", "a.com ", "a..com", "", ".", "a.com\t", "\xC2\xA0" "a.com"}) {
    auto r = t.Insert(bad, 1);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrInvalidDomain));
    EXPECT_EQ(r.error().Message(), "invalid domain");
    EXPECT_EQ(t.Search(bad), nullptr);
  }
  EXPECT_TRUE(t.IsEmpty());
  ASSERT_TRUE(t.Insert(".b.c", 1));  // leading dot: every name below
  EXPECT_FALSE(t.IsEmpty());
  EXPECT_EQ(t.Search(".a.b.c"), nullptr);  // a query may not begin with "."
  EXPECT_NE(t.Search("a.b.c"), nullptr);
}

// For "x.a.b.c" both the "a" node and the "*" node lack a child "x", so the search returns to "b"
// and takes its "." entry. "a.x.b.d" has no such entry to return to, and "*" spans only one label.
TEST(DomainTrie, PatternMeaningsAndPrecedence) {
  DomainTrie<std::string> t;
  ASSERT_TRUE(t.Insert("b.c", "exact"));
  ASSERT_TRUE(t.Insert("*.b.c", "star"));
  ASSERT_TRUE(t.Insert(".b.c", "dot"));
  ASSERT_TRUE(t.Insert("+.plus.c", "plus"));
  ASSERT_TRUE(t.Insert("a.*.d", "mid"));
  ASSERT_TRUE(t.Insert("A.B.C", "upper"));  // same entry as a.b.c

  struct Case {
    const char* host;
    const char* want;  // nullptr: no match
  } cases[] = {
      {"b.c", "exact"},          {"B.C", "exact"},      {"a.b.c", "upper"},
      {"z.b.c", "star"},         {"x.a.b.c", "dot"},    {"x.y.z.b.c", "dot"},
      {"plus.c", "plus"},        {"x.y.plus.c", "plus"}, {"xplus.c", nullptr},
      {"a.b.d", "mid"},          {"a.x.b.d", nullptr},  {"c", nullptr},
  };
  auto check = [&] {
    for (const auto& c : cases) {
      const auto* n = t.Search(c.host);
      if (!c.want) {
        EXPECT_EQ(n, nullptr) << c.host;
      } else {
        ASSERT_NE(n, nullptr) << c.host;
        EXPECT_EQ(n->Data(), c.want) << c.host;
      }
    }
  };
  check();
  // Optimize may rehash the child maps, and the separate "*" and "." pointers must still reach the
  // same nodes, so the whole table is run again.
  t.Optimize();
  check();
}

TEST(DomainTrie, StarPreferredThenFallsBackToDot) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("*.b.c", 1));
  ASSERT_TRUE(t.Insert(".b.c", 2));
  ASSERT_TRUE(t.Insert("b.c", 3));
  ASSERT_TRUE(t.Insert("b.c", 4));  // replaces
  EXPECT_EQ(t.Search("a.b.c")->Data(), 1);
  EXPECT_EQ(t.Search("x.a.b.c")->Data(), 2);
  EXPECT_EQ(t.Search("b.c")->Data(), 4);
}

TEST(DomainTrie, ForeachReportsPatterns) {
  DomainTrie<Empty> t;
  ASSERT_TRUE(t.Insert("+.b.c", {}));
  ASSERT_TRUE(t.Insert(".x.y", {}));
  ASSERT_TRUE(t.Insert("com", {}));
  std::map<std::string, int> seen;
  t.Foreach([&](std::string_view p, const Empty&) {
    ++seen[std::string(p)];
    return true;
  });
  EXPECT_EQ(seen, (std::map<std::string, int>{{"b.c", 1}, {"+.b.c", 1}, {"+.x.y", 1}, {"com", 1}}));

  int calls = 0;
  // The four stored patterns lie under three top-level labels, so the stop has to carry through
  // the nested walk. Map order is unspecified, which is why only the calls are counted.
  t.Foreach([&](std::string_view, const Empty&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);  // false ends the whole walk
}

// The name has 401 bytes and 102 labels: l0 to l99, "example" and "com". No child matches "l99",
// so the "." entry below "example" answers for all the remaining labels.
TEST(DomainTrie, LongNamesTakeTheHeapPath) {
  DomainTrie<int> t;
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "l" + std::to_string(i) + ".";
  deep += "example.com";
  ASSERT_TRUE(t.Insert("+.example.com", 7));
  ASSERT_NE(t.Search(deep), nullptr);
  EXPECT_EQ(t.Search(deep)->Data(), 7);
  auto [labels, ok] = ValidAndSplitDomain(deep);
  EXPECT_TRUE(ok);
  EXPECT_EQ(labels.size(), 102u);
}

}  // namespace
}  // namespace nimbra::trie
