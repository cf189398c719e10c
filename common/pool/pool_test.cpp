#include "common/pool/pool.h"

#include <gtest/gtest.h>

#include "common/buf/buf.h"

namespace nimbra::pool {
namespace {

TEST(Pool, SizeClasses) {
  struct Case {
    int64_t size;
    size_t cap;
  } cases[] = {{1, 64}, {64, 64}, {65, 128}, {128, 128}, {100, 128}, {4097, 8192}, {65536, 65536}, {65537, 65537}};
  for (auto c : cases) {
    Bytes b = Get(c.size);
    EXPECT_EQ(b.len, static_cast<size_t>(c.size)) << c.size;
    EXPECT_EQ(b.cap, c.cap) << c.size;
    EXPECT_TRUE(Put(b).has_value());
  }
  Bytes zero = Get(0);
  EXPECT_EQ(zero.cap, 0u);
  EXPECT_EQ(zero.data, nullptr);
}

TEST(Pool, PutJudgesByCapacity) {
  auto a = NewAllocator();
  std::byte small[100];
  EXPECT_EQ(a->Put({small, 10, 100}).error().Message(), "allocator Put() incorrect buffer size");
  EXPECT_TRUE(a->Put({small, 10, 32}).has_value());
  EXPECT_TRUE(a->Put({nullptr, 0, 0}).has_value());
  // A class capacity goes back and is handed out again, contents kept.
  Bytes b = a->Get(100);
  b.data[0] = std::byte{0x5a};
  std::byte* p = b.data;
  ASSERT_TRUE(a->Put(b).has_value());
  Bytes again = a->Get(100);
  EXPECT_EQ(again.data, p);
  EXPECT_EQ(again.data[0], std::byte{0x5a});
  ASSERT_TRUE(a->Put(again).has_value());
}

TEST(Pool, NegativeSizeIsFatal) { EXPECT_DEATH((void)Get(-1), "alloc.Get: len out of range"); }

TEST(Pool, PacketBufferReturnsToClass8) {
  std::byte* storage;
  {
    pool::Buffer p = buf::NewPacket();
    EXPECT_EQ(p.Cap(), 16384u);
    EXPECT_TRUE(p.Empty());
    storage = p.Data();
  }
  Bytes b = Get(16384);
  EXPECT_EQ(b.data, storage);
  (void)Put(b);
}

TEST(Pool, GrowableBufferKeepsStorage) {
  std::string s = GetBuffer();
  s.assign(1000, 'x');
  size_t cap = s.capacity();
  PutBuffer(std::move(s));
  std::string back = GetBuffer();
  EXPECT_TRUE(back.empty());
  EXPECT_GE(back.capacity(), cap);
}

}  // namespace
}  // namespace nimbra::pool
