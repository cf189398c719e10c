/*
 * Checks range parsing, its limits and the list operations, mostly by comparing printed text.
 * Parsing goes through the header's templates at several element widths, so the bound checks run
 * at each type's own maximum. The last test then covers membership, visiting and merging.
 */
#include "common/utils/ranges.h"

#include <gtest/gtest.h>

namespace nimbra::utils {
namespace {

// Puts the list text, "#" and the item count in one string, or "ERR " and the message, so one
// table holds successes and failures.
std::string Parse16(std::string_view s) {
  auto r = NewUnsignedRanges<uint16_t>(s);
  return r ? r->String() + "#" + std::to_string(r->Size()) : "ERR " + r.error().Message();
}

TEST(Ranges, ListTexts) {
  struct Case {
    std::string_view in, want;
  };
  // In "80,,443" the middle item is empty and skipped. In "80, ,443" it is a blank, which is not
  // empty until trimmed, so it parses as 0-0 and prints as 0.
  const Case cases[] = {
      {"", "*#0"},
      {"*", "*#0"},
      {"  *  ", "*#0"},
      {"80,443/8000-9000", "80/443/8000-9000#3"},
      {"[1000-2000]", "1000-2000#1"},
      {"  1000 - 2000  ", "1000-2000#1"},
      {"2000-1000", "1000-2000#1"},
      {"80,,443", "80/443#2"},
      {"80, ,443", "80/0/443#3"},
      {"1-2-3", "ERR invalid range: 1-2-3"},
      {"-5", "ERR invalid range: -5"},
      {"abc", "ERR invalid range: abc"},
      {"8a", "ERR invalid range: 8a"},
      {"+5", "ERR invalid range: +5"},
      {"65535", "65535#1"},
      // Out of the element type: an error, not 70000 cut to 4464.
      {"70000", "ERR invalid range: 70000: 70000 is above 65535"},
      {"1-65536", "ERR invalid range: 1-65536: 65536 is above 65535"},
      {"99999999999999999999", "ERR invalid range: 99999999999999999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse16(c.in), c.want) << c.in;
}

TEST(Ranges, ItemLimitCountsEmptyItems) {
  std::string ok, over;
  for (int i = 0; i < 28; ++i) ok += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(NewUnsignedRanges<uint16_t>(ok)->Size(), 28u);
  // The trailing comma adds an empty item, and the limit is tested before empty items are dropped.
  over = ok + ",";  // 29 items, the last one empty
  auto r = NewUnsignedRanges<uint16_t>(over);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrIntRanges));
  EXPECT_EQ(r.error().Message(), "intRanges error, too many ranges to use, maximum support 28 ranges");
}

TEST(Ranges, OtherWidthsAndList) {
  EXPECT_EQ(NewUnsignedRanges<uint8_t>("0-255")->String(), "0-255");
  EXPECT_FALSE(NewUnsignedRanges<uint8_t>("256"));
  EXPECT_FALSE(NewUnsignedRange<uint32_t>("4294967296"));
  EXPECT_EQ(NewUnsignedRange<uint64_t>("18446744073709551615")->End(), UINT64_MAX);
  EXPECT_EQ(NewUnsignedRange<uint64_t>("")->String(), "0");
  auto l = NewUnsignedRangesFromList<uint16_t>({"80", "", "90-85"});
  EXPECT_EQ(l->String(), "80/85-90");
  // Here "*" is parsed like any other item and fails as a number.
  auto star = NewUnsignedRangesFromList<uint16_t>({"*"});
  ASSERT_FALSE(star);
  EXPECT_EQ(star.error().Message(), "invalid range: *");
}

TEST(Ranges, CheckVisitMerge) {
  IntRanges<uint16_t> any;
  EXPECT_TRUE(any.Check(0));
  EXPECT_TRUE(any.Check(65535));
  auto r = *NewUnsignedRanges<uint16_t>("80/443");
  EXPECT_TRUE(r.Check(443));
  EXPECT_FALSE(r.Check(81));

  int calls = 0;
  // The range ends at the type's maximum, so the visit must stop on reaching End: a further
  // increment would wrap to 0 and never finish.
  NewUnsignedRanges<uint16_t>("65530-65535")->Range([&](uint16_t) { return ++calls, true; });
  EXPECT_EQ(calls, 6);
  std::vector<uint16_t> seen;
  // Returning false at 2 ends the whole visit, so neither 3 nor the later range 10 is seen.
  NewUnsignedRanges<uint16_t>("1-3/10")->Range([&](uint16_t v) {
    seen.push_back(v);
    return v != 2;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{1, 2}));

  auto merged = [](std::string_view s) { return NewUnsignedRanges<uint64_t>(s)->Merge().String(); };
  // Sorted as 1-3, 4, 5-7: each start is the previous end plus 1, so they join.
  EXPECT_EQ(merged("5-7/1-3/4"), "1-7");
  EXPECT_EQ(merged("1-2/4-5"), "1-2/4-5");
  EXPECT_EQ(merged("1-10/2-3"), "1-10");
  // Once the current range ends at the 64-bit maximum, end + 1 would wrap to 0; Merge tests for
  // that first, and the later ranges are absorbed.
  EXPECT_EQ(merged("5-18446744073709551615/1-2/18446744073709551615/9-12"), "1-2/5-18446744073709551615");
  EXPECT_EQ(merged("18446744073709551615/3"), "3/18446744073709551615");
  EXPECT_EQ(merged("*"), "*");
}

}  // namespace
}  // namespace nimbra::utils
