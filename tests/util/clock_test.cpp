#include "platform/time/real_clock.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include "platform/time/precise_sleep.h"

namespace {

using namespace std::chrono_literals;
using vesk_core::util::whole_millis_u32;

TEST(Clock, WholeMillisecondsTruncate) {
  EXPECT_EQ(whole_millis_u32(5000ms), 5000u);
  EXPECT_EQ(whole_millis_u32(5001ms - 1ns), 5000u);
  EXPECT_EQ(whole_millis_u32(-3ms), 0u);
  EXPECT_EQ(whole_millis_u32(std::chrono::seconds(4294967)), 4294967000u);
}

TEST(Clock, SaturatingElapsed) {
  const auto t = vesk_core::platform::real_clock().now();
  EXPECT_EQ(vesk_core::util::saturating_elapsed(t, t + 3ms), 3ms);
  EXPECT_EQ(vesk_core::util::saturating_elapsed(t + 3ms, t), 0ns);
}

TEST(PreciseSleep, ZeroAndNegativeReturnAtOnceAndShortSleepsEnd) {
  const auto start = std::chrono::steady_clock::now();
  vesk_core::platform::precise_sleep(0ns);
  vesk_core::platform::precise_sleep(-1s);
  vesk_core::platform::precise_sleep(2ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);
}

TEST(RealClock, WallTimeCarriesTheLocalOffset) {
  const auto wall = vesk_core::platform::real_clock().wall_now();
  EXPECT_LE(std::chrono::abs(wall.utc_offset), std::chrono::hours(15));
}

}  // namespace
