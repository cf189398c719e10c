/*
 * Checks Queue from one thread for order, empty values and copies, then from four threads at once,
 * where only the final length is predictable.
 */
#include "common/queue/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nimbra::queue {
namespace {

TEST(Queue, PutPopLastCopy) {
  Queue<std::string> q(10);
  EXPECT_EQ(q.Pop(), "");
  EXPECT_EQ(q.Last(), "");
  q.Put();
  q.Put("a", "b", "c");
  EXPECT_EQ(q.Len(), 3u);
  EXPECT_EQ(q.Last(), "c");
  std::vector<std::string> copy = q.Copy();
  EXPECT_EQ(copy, (std::vector<std::string>{"a", "b", "c"}));
  copy[0] = "changed";
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.Copy(), (std::vector<std::string>{"b", "c"}));
}

TEST(Queue, ConcurrentProducersAndConsumers) {
  Queue<int> q;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1000; i++) {
        q.Put(t * 1000 + i + 1);
        // Each thread pops only after more puts than pops, so no Pop finds the queue empty: 4 *
        // (1000 - 500) = 2000 remain.
        if (i % 2) (void)q.Pop();
        (void)q.Last();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(q.Len(), 2000u);
}

}  // namespace
}  // namespace nimbra::queue
