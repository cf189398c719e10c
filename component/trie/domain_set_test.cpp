/*
 * Checks the packed set against fixed wildcard cases, against the trie it is built from, and with
 * damaged binary input. Sets are made by filling a DomainTrie and converting it, so the cases also
 * depend on how the trie reports its patterns. The error and random-data tests assemble their
 * bytes by hand: a version byte, then leaves, bitmap and labels, each behind a big-endian count.
 */
#include "component/trie/domain_set.h"

#include <random>

#include <gtest/gtest.h>

#include "component/trie/domain_trie.h"

namespace nimbra::trie {
namespace {

// The helper returns a value, so it uses EXPECT_TRUE: gtest's ASSERT macros need a function
// returning void.
std::shared_ptr<DomainSet> SetOf(std::initializer_list<const char*> patterns) {
  DomainTrie<Empty> t;
  for (auto p : patterns) EXPECT_TRUE(t.Insert(p, {})) << p;
  return t.NewDomainSet();
}

// The trie stores "+.b.c" as "b.c" and ".b.c", so the bare name is covered, while ".b.c" alone
// leaves it out. With "*.b.c" and "+.q.b.c", the host "w.b.c" finds no "w" and falls back to the
// star, which ends there; "v.w.b.c" falls back too, but nothing continues below the star.
TEST(DomainSet, WildcardForms) {
  struct Case {
    std::initializer_list<const char*> patterns;
    std::vector<std::pair<const char*, bool>> queries;
  } cases[] = {
      {{"+.b.c"}, {{"b.c", true}, {"a.b.c", true}, {"x.a.b.c", true}, {"xb.c", false}, {"c", false}}},
      {{"*.b.c"}, {{"a.b.c", true}, {"b.c", false}, {"x.a.b.c", false}}},
      {{"a.*.c"}, {{"a.b.c", true}, {"a.x.b.c", false}, {"a.c", false}}},
      {{"Example.COM"}, {{"example.com", true}, {"EXAMPLE.com", true}, {"a.example.com", false}}},
      {{".b.c", "x.y"}, {{"a.b.c", true}, {"b.c", false}, {"x.y", true}, {"y", false}}},
      {{"*.b.c", "+.q.b.c"}, {{"z.q.b.c", true}, {"q.b.c", true}, {"w.b.c", true}, {"v.w.b.c", false}}},
      // Unicode lower case, also where it changes the length (the Kelvin sign
      // is three bytes, its "k" one).
      {{"+.bücher.test"}, {{"BÜCHER.TEST", true}, {"www.Bücher.test", true}, {"bucher.test", false}}},
      {{"\u212Aelvin.test", "*.kelvin.test"}, {{"KELVIN.TEST", true}, {"a.\u212Aelvin.test", true}, {"elvin.test", false}}},
  };
  for (const auto& c : cases) {
    auto set = SetOf(c.patterns);
    ASSERT_NE(set, nullptr);
    for (auto [host, want] : c.queries) EXPECT_EQ(set->Has(host), want) << *c.patterns.begin() << " / " << host;
  }
}

TEST(DomainSet, EmptyTrieGivesNoSet) {
  DomainTrie<Empty> t;
  auto set = t.NewDomainSet();
  EXPECT_EQ(set, nullptr);
  EXPECT_FALSE(Has(set, "a.com"));
}

// The set must answer like the trie it came from, also after a round trip
// through the binary form.
TEST(DomainSet, AgreesWithTrieAndSurvivesBinaryRoundTrip) {
  std::mt19937 rng(7);
  const char* tlds[] = {"com", "net", "org", "cn"};
  auto word = [&] {
    std::string w;
    // One to four letters out of five give 780 words, or 3120 names with the four endings, so 2000
    // inserts leave both hits and misses for the queries.
    int n = 1 + int(rng() % 4);
    for (int i = 0; i < n; ++i) w += char('a' + rng() % 5);
    return w;
  };
  DomainTrie<Empty> t;
  for (int i = 0; i < 2000; ++i) {
    std::string d = word() + "." + tlds[rng() % 4];
    switch (rng() % 4) {
      case 0: d = "+." + d; break;
      case 1: d = "*." + d; break;
      default: break;
    }
    ASSERT_TRUE(t.Insert(d, {}));
  }
  auto set = t.NewDomainSet();
  ASSERT_NE(set, nullptr);
  std::string bin;
  set->WriteBin(bin);
  // The reader must stop at the end of its own data and leave these bytes in the view.
  bin += "tail";
  std::string_view in = bin;
  auto read = ReadDomainSetBin(in);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(in, "tail");
  for (int i = 0; i < 5000; ++i) {
    std::string q = word();
    if (rng() % 2) q += "." + word();
    q += std::string(".") + tlds[rng() % 4];
    bool want = t.Search(q) != nullptr;
    EXPECT_EQ(set->Has(q), want) << q;
    EXPECT_EQ((*read)->Has(q), want) << q;
  }
}

std::string U64(uint64_t v) {
  std::string s;
  for (int i = 7; i >= 0; --i) s.push_back(char(v >> (8 * i)));
  return s;
}

// A count of 1000000 words is under the ceiling of 2^25 but needs 8,000,000 bytes where 8 follow,
// so it fails as cut input; 2^60 already fails on the ceiling.
TEST(DomainSet, BinaryFormErrors) {
  struct Case {
    std::string bytes;
    const ErrorKind* want;
  } cases[] = {
      {"", &ErrEOF},
      {"\x02", &ErrVersionInvalid},
      {std::string("\x01") + U64(0), &ErrLengthInvalid},
      {std::string("\x01") + U64(uint64_t(-5)), &ErrLengthInvalid},
      {std::string("\x01") + U64(1) + U64(1), &ErrEOF},             // nothing after the leaves
      {std::string("\x01") + U64(1) + U64(1) + U64(2) + "abc", &ErrUnexpectedEOF},  // cut in the bitmap
      {std::string("\x01") + U64(1) + U64(1) + U64(1) + U64(1) + U64(5) + "ab", &ErrUnexpectedEOF},
      // A count far beyond the data and the ceiling: refused before allocating.
      {std::string("\x01") + U64(uint64_t(1) << 60), &ErrLengthInvalid},
      {std::string("\x01") + U64(1000000) + U64(7), &ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    std::string_view in = c.bytes;
    auto r = ReadDomainSetBin(in);
    ASSERT_FALSE(r) << c.bytes.size();
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
  }
}

// A hostile set (bitmaps too short for its labels, random words) is answered
// without reading outside its arrays.
TEST(DomainSet, HostileSetDoesNotReadOutOfBounds) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::string bin = "\x01";
    // The bitmap has 64 to 192 bits against 1 to 300 labels, so either side can run out first.
    size_t lw = 1 + rng() % 2, bw = 1 + rng() % 3, nl = 1 + rng() % 300;
    bin += U64(lw);
    for (size_t i = 0; i < lw; ++i) bin += U64(rng());
    bin += U64(bw);
    // The AND leaves each bit set with a chance of 1/4, about 16 per word, so nodes get runs of
    // several labels to scan.
    for (size_t i = 0; i < bw; ++i) bin += U64(rng() & rng());
    bin += U64(nl);
    for (size_t i = 0; i < nl; ++i) bin.push_back(".*+abc"[rng() % 6]);
    std::string_view in = bin;
    auto set = ReadDomainSetBin(in);
    ASSERT_TRUE(set);
    // The answers to random data mean nothing and are dropped; a stray read would show as a crash
    // or a sanitizer report.
    for (const char* q : {"a.b.c", "abc", "c.b.a.c.b.a.c.b.a", "x", "*.+"}) (void)(*set)->Has(q);
  }
}

}  // namespace
}  // namespace nimbra::trie
