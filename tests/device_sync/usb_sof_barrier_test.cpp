#include "device_sync/usb_sof_barrier.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace {

using namespace vesk_core;
using namespace std::chrono_literals;
using device_sync::SofArrival;
using device_sync::SofTargets;
using device_sync::SofWaitResult;
using device_sync::UsbSofBarrier;
using vesk_core::logger::Level;

constexpr auto kLong = 10s;  // a wait that the test always ends earlier

class Barrier : public ::testing::Test {
 protected:
  // A reading taken just now on `hub`, preparing in 160 ms.
  SofArrival at(std::uint16_t sof, std::uint8_t hub = 0) const {
    wire::qo::QoSync sync;
    sync.usbsync_at = clock.now();
    sync.sof_count = sof;
    return SofArrival{sync, 160000, hub};
  }
  std::future<util::Expected<SofWaitResult, util::LockPoisoned>> wait_async(std::string id, SofArrival arrival,
                                                                            util::Duration timeout = kLong) {
    return std::async(std::launch::async, [this, id, arrival, timeout] {
      return barrier.usb_sof_barrier_wait(id, arrival, timeout);
    });
  }
  // Until `id` has arrived with exactly this reading.
  void until_arrived(const std::string& id, const SofArrival& arrival) {
    for (;;) {
      auto state = barrier.snapshot();
      ASSERT_TRUE(state);
      if (auto it = state->arrivals.find(id); it != state->arrivals.end() && it->second == arrival) return;
      std::this_thread::sleep_for(1ms);
    }
  }

  vesk_test::FakeClock clock;
  UsbSofBarrier barrier{clock};
  vesk_test::LogCapture logs;
};

TEST_F(Barrier, ASingleExpectedSensorCompletesAtOnce) {
  ASSERT_TRUE(barrier.start_new_generation({"s1"}));
  const auto result = barrier.usb_sof_barrier_wait("s1", at(2040), kLong);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, SofWaitResult::TargetSof({{0, 2040 + 180 - 2048}}));
  EXPECT_EQ(logs.messages(Level::Info), std::vector<std::string>{"UsbSofBarrier: Device s1 generation 1 all devices arrived"});
  EXPECT_EQ(logs.records().at(0).target, "vesk_core::device_sync");
}

TEST_F(Barrier, EveryWaiterReceivesTheMapOfAllHubs) {
  UsbSofBarrier copy = barrier;  // copies share the meeting point
  ASSERT_TRUE(copy.start_new_generation({"s1", "s2", "s1"}));
  auto first = wait_async("s1", at(100, 0));
  until_arrived("s1", at(100, 0));
  const auto second = barrier.usb_sof_barrier_wait("s2", at(700, 1), kLong);
  const SofWaitResult expected = SofWaitResult::TargetSof({{0, 280}, {1, 880}});
  EXPECT_EQ(second.value(), expected);
  EXPECT_EQ(first.get().value(), expected);
  EXPECT_TRUE(logs.contains(Level::Info, "UsbSofBarrier: Device s1 generation 1 received result TargetSof({0: 280, 1: 880})"));
}

TEST_F(Barrier, ASensorArrivingTwiceCountsOnceWithItsLatestReading) {
  ASSERT_TRUE(barrier.start_new_generation({"s1", "s2"}));
  auto first = wait_async("s1", at(100));
  until_arrived("s1", at(100));
  auto again = wait_async("s1", at(300));
  until_arrived("s1", at(300));
  const auto last = barrier.usb_sof_barrier_wait("s2", at(10), kLong);
  const SofWaitResult expected = SofWaitResult::TargetSof({{0, 480}});
  EXPECT_EQ(last.value(), expected);
  EXPECT_EQ(first.get().value(), expected);
  EXPECT_EQ(again.get().value(), expected);
}

