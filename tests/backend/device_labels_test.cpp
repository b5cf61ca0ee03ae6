/*
 * Checks the store that keeps a number, a restart count and a firmware update record for each
 * sensor of a product, including what callers get while another thread holds it or after an
 * operation has thrown. Tests build their own DeviceLabels on a fake clock, except the last, which
 * uses the process-wide store. HeldStore occupies a store from a second thread, and HookClock lets
 * a test act in the middle of a back-off, so contention is played out in a fixed order.
 */
#include "backend/device_labels.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace {

using namespace vesk_core;
using namespace std::chrono_literals;
using backend::DeviceLabelMap;
using backend::DeviceLabels;
using backend::SensorFirmwareUpdateInfo;
using vesk_core::logger::Level;

// A fake clock that also runs a hook on every sleep (the back-off of a busy store).
class HookClock final : public util::Clock {
 public:
  util::Instant now() const override { return clock.now(); }
  util::WallTime wall_now() const override { return clock.wall_now(); }
  // The inner clock records the sleep first, so the hook's count includes the current one: 1 in
  // the first back-off, 2 in the second. The hook runs on the sleeping thread and finishes before
  // the store is tried again.
  void sleep(util::Duration d) const override {
    clock.sleep(d);
    if (on_sleep) on_sleep(clock.sleeps().size());
  }
  vesk_test::FakeClock clock;
  std::function<void(std::size_t)> on_sleep;
};

TEST(DeviceLabels, NumbersArePerProductInOrderOfFirstSightAndNeverReused) {
  vesk_test::FakeClock clock;
  DeviceLabels labels(clock);
  EXPECT_EQ(*labels.get_device_number("A", "a-1"), 1u);
  EXPECT_EQ(*labels.get_device_number("A", "a-2"), 2u);
  EXPECT_EQ(*labels.get_device_number("B", "b-1"), 1u);
  // a-1 unplugged; a newcomer of A gets the next number, a-1 keeps its own.
  EXPECT_EQ(*labels.get_device_number("A", "a-3"), 3u);
  EXPECT_EQ(*labels.get_device_number("A", "a-1"), 1u);
  EXPECT_EQ(*labels.get_device_number("A", "a-2"), 2u);
}

TEST(DeviceLabels, EveryOperationRegistersTheSensor) {
  vesk_test::FakeClock clock;
  DeviceLabels labels(clock);
  EXPECT_EQ(*labels.get_restart_count("A", "first"), 0u);
  EXPECT_FALSE(labels.get_last_firmware_update("A", "second")->has_value());
  EXPECT_EQ(*labels.count_restart("A", "third"), 1u);
  // The three calls above took numbers 1 to 3 without asking for one, so the newcomer gets 4.
  EXPECT_EQ(*labels.get_device_number("A", "new"), 4u);
  EXPECT_EQ(*labels.get_device_number("A", "second"), 2u);
}

TEST(DeviceLabels, RestartsAreCountedPerSensor) {
  vesk_test::FakeClock clock;
  DeviceLabels labels(clock);
  EXPECT_EQ(*labels.count_restart("A", "a-1"), 1u);
  EXPECT_EQ(*labels.count_restart("A", "a-1"), 2u);
  EXPECT_EQ(*labels.get_restart_count("A", "a-1"), 2u);
  // Asking about an unseen sensor succeeds with zero instead of failing.
  EXPECT_EQ(*labels.get_restart_count("A", "a-2"), 0u);
}

