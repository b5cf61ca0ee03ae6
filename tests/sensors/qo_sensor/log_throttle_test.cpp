#include "sensors/qo_sensor/log_throttle.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, WritesAtMostOneLineASecondAndCountsTheRest) {
  vesk_test::FakeClock clock;
  LogThrottle throttle;
  EXPECT_EQ(throttle.admit(clock.now()), 0u);
  for (int i = 0; i < 3; ++i) {
    clock.advance(300ms);
    EXPECT_EQ(throttle.admit(clock.now()), std::nullopt);
  }
  clock.advance(100ms);  // 1 s after the written line
  EXPECT_EQ(throttle.admit(clock.now()), 3u);
  clock.advance(5s);
  EXPECT_EQ(throttle.admit(clock.now()), 0u);
}

TEST(LogThrottle, TheNoteNamesTheLinesHeldBack) {
  EXPECT_EQ(held_back_note(0), "");
  EXPECT_EQ(held_back_note(12), " (12 similar lines suppressed)");
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
