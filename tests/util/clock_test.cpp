/*
 * Checks the conversion to 32-bit milliseconds and the elapsed-time difference at their edges,
 * where negative results become zero.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using vesk_core::util::whole_millis_u32;

TEST(Clock, WholeMillisecondsTruncate) {
  EXPECT_EQ(whole_millis_u32(5000ms), 5000u);
  EXPECT_EQ(whole_millis_u32(5001ms - 1ns), 5000u);
  EXPECT_EQ(whole_millis_u32(-3ms), 0u);
  // 4294967 s gives 4294967000 ms, still below the 32-bit limit of 4294967295.
  EXPECT_EQ(whole_millis_u32(std::chrono::seconds(4294967)), 4294967000u);
}

TEST(Clock, SaturatingElapsed) {
  const auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(vesk_core::util::saturating_elapsed(t, t + 3ms), 3ms);
  EXPECT_EQ(vesk_core::util::saturating_elapsed(t + 3ms, t), 0ns);
}

}  // namespace