TEST(DeviceLabels, FirmwareUpdatesRecordStartAndCompletion) {
  vesk_test::FakeClock clock;
  DeviceLabels labels(clock);
  const auto t0 = clock.now();
  EXPECT_EQ(*labels.get_last_firmware_update("A", "a-1"), std::nullopt);

  EXPECT_EQ(*labels.record_firmware_update_started("A", "a-1"), (SensorFirmwareUpdateInfo{t0, std::nullopt}));
  EXPECT_EQ(*labels.get_last_firmware_update("A", "a-1"), (SensorFirmwareUpdateInfo{t0, std::nullopt}));

  clock.advance(7s);
  const auto t1 = clock.now();
  // The result carries the moment of the call twice; the record keeps its start and
  // awaits the version check.
  EXPECT_EQ(*labels.record_firmware_update_completed("A", "a-1"), (SensorFirmwareUpdateInfo{t1, t1}));
  // The fourth and fifth values are failed_attempts and awaiting_check.
  EXPECT_EQ(*labels.get_last_firmware_update("A", "a-1"), (SensorFirmwareUpdateInfo{t0, t1, std::nullopt, 0, true}));

  // Completed without a recorded start: both instants are that moment.
  EXPECT_EQ(*labels.record_firmware_update_completed("A", "a-2"), (SensorFirmwareUpdateInfo{t1, t1}));
  EXPECT_EQ(*labels.get_last_firmware_update("A", "a-2"), (SensorFirmwareUpdateInfo{t1, t1, std::nullopt, 0, true}));
}

// Failures count on across completed transfers until a version check passes; a client's
// ask lifts the recent-update hold until the next attempt begins.
TEST(DeviceLabels, FirmwareUpdateFailuresCountUntilAVersionCheckPasses) {
  vesk_test::FakeClock clock;
  DeviceLabels labels(clock);
  // Unwraps the result and then the optional inside it, so it may be called only after an update
  // has been recorded.
  const auto last = [&] { return **labels.get_last_firmware_update("A", "a-1"); };
  (void)labels.record_firmware_update_started("A", "a-1");
  (void)labels.record_firmware_update_completed("A", "a-1");
  EXPECT_EQ(*labels.record_firmware_update_failed("A", "a-1"), 1u);  // its version check
  EXPECT_FALSE(last().awaiting_check);
  ASSERT_TRUE(labels.record_firmware_update_asked_again("A", "a-1"));
  EXPECT_TRUE(last().asked_again);

  const auto t1 = clock.now();
  (void)labels.record_firmware_update_started("A", "a-1");
  // A new start drops the completion and the asked-again mark but carries the failure count of 1
  // over.
  EXPECT_EQ(last(), (SensorFirmwareUpdateInfo{t1, std::nullopt, std::nullopt, 1}));
  (void)labels.record_firmware_update_completed("A", "a-1");
  EXPECT_EQ(last().failed_attempts, 1u);
  EXPECT_EQ(*labels.record_firmware_update_failed("A", "a-1"), 2u);

  (void)labels.record_firmware_update_started("A", "a-1");
  (void)labels.record_firmware_update_completed("A", "a-1");
  ASSERT_TRUE(labels.record_firmware_update_verified("A", "a-1"));
  // The check clears the count of 2 and the awaiting mark. Start and completion are both t1
  // because this test never advances the clock.
  EXPECT_EQ(last(), (SensorFirmwareUpdateInfo{t1, t1}));
}

TEST(DeviceLabels, SnapshotCopiesTheWholeStore) {
  vesk_test::FakeClock clock;
  DeviceLabels labels(clock);
  (void)labels.count_restart("B", "b-1");
  (void)labels.get_device_number("A", "a-1");
  const auto snapshot = *labels.device_labels_snapshot();
  // B was registered first but A is printed first, so the order follows the product key and not
  // the order of arrival.
  EXPECT_EQ(fmt::format("{}", util::dbg(snapshot)),
            "{\"A\": [SensorInfo { serial_number: \"a-1\", last_fw_update: None, restart_count: 0 }], "
            "\"B\": [SensorInfo { serial_number: \"b-1\", last_fw_update: None, restart_count: 1 }]}");
}

