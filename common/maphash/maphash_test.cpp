#include "common/maphash/maphash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace nimbra::maphash {
namespace {

TEST(MapHash, SeedsAndHashes) {
  std::set<uint64_t> seeds;
  for (int i = 0; i < 100; i++) {
    uint64_t s = MakeSeed();
    EXPECT_NE(s, 0u);
    seeds.insert(s);
  }
  EXPECT_EQ(seeds.size(), 100u);

  uint64_t seed = MakeSeed();
  std::string a = "connection-id";
  EXPECT_EQ(Comparable(seed, a), Comparable(seed, std::string_view("connection-id")));
  EXPECT_NE(Comparable(seed, a), Comparable(seed ^ 1, a));
  EXPECT_EQ(Comparable(seed, 42), Comparable(seed, 42));
  EXPECT_NE(Comparable(seed, uint16_t{1}), Comparable(seed, uint16_t{2}));
}

// Every length path of the byte hash must use every byte.
TEST(MapHash, EveryByteCounts) {
  uint64_t seed = MakeSeed();
  for (size_t len : {1u, 3u, 4u, 7u, 8u, 15u, 16u, 17u, 47u, 48u, 49u, 100u}) {
    std::string s(len, 'x');
    uint64_t h = String(seed, s);
    for (size_t i = 0; i < len; i++) {
      std::string t = s;
      t[i] = 'y';
      EXPECT_NE(String(seed, t), h) << len << " " << i;
    }
    EXPECT_NE(String(seed, s + "x"), h) << len;
  }
}

// Low 7 bits feed the tag and the bits above the bucket index: consecutive
// integers must spread over both.
TEST(MapHash, IntegersSpread) {
  uint64_t seed = MakeSeed();
  std::set<uint64_t> tags, buckets;
  for (int i = 0; i < 4096; i++) {
    uint64_t h = Comparable(seed, i);
    tags.insert(h & 0x7f);
    buckets.insert((h >> 7) & 1023);
  }
  EXPECT_EQ(tags.size(), 128u);
  EXPECT_GT(buckets.size(), 900u);
}

}  // namespace
}  // namespace nimbra::maphash
