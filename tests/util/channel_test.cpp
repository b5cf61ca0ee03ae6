#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/time/real_clock.h"
#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using vesk_core::util::channel;
using vesk_core::util::RecvTimeoutError;
using vesk_core::util::TryRecvError;

TEST(Channel, DeliversInOrderFromCopiedSenders) {
  auto [tx, rx] = channel<int>();
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx2.send(2));
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(*rx.recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndHandsTheMessageBack) {
  auto [tx, rx] = channel<std::string>();
  { auto gone = std::move(rx); }
  auto result = tx.send("lost");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().value, "lost");
  EXPECT_EQ(fmt::format("{}", result.error()), "sending on a closed channel");
  EXPECT_EQ(vesk_core::util::debug_string(result.error()), "SendError { .. }");
  EXPECT_FALSE(tx.is_connected());
}

TEST(Channel, ReceiveManyTakesUpToItsLimitInOrderAndReportsAnEmptyOrClosedChannelAsTryRecv) {
  auto [tx, rx] = channel<int>();
  std::vector<int> out{0};
  EXPECT_EQ(rx.try_recv_many(out, 2).error(), TryRecvError::Empty);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(*rx.try_recv_many(out, 2), 2u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
  { auto gone = std::move(tx); }
  EXPECT_EQ(*rx.try_recv_many(out, 2), 1u);  // what was queued before the last sender left
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(rx.try_recv_many(out, 2).error(), TryRecvError::Disconnected);
}

TEST(Channel, ReceiveDrainsQueueBeforeReportingDisconnected) {
  auto [tx, rx] = channel<int>();
  ASSERT_TRUE(tx.send(7));
  { auto last = std::move(tx); }
  EXPECT_EQ(*rx.recv(), 7);
  EXPECT_FALSE(rx.recv());
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
  EXPECT_EQ(rx.recv_timeout(1ms).error(), RecvTimeoutError::Disconnected);
  EXPECT_EQ(fmt::format("{}", vesk_core::util::RecvError{}), "receiving on a closed channel");
}

TEST(Channel, ReceiveTimesOutWhileSendersRemain) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.recv_timeout(5ms).error(), RecvTimeoutError::Timeout);
}

TEST(Channel, BlockingReceiveWakesOnSendAndOnLastSenderLeaving) {
  auto [tx, rx] = channel<int>();
  std::thread producer([tx = std::move(tx)]() mutable {
    (void)tx.send(42);
    auto dropped = std::move(tx);
  });
  EXPECT_EQ(*rx.recv(), 42);
  EXPECT_FALSE(rx.recv());
  producer.join();
}

// An hour-long wait that ends means it ended early: were it not woken, the test would
// run into its time-out.
TEST(Channel, TimedWaitEndsOnSendAndOnLastSenderLeavingAndTakesNothing) {
  const auto& clock = vesk_core::platform::real_clock();
  auto [tx, rx] = channel<int>();
  std::thread producer([tx = tx]() mutable { (void)tx.send(5); });
  rx.wait_for(1h, clock);
  producer.join();
  EXPECT_EQ(rx.size(), 1u);
  rx.wait_for(1h, clock);  // a queued message: returns at once
  EXPECT_EQ(*rx.try_recv(), 5);

  std::thread leaver([tx = std::move(tx)]() mutable { auto dropped = std::move(tx); });
  rx.wait_for(1h, clock);
  leaver.join();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
}

TEST(Channel, TimedWaitOnATestClockSleepsTheWholeTime) {
  vesk_test::FakeClock clock;
  auto [tx, rx] = channel<int>();
  ASSERT_TRUE(tx.send(1));
  rx.wait_for(10ms, clock);
  EXPECT_EQ(clock.sleeps(), std::vector<vesk_core::util::Duration>{10ms});
  EXPECT_EQ(rx.size(), 1u);
}

TEST(Channel, WakeRunsAfterEverySendOntoAnEmptyQueueUntilClearedOrTheReceiverIsGone) {
  auto [tx, rx] = channel<int>();
  std::atomic<int> wakes = 0;
  rx.set_wake([&] { ++wakes; });
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));  // the receiver has not found the queue empty since the wake
  EXPECT_EQ(wakes, 1);
  (void)rx.try_recv();
  (void)rx.try_recv();
  ASSERT_TRUE(tx.send(3));
  EXPECT_EQ(wakes, 2);
  (void)rx.try_recv();
  rx.set_wake(nullptr);
  ASSERT_TRUE(tx.send(4));
  EXPECT_EQ(wakes, 2);

  rx.set_wake([&] { ++wakes; });
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(4));
  EXPECT_EQ(wakes, 2);
}

TEST(Channel, SendManyQueuesInOrderWithOneWakeAndSendsNoneOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<std::string>();
  std::atomic<int> wakes = 0;
  rx.set_wake([&] { ++wakes; });
  ASSERT_TRUE(tx.send("a"));
  std::vector<std::string> more{"b", "c"};
  ASSERT_TRUE(tx.send_many(more));  // onto a queue that is not empty: no wake
  EXPECT_EQ(wakes, 1);
  std::vector<std::string> out;
  EXPECT_EQ(*rx.try_recv_many(out, 8), 3u);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::string> batch{"d", "e", "f"};
  ASSERT_TRUE(tx.send_many(batch));
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(*rx.recv(), "d");
  EXPECT_EQ(rx.size(), 2u);

  { auto gone = std::move(rx); }
  std::vector<std::string> lost{"g"};
  EXPECT_FALSE(tx.send_many(lost));
  EXPECT_EQ(lost, std::vector<std::string>{"g"});
  EXPECT_FALSE(vesk_core::util::Sender<std::string>().send_many(lost));
}

TEST(Channel, BlockingReceiveWakesOnSendMany) {
  auto [tx, rx] = channel<int>();
  std::thread producer([tx = std::move(tx)] {
    std::vector<int> values{1, 2};
    (void)tx.send_many(values);
  });
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(*rx.recv(), 2);
  producer.join();
}

TEST(Channel, DefaultEndsBelongToNoChannel) {
  vesk_core::util::Sender<int> tx;
  vesk_core::util::Receiver<int> rx;
  EXPECT_FALSE(tx.send(1));
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
}

}  // namespace
