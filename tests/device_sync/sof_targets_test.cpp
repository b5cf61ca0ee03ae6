#include "device_sync/sof_targets.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace {

using namespace vesk_core;
using namespace std::chrono_literals;
using device_sync::compute_sof_targets;
using device_sync::SofArrival;
using device_sync::SofTargets;
using Arrivals = std::map<std::string, SofArrival, std::less<>>;

// A reading whose reply came `ago` before the clock's now.
SofArrival reading(const vesk_test::FakeClock& clock, std::uint16_t sof, util::Duration ago, std::uint32_t prepare_us,
                   std::uint8_t hub = 0) {
  wire::qo::QoSync sync;
  sync.elapsed_us = 400;
  sync.usbsync_at = clock.now() - ago - std::chrono::microseconds(sync.elapsed_us);
  sync.sof_count = sof;
  return SofArrival{sync, prepare_us, hub};
}

TEST(SofTargets, PreparationTimeIsRoundedUpToWholeFrames) {
  struct Case {
    std::uint32_t prepare_us, frames;
  } cases[] = {{0, 0}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {160000, 160}};
  for (const auto& c : cases) EXPECT_EQ(device_sync::preparation_frames(c.prepare_us), c.frames) << c.prepare_us;
}

TEST(SofTargets, TargetIsTheCounterNowPlusPreparationAndMarginWrappedToElevenBits) {
  vesk_test::FakeClock clock;
  // 2040 + 3 elapsed + 160 + 20 = 2223, stored as 175.
  EXPECT_EQ(compute_sof_targets({{"a", reading(clock, 2040, 3ms + 900us, 160000)}}, clock), (SofTargets{{0, 175}}));
  // A reply stamped after now counts no elapsed time.
  EXPECT_EQ(compute_sof_targets({{"a", reading(clock, 100, -5ms, 1000)}}, clock), (SofTargets{{0, 121}}));
}

TEST(SofTargets, EachRootHubGetsItsOwnTargetFromItsLatestNeed) {
  vesk_test::FakeClock clock;
  const Arrivals arrivals{
      {"a", reading(clock, 100, 0ms, 160000, 0)},
      {"b", reading(clock, 104, 0ms, 200000, 0)},  // needs the latest frame on hub 0
      {"c", reading(clock, 1500, 2ms, 0, 1)},
  };
  EXPECT_EQ(compute_sof_targets(arrivals, clock), (SofTargets{{0, 324}, {1, 1522}}));
}

TEST(SofTargets, SensorsOnUnknownHubsAreNeverGroupedAndGetNoTarget) {
  vesk_test::FakeClock clock;
  const Arrivals arrivals{
      {"a", reading(clock, 100, 0ms, 160000, 0)},
      {"b", reading(clock, 1900, 0ms, 160000, wire::qo::kUnknownRootHub)},
      {"c", reading(clock, 7, 0ms, 160000, wire::qo::kUnknownRootHub)},
  };
  EXPECT_EQ(compute_sof_targets(arrivals, clock), (SofTargets{{0, 280}}));
}

TEST(SofTargets, ReadingsOnEitherSideOfTheCounterWrapAgree) {
  vesk_test::FakeClock clock;
  // "a" read 2045 five frames ago, "b" read 2 just now: the same hub counter. "b"
  // needs 2 + 200 + 20 = 222; taking the larger raw number (a's 2230) would start
  // at 182, before "b" is ready.
  const Arrivals arrivals{
      {"a", reading(clock, 2045, 5ms, 160000)},
      {"b", reading(clock, 2, 0ms, 200000)},
  };
  EXPECT_EQ(compute_sof_targets(arrivals, clock), (SofTargets{{0, 222}}));
  // Across the wrap the other way round: a's need is the later one.
  const Arrivals later_a{
      {"a", reading(clock, 2045, 5ms, 300000)},
      {"b", reading(clock, 2, 0ms, 200000)},
  };
  EXPECT_EQ(compute_sof_targets(later_a, clock), (SofTargets{{0, 322}}));
}

}  // namespace
