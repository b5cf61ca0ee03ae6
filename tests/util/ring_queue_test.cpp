/*
 * Exercises a first-in, first-out queue with element types that expose mistakes: unique_ptr shows
 * that moving suffices, and shared_ptr counts reveal elements kept or destroyed wrongly.
 */
#include "util/ring_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using vesk_core::util::RingQueue;

// Pushes and pops interleaved so that the ring wraps and grows while it holds elements.
TEST(RingQueue, KeepsTheOrderAcrossWrapsAndGrowth) {
  RingQueue<std::unique_ptr<int>> queue;
  std::vector<int> popped;
  int next = 0;
  // Each round adds three and removes two, so 200 elements remain after 400 pops and the drain
  // below brings the total to 600.
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 3; ++i) queue.push_back(std::make_unique<int>(next++));
    for (int i = 0; i < 2; ++i) {
      popped.push_back(*queue.front());
      queue.pop_front();
    }
  }
  while (!queue.empty()) {
    popped.push_back(*queue.front());
    queue.pop_front();
  }
  ASSERT_EQ(popped.size(), 600u);
  for (int i = 0; i < 600; ++i) EXPECT_EQ(popped[i], i);
}

TEST(RingQueue, DestroysWhatItHoldsWhenPoppedSwappedAwayOrDestroyed) {
  auto shared = std::make_shared<int>(1);
  {
    RingQueue<std::shared_ptr<int>> queue;
    for (int i = 0; i < 10000; ++i) queue.push_back(std::shared_ptr<int>(shared));
    // One count belongs to the local pointer, the other 10000 to the queue.
    EXPECT_EQ(shared.use_count(), 10001);
    queue.pop_front();
    EXPECT_EQ(shared.use_count(), 10000);
    RingQueue<std::shared_ptr<int>> other;
    other.swap(queue);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(other.size(), 9999u);
  }
  EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