// Two starts of different sensors at once: each meeting decides for its own sensors.
TEST_F(Barrier, AStartNamingOtherSensorsLeavesAMeetingInProgressAlone) {
  ASSERT_TRUE(barrier.start_new_generation({"s1", "s2"}));
  auto waiter = wait_async("s1", at(5));
  until_arrived("s1", at(5));
  ASSERT_TRUE(barrier.start_new_generation({"s3"}));
  EXPECT_EQ(barrier.usb_sof_barrier_wait("s3", at(1000, 1), kLong).value(), SofWaitResult::TargetSof({{1, 1180}}));
  const SofWaitResult first = SofWaitResult::TargetSof({{0, 185}});
  EXPECT_EQ(barrier.usb_sof_barrier_wait("s2", at(5), kLong).value(), first);
  EXPECT_EQ(waiter.get().value(), first);
  EXPECT_FALSE(logs.contains(Level::Warn, "UsbSofBarrier: Device s1 generation 1 aborted due to generation change to 2"));
}

// A start naming a sensor that an undecided meeting expects takes it from there: a
// waiter leaves with Aborted, the meeting's others go on without it, and the sensor's
// arrival for the earlier request (it takes the requests in order) is not counted in
// either meeting.
TEST_F(Barrier, AStartNamingASensorOfAnUndecidedMeetingTakesIt) {
  ASSERT_TRUE(barrier.start_new_generation({"s1", "s2", "s3"}));
  auto taken = wait_async("s1", at(5));
  until_arrived("s1", at(5));
  auto stays = wait_async("s2", at(7));
  until_arrived("s2", at(7));
  ASSERT_TRUE(barrier.start_new_generation({"s1"}));
  EXPECT_EQ(taken.get().value(), SofWaitResult::Aborted());
  EXPECT_TRUE(logs.contains(Level::Warn, "UsbSofBarrier: Device s1 generation 1 aborted due to generation change to 2"));
  EXPECT_TRUE(logs.contains(Level::Info, "UsbSofBarrier: Device s1 leaves generation 1 for generation 2"));

  // The first meeting now waits for s3 only.
  ASSERT_TRUE(barrier.start_new_generation({"s3", "s4"}));
  EXPECT_EQ(stays.get().value(), SofWaitResult::TargetSof({{0, 187}}));
  EXPECT_TRUE(logs.contains(Level::Info, "UsbSofBarrier: generation 1 all remaining devices arrived"));

  // s3's arrival for the first request, which it left, then its arrival for the third.
  EXPECT_EQ(barrier.usb_sof_barrier_wait("s3", at(9), kLong).value(), SofWaitResult::Aborted());
  EXPECT_TRUE(logs.contains(Level::Info, "UsbSofBarrier: Device s3 arrived for a start that a later one replaced"));
  auto s3 = wait_async("s3", at(20));
  until_arrived("s3", at(20));
  EXPECT_EQ(barrier.usb_sof_barrier_wait("s4", at(30), kLong).value(), SofWaitResult::TargetSof({{0, 210}}));
  EXPECT_EQ(s3.get().value(), SofWaitResult::TargetSof({{0, 210}}));
  EXPECT_EQ(barrier.usb_sof_barrier_wait("s1", at(40), kLong).value(), SofWaitResult::TargetSof({{0, 220}}));
}

