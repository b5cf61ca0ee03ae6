#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clocks/real_clock.h"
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
  const auto& clock = vesk_core::clocks::real_clock();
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

// The wake runs once the sender has let go of the lock, so a receiver it wakes can take
// from the queue at once; clearing it waits for a wake that is still running.
TEST(Channel, AWakeRunsWithoutTheLockAndClearingItWaitsForTheWakeRunningNow) {
  auto [tx, rx] = channel<int>();
  std::atomic<bool> in_wake{false};
  std::atomic<bool> release{false};
  std::atomic<bool> cleared{false};
  rx.set_wake([&, &rx = rx] {
    EXPECT_EQ(*rx.try_recv(), 1);  // the lock is free
    in_wake = true;
    while (!release) std::this_thread::yield();
  });
  std::thread sender([&tx = tx] { ASSERT_TRUE(tx.send(1)); });
  while (!in_wake) std::this_thread::yield();
  std::thread clearing([&] {
    rx.set_wake(nullptr);
    cleared = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(cleared);
  release = true;
  clearing.join();
  sender.join();
  EXPECT_TRUE(cleared);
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

TEST(Channel, DeliverManyWithoutAServingReceiverIsASendMany) {
  auto [tx, rx] = channel<int>();
  std::thread producer([&tx] {
    std::vector<int> values{1, 2};
    (void)tx.deliver_many(values);
  });
  EXPECT_EQ(*rx.recv(), 1);  // woken as by a send
  EXPECT_EQ(*rx.recv(), 2);
  producer.join();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.deliver(3));
}

// A receiver serving on its own thread, recording what it was handed and on which thread.
class Served {
 public:
  using Deliver = std::function<void(int)>;
  explicit Served(std::size_t batch = 64, Deliver also = {}) : also_(std::move(also)) {
    auto [tx, rx] = channel<int>();
    tx_ = std::move(tx);
    thread_ = std::thread([this, batch, rx = std::move(rx)]() mutable {
      rx.serve(
          [this](std::vector<int>& batch_values) {
            EXPECT_FALSE(in_delivery_.exchange(true)) << "two deliveries at once";
            struct Leave {
              std::atomic<bool>& in_delivery;
              ~Leave() { in_delivery = false; }
            } leave{in_delivery_};
            for (int value : batch_values) {
              {
                std::lock_guard lock(mutex_);
                delivered_.emplace_back(value, std::this_thread::get_id());
              }
              if (also_) also_(value);
            }
          },
          batch);
    });
    serving_thread_ = thread_.get_id();
  }
  ~Served() { stop(); }

  vesk_core::util::Sender<int>& tx() { return tx_; }
  void stop() {
    tx_ = {};
    if (thread_.joinable()) thread_.join();
  }

  // Delivers markers (negative values) until one is delivered on the calling thread:
  // from then on the serving thread is idle, and a deliver here runs here.
  void until_delivered_here() {
    for (int marker = -1;; --marker) {
      ASSERT_TRUE(tx_.deliver(marker));
      if (delivered_on(marker) == std::this_thread::get_id()) return;
      std::this_thread::yield();
    }
  }
  std::thread::id delivered_on(int value) {
    std::lock_guard lock(mutex_);
    for (const auto& [v, thread] : delivered_) {
      if (v == value) return thread;
    }
    return {};
  }
  // The values delivered (markers left out), with whether each was delivered on the
  // serving thread.
  std::vector<std::pair<int, bool>> values() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<int, bool>> out;
    for (const auto& [v, thread] : delivered_) {
      if (v >= 0) out.emplace_back(v, thread == serving_thread_);
    }
    return out;
  }

 private:
  Deliver also_;
  vesk_core::util::Sender<int> tx_;
  std::mutex mutex_;
  std::vector<std::pair<int, std::thread::id>> delivered_;
  std::atomic<bool> in_delivery_{false};
  std::thread::id serving_thread_;
  std::thread thread_;
};

TEST(Channel, AServingReceiverIsHandedSendsOnItsThreadAndDeliveriesOnTheSendersInQueueOrder) {
  Served served;
  ASSERT_TRUE(served.tx().send(0));
  while (served.values().empty()) std::this_thread::yield();  // the serving thread took it
  served.until_delivered_here();
  std::vector<int> values{1, 2};
  ASSERT_TRUE(served.tx().deliver_many(values));
  ASSERT_TRUE(served.tx().deliver(3));
  // Delivered before deliver returned: nothing waits for another thread.
  EXPECT_EQ(served.values(), (std::vector<std::pair<int, bool>>{{0, true}, {1, false}, {2, false}, {3, false}}));
  served.stop();  // serve returns once no sender is left
}

// Each value below 20 sends the next one from within its delivery, as the event hub's
// work may log: the sender that delivers takes a few batches, the serving thread the rest.
TEST(Channel, SendsDuringADeliveryFollowItAndASenderLeavesTheRestToTheServingThread) {
  vesk_core::util::Sender<int>* tx = nullptr;
  Served served(1, [&](int value) {
    if (value > 0 && value < 20) {
      ASSERT_TRUE(tx->send(value + 1));
    }
  });
  tx = &served.tx();
  served.until_delivered_here();
  ASSERT_TRUE(served.tx().deliver(1));
  for (int i = 0; i < 10000 && served.values().size() < 20; ++i) std::this_thread::sleep_for(1ms);
  const auto values = served.values();
  ASSERT_EQ(values.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    const bool on_serving_thread = i >= static_cast<int>(vesk_core::util::detail::kSenderDeliveryRounds);
    EXPECT_EQ(values[i], std::make_pair(i + 1, on_serving_thread));
  }
}

TEST(Channel, ADeliveryThatThrowsOnTheSendersThreadLeavesTheChannelServing) {
  Served served(64, [](int value) {
    if (value == 13) throw std::runtime_error("out of memory");
  });
  served.until_delivered_here();
  EXPECT_THROW((void)served.tx().deliver(13), std::runtime_error);
  ASSERT_TRUE(served.tx().send(14));
  for (int i = 0; i < 10000 && served.values().size() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(served.values(), (std::vector<std::pair<int, bool>>{{13, false}, {14, true}}));
  served.until_delivered_here();
  ASSERT_TRUE(served.tx().deliver(15));
  EXPECT_EQ(served.values().back(), (std::pair<int, bool>{15, false}));
}

// Senders that deliver and senders that only send, at once: every value arrives once, each
// sender's in its order, and never in two deliveries at once (the thread sanitizer's run
// checks the hand-over between threads).
TEST(Channel, ManySendersDeliveringAtOnceKeepEachSendersOrder) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 3000;
  Served served(16);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&served, s, tx = served.tx()] {
      for (int i = 0; i < kPerSender; i += 2) {
        std::vector<int> two{s * kPerSender + i, s * kPerSender + i + 1};
        if (s % 2 == 0) {
          ASSERT_TRUE(tx.deliver_many(two));
        } else {
          ASSERT_TRUE(tx.send_many(two));
        }
      }
    });
  }
  for (auto& sender : senders) sender.join();
  served.stop();
  std::vector<int> next(kSenders, 0);
  const auto values = served.values();
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kSenders * kPerSender));
  for (const auto& [value, on_serving_thread] : values) {
    const int s = value / kPerSender;
    EXPECT_EQ(value % kPerSender, next[s]++);
  }
}

