/*
 * Drives the deque through its public methods and uses Cap() to see when the ring grows or
 * shrinks. The tests count on 8 slots at the first push, doubling when full, and halving when a
 * pop leaves a quarter in use. Some first turn the ring so that its front is not at slot 0, where
 * mistakes in index masking or in copying to a new ring would show.
 */
#include "common/deque/deque.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace nimbra::deque {
namespace {

TEST(Deque, GrowsByDoubling) {
  Deque<int> d;
  EXPECT_EQ(d.Cap(), 0u);
  struct Case {
    int items;
    size_t cap;
  } cases[] = {{1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}};
  int pushed = 0;
  for (auto c : cases) {
    while (pushed < c.items) d.PushBack(pushed++);
    EXPECT_EQ(d.Cap(), c.cap) << c.items;
  }
}

TEST(Deque, ShrinksAtAQuarterButNotBelowMinimum) {
  Deque<int> d;
  for (int i = 0; i < 9; i++) d.PushBack(i);  // 16 slots
  for (int i = 0; i < 4; i++) d.PopFront();
  EXPECT_EQ(d.Len(), 5u);
  EXPECT_EQ(d.Cap(), 16u);
  d.PopFront();  // leaves 4 of 16
  EXPECT_EQ(d.Cap(), 8u);
  EXPECT_EQ(d.PopFront(), 5);
  d.PopBack();
  EXPECT_EQ(d.Len(), 2u);
  EXPECT_EQ(d.Cap(), 8u);  // 2 of 8 is a quarter, but 8 is the minimum
}

TEST(Deque, OrderSurvivesWrapGrowAndShrink) {
  Deque<std::string> d;
  int next_in = 0, next_out = 0;
  // Keep the ring wrapping: push two, pop one, through growth...
  for (int i = 0; i < 40; i++) {
    d.PushBack(std::to_string(next_in++));
    d.PushBack(std::to_string(next_in++));
    ASSERT_EQ(d.PopFront(), std::to_string(next_out++));
  }
  // ...and through shrinking.
  while (d.Len() > 1) {
    // Each round takes out one item more than it puts in, so 40 items fall to 1 and the ring
    // halves from 64 to 32, 16 and 8.
    ASSERT_EQ(d.PopFront(), std::to_string(next_out++));
    d.PushBack(std::to_string(next_in++));
    ASSERT_EQ(d.PopFront(), std::to_string(next_out++));
  }
  EXPECT_EQ(d.Cap(), 8u);
  // PopBack gives reverse order.
  Deque<int> r;
  for (int i = 0; i < 20; i++) r.PushBack(i);
  for (int i = 19; i >= 0; i--) ASSERT_EQ(r.PopBack(), i);
}

TEST(Deque, PoppedSlotsReleaseItems) {
  auto item = std::make_shared<int>(1);
  Deque<std::shared_ptr<int>> d;
  d.PushBack(item);
  d.PushBack(item);
  d.PopFront();
  // One count is the local pointer, one the slot still filled; a popped slot keeping its copy
  // would make it 3.
  EXPECT_EQ(item.use_count(), 2);
  d.Clear();
  EXPECT_EQ(item.use_count(), 1);
}

TEST(Deque, SwapAndClear) {
  Deque<int> d;
  for (int i = 0; i < 6; i++) d.PushBack(i);
  // Wrap the ring so positions differ from slots.
  for (int i = 0; i < 5; i++) {
    d.PopFront();
    d.PushBack(10 + i);
  }
  // Items now: 5, 10, 11, 12, 13, 14.
  d.Swap(0, d.Len() - 1);
  d.Swap(2, 2);
  // 14 and 5 have changed places across the wrap: the front was in slot 5 of 8, the last item in
  // slot 2.
  EXPECT_EQ(d.PopFront(), 14);
  EXPECT_EQ(d.PopBack(), 5);

  Deque<int> big;
  for (int i = 0; i < 17; i++) big.PushBack(i);
  EXPECT_EQ(big.Cap(), 32u);
  big.Clear();
  EXPECT_EQ(big.Len(), 0u);
  EXPECT_EQ(big.Cap(), 32u);
  big.PushBack(1);
  EXPECT_EQ(big.PopFront(), 1);
}

TEST(Deque, MinimumCapacity) {
  Deque<int> d(16);
  d.PushBack(1);
  EXPECT_EQ(d.Cap(), 16u);
}

TEST(DequeDeathTest, Misuse) {
  Deque<int> d;
  // Death tests run the statement in a child process, so d is unchanged here after each.
  EXPECT_DEATH(d.PopFront(), "deque: PopFront\\(\\) called on empty queue");
  EXPECT_DEATH(d.PopBack(), "deque: PopBack\\(\\) called on empty queue");
  d.PushBack(1);
  d.PushBack(2);
  EXPECT_DEATH(d.Swap(0, 2), "deque: index out of range 2 with length 2");
}

}  // namespace
}  // namespace nimbra::deque
