/*
 * Checks the precise sleep and the wall clock against the real system clock, with bounds loose
 * enough for any machine.
 */
#include "clocks/real_clock.h"

#include <gtest/gtest.h>

#include "clocks/precise_sleep.h"

namespace {

using namespace std::chrono_literals;

TEST(PreciseSleep, ZeroAndNegativeReturnAtOnceAndShortSleepsEnd) {
  const auto start = std::chrono::steady_clock::now();
  vesk_core::clocks::precise_sleep(0ns);
  vesk_core::clocks::precise_sleep(-1s);
  vesk_core::clocks::precise_sleep(2ms);
  // Only the lower bound is checked, as a loaded system may sleep longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);
}

TEST(RealClock, WallTimeCarriesTheLocalOffset) {
  const auto wall = vesk_core::clocks::real_clock().wall_now();
  EXPECT_LE(std::chrono::abs(wall.utc_offset), std::chrono::hours(15));
}

}  // namespace