// A sensor that will not arrive (its start failed, or it is gone) lets the others of its
// meeting go on at once, rather than after the whole time-out.
TEST_F(Barrier, ASensorThatWillNotArriveLetsTheOthersGoOnAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const UsbSofBarrier&)> leave;
  };
  const std::vector<Case> cases = {
      {"withdraw", [](const UsbSofBarrier& b) { ASSERT_TRUE(b.withdraw("s2")); }},
      {"remove_sensor", [](const UsbSofBarrier& b) { ASSERT_TRUE(b.remove_sensor("s2")); }},
  };
  for (const auto& c : cases) {
    UsbSofBarrier fresh{clock};
    ASSERT_TRUE(fresh.start_new_generation({"s1", "s2", "s3"}));
    auto s1 = std::async(std::launch::async, [&] { return fresh.usb_sof_barrier_wait("s1", at(5), kLong); });
    for (;;) {
      if (fresh.snapshot().value().arrivals.contains("s1")) break;
      std::this_thread::sleep_for(1ms);
    }
    c.leave(fresh);
    EXPECT_EQ(fresh.snapshot().value().expected_ids, (std::set<std::string, std::less<>>{"s1", "s3"})) << c.name;
    EXPECT_EQ(fresh.usb_sof_barrier_wait("s3", at(6), kLong).value(), SofWaitResult::TargetSof({{0, 186}})) << c.name;
    EXPECT_EQ(s1.get().value(), SofWaitResult::TargetSof({{0, 186}})) << c.name;
  }
  EXPECT_TRUE(logs.contains(Level::Info, "UsbSofBarrier: Device s2 withdrew from generation 1"));
  EXPECT_TRUE(logs.contains(Level::Info, "UsbSofBarrier: Device s2 removed from generation 1"));

  // The last one awaited withdrawing decides for those that have arrived.
  ASSERT_TRUE(barrier.start_new_generation({"s1", "s2"}));
  auto waiter = wait_async("s1", at(5));
  until_arrived("s1", at(5));
  ASSERT_TRUE(barrier.withdraw("s2"));
  EXPECT_EQ(waiter.get().value(), SofWaitResult::TargetSof({{0, 185}}));
  // Nothing due: nothing happens.
  ASSERT_TRUE(barrier.withdraw("s2"));
  ASSERT_TRUE(barrier.remove_sensor("nobody"));
}

// A withdrawal takes the oldest meeting the sensor is due at; a gone sensor leaves all.
TEST_F(Barrier, AWithdrawalTakesTheOldestMeetingAndARemovalEvery) {
  ASSERT_TRUE(barrier.start_new_generation({"s1", "s2"}));
  auto s1 = wait_async("s1", at(5));
  until_arrived("s1", at(5));
  ASSERT_TRUE(barrier.start_new_generation({"s3"}));
  ASSERT_TRUE(barrier.start_new_generation({"s3", "s4"}));  // s3 leaves generation 2, which no one arrived at
  ASSERT_TRUE(barrier.withdraw("s2"));
  EXPECT_EQ(s1.get().value(), SofWaitResult::TargetSof({{0, 185}}));
  ASSERT_TRUE(barrier.remove_sensor("s3"));
  EXPECT_EQ(barrier.usb_sof_barrier_wait("s4", at(50), kLong).value(), SofWaitResult::TargetSof({{0, 230}}));
  const auto state = barrier.snapshot().value();
  EXPECT_EQ(state.generation, 3u);
  EXPECT_TRUE(state.due.empty());
  EXPECT_EQ(state.meetings.size(), 1u) << "only the latest meeting is kept once nothing is due";
}

// Starts of the same sensors opened faster than the sensors take them: each arrival (or
// withdrawal) for a start that a later one replaced is answered at once, and the last
// start meets however long the burst; nothing of the earlier ones is kept.
TEST_F(Barrier, TheLastOfABurstOfStartsMeets) {
  for (const std::size_t burst : {2u, 9u, 10u, 100u}) {
    SCOPED_TRACE(burst);
    UsbSofBarrier fresh{clock};
    for (std::size_t i = 0; i < burst; ++i) ASSERT_TRUE(fresh.start_new_generation({"s1", "s2"}));
    for (std::size_t i = 0; i + 1 < burst; ++i) {
      EXPECT_EQ(fresh.usb_sof_barrier_wait("s1", at(5), kLong).value(), SofWaitResult::Aborted());
      if (i == 0) {
        ASSERT_TRUE(fresh.withdraw("s2"));
      } else {
        EXPECT_EQ(fresh.usb_sof_barrier_wait("s2", at(6), kLong).value(), SofWaitResult::Aborted());
      }
    }
    auto s1 = std::async(std::launch::async, [&] { return fresh.usb_sof_barrier_wait("s1", at(5), kLong); });
    EXPECT_EQ(fresh.usb_sof_barrier_wait("s2", at(6), kLong).value(), SofWaitResult::TargetSof({{0, 186}}));
    EXPECT_EQ(s1.get().value(), SofWaitResult::TargetSof({{0, 186}}));
    const auto state = fresh.snapshot().value();
    EXPECT_EQ(state.meetings.size(), 1u);
    EXPECT_TRUE(state.due.empty());
  }
}