// Holds the store on another thread, as a slow operation would, until released.
class HeldStore {
 public:
  // Returns only once the holder thread is inside the store's callback, so a test can rely on the
  // store being busy from the next line on. The labels must outlive this object.
  explicit HeldStore(DeviceLabels& labels) {
    // Shared with the thread because the constructor may wake and return while set_value is still
    // finishing; a plain local promise could be destroyed under it.
    auto entered = std::make_shared<std::promise<void>>();
    auto entered_future = entered->get_future();
    holder_ = std::thread([&labels, entered, this] {
      (void)labels.with_device_labels([&](DeviceLabelMap&) {
        entered->set_value();
        release_.get_future().wait();
      });
      // Set after with_device_labels has returned, so whoever waits on it knows the store itself
      // is free, not merely that the callback was told to end.
      released_.set_value();
    });
    entered_future.wait();
  }
  ~HeldStore() {
    // Must come before the join, which would otherwise wait forever on a holder that was never
    // released.
    release();
    holder_.join();
  }
  // Lets the holder finish and waits until the store is free again.
  void release() {
    // The future doubles as a not-yet-released mark. A hook may release early and the destructor
    // then calls again; a second set_value on the same promise would throw.
    if (released_future_.valid()) {
      release_.set_value();
      released_future_.wait();
      released_future_ = {};
    }
  }

 private:
  std::promise<void> release_;
  std::promise<void> released_;
  // Initialised from released_, so it has to be declared after it.
  std::future<void> released_future_ = released_.get_future();
  std::thread holder_;
};

TEST(DeviceLabels, BusyStoreFailsAfterFiveBackOffs) {
  HookClock clock;
  DeviceLabels labels(clock);
  HeldStore held(labels);

  const auto result = labels.get_device_number("A", "a-1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), wire::VeskError::UnknownOrOther("Failed to get device-number (Mutex failure)"));
  const auto sleeps = clock.clock.sleeps();
  ASSERT_EQ(sleeps.size(), 5u);
  // Any whole number of milliseconds from 10 to 109 is accepted, so five back-offs add up to
  // between 50 and 545 ms of fake time.
  for (const auto d : sleeps) {
    EXPECT_GE(d, 10ms);
    EXPECT_LE(d, 109ms);
    EXPECT_EQ(d % 1ms, util::Duration::zero());
  }
}

TEST(DeviceLabels, StoreFreedDuringTheSecondBackOffServesTheThirdAttempt) {
  HookClock clock;
  DeviceLabels labels(clock);
  HeldStore held(labels);
  clock.on_sleep = [&](std::size_t n) {
    // Attempts one and two find the store busy. release() returns only when the holder is out, so
    // the third attempt cannot race with it.
    if (n == 2) held.release();
  };

  EXPECT_EQ(*labels.get_device_number("A", "a-1"), 1u);
  EXPECT_EQ(clock.clock.sleeps().size(), 2u);
}

TEST(DeviceLabels, FailureInsideAnOperationPoisonsTheStoreForGood) {
  vesk_test::FakeClock clock;
  DeviceLabels labels(clock);
  // The exception reaches the caller unchanged, but the store stays marked as poisoned.
  EXPECT_THROW((void)labels.with_device_labels([](DeviceLabelMap&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);

  vesk_test::LogCapture logs;
  const auto corrupted = wire::VeskError::UnknownOrOther("Device-labels data has been corrupted: Poisoned(..)");
  // The second round shows that reporting the corruption does not clear it, and that it is logged
  // on each call.
  for (int i = 0; i < 2; ++i) {
    const auto result = labels.get_device_number("A", "a-1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), corrupted);
  }
  EXPECT_EQ(logs.messages(Level::Error),
            (std::vector<std::string>(2, "Device-labels data has been corrupted: Poisoned(..)")));
  EXPECT_EQ(logs.records().at(0).target, "vesk_core::backend::device_labels");
  // Unlike a busy store, a poisoned one is not retried, so there is no back-off.
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(DeviceLabels, ProcessWideStoreIsOneStore) {
  const auto first = backend::get_device_number("labels-test-product", "s-1");
  const auto second = backend::get_device_number("labels-test-product", "s-2");
  ASSERT_TRUE(first && second);
  // Compared relative to each other, since this store outlives the test.
  EXPECT_EQ(*second, *first + 1);
  EXPECT_EQ(&backend::device_labels(), &backend::device_labels());
}

}  // namespace
