// The DATAGRAM queues: groups whole or not at all, bounded in bytes.
#include "transport/quic/datagram_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace nimbra::quic {
namespace {

using Datagram = std::vector<uint8_t>;

std::vector<Datagram> Group(size_t count, size_t size) { return std::vector<Datagram>(count, Datagram(size, 0x5a)); }

// A group is queued whole or refused whole, against what is queued already.
TEST(DatagramQueue, GroupGoesInWholeOrNotAtAll) {
  constexpr size_t kCost = DatagramQueue<Datagram>::kEntryCost;
  struct Case {
    const char* name;
    size_t queued;  // bytes already waiting (one datagram)
    size_t count, size;
    bool fits;
  };
  const Case cases[] = {
      {"empty queue, one byte", 0, 1, 1, true},
      {"250 pieces of 64 bytes", 0, 250, 64, true},
      {"exactly the bound", 0, 2, kDatagramQueueBytes / 2 - kCost, true},
      {"one byte past the bound", 0, 2, kDatagramQueueBytes / 2 - kCost + 1, false},
      {"room for all but the last piece", kDatagramQueueBytes - 10 * (100 + kCost) - kCost, 11, 100, false},
      {"room for every piece", kDatagramQueueBytes - 10 * (100 + kCost) - kCost, 10, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramQueue<Datagram> q;
    if (c.queued) {
      auto first = Group(1, c.queued);
      ASSERT_TRUE(q.PushGroup(std::span(first)));
    }
    size_t before = q.size();
    auto g = Group(c.count, c.size);
    EXPECT_EQ(q.PushGroup(std::span(g)), c.fits);
    EXPECT_EQ(q.size(), before + (c.fits ? c.count : 0));
    EXPECT_LE(q.bytes(), kDatagramQueueBytes);
  }
}

// Sending drains it in order and gives the room back.
TEST(DatagramQueue, DrainingKeepsOrderAndFreesRoom) {
  DatagramQueue<Datagram> q(600);  // room for one group of three, not two
  std::vector<Datagram> g = {Datagram(100, 1), Datagram(100, 2), Datagram(100, 3)};
  ASSERT_TRUE(q.PushGroup(std::span(g)));
  auto more = Group(3, 100);
  EXPECT_FALSE(q.PushGroup(std::span(more)));
  for (uint8_t want = 1; want <= 3; ++want) {
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q.front()[0], want);
    q.pop_front();
  }
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_TRUE(q.PushGroup(std::span(more)));
  q.clear();
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_TRUE(q.empty());
}

// What arrives from the network pushes out the oldest, and tiny datagrams
// are bounded by their count through the cost of an entry.
TEST(DatagramQueue, ArrivalsDropTheOldest) {
  DatagramQueue<Datagram> q(10 * (1 + DatagramQueue<Datagram>::kEntryCost));
  for (uint8_t i = 0; i < 25; ++i) q.PushDroppingOldest(Datagram(1, i));
  EXPECT_EQ(q.size(), 10u);
  EXPECT_EQ(q.front()[0], 15);
  q.PushDroppingOldest(Datagram(20000, 0));  // larger than the whole bound
  EXPECT_EQ(q.size(), 10u);
}

}  // namespace
}  // namespace nimbra::quic