TEST_F(Barrier, AMissingSensorTimesOutEveryWaiterAndLateArrivalsGetTheStoredResult) {
  ASSERT_TRUE(barrier.start_new_generation({"s1", "s2", "ze-rezedi"}));
  auto patient = wait_async("s1", at(5), kLong);
  until_arrived("s1", at(5));
  // The first waiter whose time runs out decides for the generation.
  const auto hasty = barrier.usb_sof_barrier_wait("s2", at(6), 30ms);
  EXPECT_EQ(hasty.value(), SofWaitResult::Timeout());
  EXPECT_EQ(patient.get().value(), SofWaitResult::Timeout());
  EXPECT_TRUE(logs.contains(Level::Warn, "UsbSofBarrier: Device s2 generation 1 timed out waiting for sync"));
  EXPECT_TRUE(logs.contains(Level::Info, "UsbSofBarrier: Device s1 generation 1 received result Timeout"));

  EXPECT_EQ(barrier.usb_sof_barrier_wait("ze-rezedi", at(7), kLong).value(), SofWaitResult::Timeout());
  EXPECT_TRUE(logs.contains(Level::Info, "UsbSofBarrier: Device ze-rezedi generation 1 already has result Timeout"));
  EXPECT_EQ(barrier.snapshot().value().arrivals.size(), 2u);
}

TEST_F(Barrier, UnexpectedSensorsAreAbortedAndNotRecorded) {
  EXPECT_EQ(barrier.usb_sof_barrier_wait("s1", at(1), kLong).value(), SofWaitResult::Aborted());
  EXPECT_TRUE(logs.contains(Level::Warn, "UsbSofBarrier: Device s1 not in expected device list for generation 0"));

  ASSERT_TRUE(barrier.start_new_generation({}));
  EXPECT_EQ(barrier.usb_sof_barrier_wait("s1", at(1), kLong).value(), SofWaitResult::Aborted());

  ASSERT_TRUE(barrier.start_new_generation({"s1"}));
  ASSERT_EQ(barrier.usb_sof_barrier_wait("s1", at(1), kLong).value().kind, SofWaitResult::Kind::TargetSof);
  EXPECT_EQ(barrier.usb_sof_barrier_wait("other", at(1), kLong).value(), SofWaitResult::Aborted());
  EXPECT_TRUE(logs.contains(Level::Warn, "UsbSofBarrier: Device other not in expected device list for generation 2"));
  EXPECT_EQ(barrier.snapshot().value().arrivals.size(), 1u);
}

// A log sink that fails on one message, as a thread that fails while holding the state.
class FailingSink final : public logger::Sink {
 public:
  void write(const util::WallTime&, const logger::Record& record) override {
    if (record.message.find("all devices arrived") != std::string_view::npos) throw std::runtime_error("sink failed");
  }
};

TEST_F(Barrier, AFailureWhileHoldingTheStatePoisonsTheBarrier) {
  ASSERT_TRUE(barrier.start_new_generation({"s1"}));
  {
    const auto previous = logger::current_config();
    logger::LoggerConfig failing;
    failing.sinks.push_back(std::make_shared<FailingSink>());
    logger::install(failing);
    EXPECT_THROW((void)barrier.usb_sof_barrier_wait("s1", at(1), kLong), std::runtime_error);
    logger::install(previous);
  }
  EXPECT_FALSE(barrier.usb_sof_barrier_wait("s1", at(1), kLong));
  EXPECT_FALSE(barrier.start_new_generation({"s1"}));
  EXPECT_FALSE(barrier.snapshot());
  EXPECT_EQ(fmt::format("{}", util::dbg(util::LockPoisoned{})), "LockPoisoned");
}

TEST(SofWaitResultText, IsTheVariantAndTheMap) {
  EXPECT_EQ(util::debug_string(SofWaitResult::TargetSof({{0, 175}, {3, 2047}})), "TargetSof({0: 175, 3: 2047})");
  EXPECT_EQ(util::debug_string(SofWaitResult::Timeout()), "Timeout");
  EXPECT_EQ(util::debug_string(SofWaitResult::Aborted()), "Aborted");
}

}  // namespace
