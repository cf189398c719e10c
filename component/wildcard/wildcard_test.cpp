/*
 * Runs a single table of pattern, text and expected result through Match, covering empty input,
 * star runs, "?", backtracking and case. A new case is one more row.
 */
#include "component/wildcard/wildcard.h"

#include <gtest/gtest.h>

namespace nimbra::wildcard {
namespace {

TEST(Wildcard, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "any.thing", true},
      {"*.b.c", "x.a.b.c", true},
      {"*.b.c", "b.c", false},
      {"?.c", "a.c", true},
      {"?.c", "ab.c", false},
      {"a*", "a", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*abc", "ababc", true},  // needs backtracking past a partial match
      {"a**?", "ab", true},
      {"A.com", "a.com", false},  // case-sensitive
      {"chrome*.exe", "chrome_proxy.exe", true},
      {"x?", "x", false},
  };
  for (const auto& c : cases) {
    // EXPECT, not ASSERT: a failing row prints its pattern and text, and the rows after it still
    // run.
    EXPECT_EQ(Match(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
  }
}

}  // namespace
}  // namespace nimbra::wildcard