// What the service's end waits for before it closes the clients: every event sent has
// been handed on, not only taken off the queue.
TEST(Channel, AllTakenOnlyOnceTheQueueIsEmptyAndNoDeliveryRuns) {
  {
    auto [tx, rx] = channel<int>();
    EXPECT_TRUE(tx.all_taken());
    ASSERT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.all_taken());
    ASSERT_TRUE(rx.try_recv());
    EXPECT_TRUE(tx.all_taken());
    ASSERT_TRUE(tx.send(2));
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.all_taken());  // nothing will be taken any more
  }
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Served served(64, [&](int value) {
    if (value != 1) return;
    entered.set_value();
    released.wait();
  });
  ASSERT_TRUE(served.tx().send(1));
  entered.get_future().wait();
  EXPECT_FALSE(served.tx().all_taken());  // taken, still being handed on
  ASSERT_TRUE(served.tx().send(2));
  release.set_value();
  for (int i = 0; i < 10000 && !served.tx().all_taken(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(served.tx().all_taken());
  EXPECT_EQ(served.values(), (std::vector<std::pair<int, bool>>{{1, true}, {2, true}}));
}

TEST(Channel, DefaultEndsBelongToNoChannel) {
  vesk_core::util::Sender<int> tx;
  vesk_core::util::Receiver<int> rx;
  EXPECT_FALSE(tx.send(1));
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
}

}  // namespace
