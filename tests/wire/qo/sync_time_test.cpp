#include "wire/qo/sync_time.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

using namespace std::chrono_literals;
using logger::Level;

const util::Instant kT0 = util::Instant{} + 1000s;

wire::qo::QoSync reading(util::Duration at, std::uint16_t sof, std::uint32_t elapsed_us = 400) {
  return wire::qo::QoSync{kT0 + at, elapsed_us, 5'000'000, sof};
}

TEST(FrameDifference, CountsFramesAcrossTheCounterWrap) {
  const struct {
    util::Duration a_at;
    std::uint16_t a_sof;
    std::uint16_t b_sof;
    std::int64_t frames;
    std::uint32_t a_elapsed_us = 400;
  } cases[] = {
      {10ms, 110, 100, 10},
      {10ms, 2, 2040, 10},               // wrapped between the two readings
      {3000ms, 952, 0, 3000},            // one whole wrap on the host clock
      {3000ms, 904, 2000, 3000, 1000},   // wrap count raised to fit the host's estimate
      {1030ms, 1030, 0, 1030},           // host estimate rounds up a wrap; taken back
      {2050ms, 2042, 2040, 2050},
      {0ms, 7, 7, 0},
      // r moved by a wrap to fit the window, and r on its inclusive high bound.
      {3071ms, 0, 1025, 3071, 1000},  // r + 2048 = 3071, below high = 3072
      {3100ms, 1052, 0, 3100},        // r - 2048 = 3100, above low = 3099
      {5119ms, 1025, 0, 5121, 2000},  // r = 5121 = high
  };
  for (const auto& c : cases) {
    const wire::qo::QoSync a = reading(c.a_at, c.a_sof, c.a_elapsed_us);
    const wire::qo::QoSync b = reading(0ms, c.b_sof);
    EXPECT_EQ(wire::qo::QoSync::frame_difference(a, b), c.frames) << c.a_sof << " - " << c.b_sof;
    EXPECT_EQ(wire::qo::QoSync::frame_difference(b, a), -c.frames) << "swapped";
  }
}

TEST(FrameDifference, ReadingsThatFitNoWrapCountFallBackToThe11BitDifference) {
  vesk_test::LogCapture logs;
  // 10 ms on the host but 500 frames on the counters: no wrap lies between them.
  EXPECT_EQ(wire::qo::QoSync::frame_difference(reading(10ms, 600), reading(0ms, 100)), 500);
  EXPECT_TRUE(logs.messages(Level::Error).empty());

  // 3 s on the host but 1500 frames: logged, and the signed 11-bit difference.
  const wire::qo::QoSync a = reading(3000ms, 1600);
  const wire::qo::QoSync b = reading(0ms, 100);
  EXPECT_EQ(wire::qo::QoSync::frame_difference(a, b), 1500 - 2048);
  EXPECT_EQ(logs.messages(Level::Error),
            std::vector<std::string>{fmt::format("Failed to compute time difference, invalid inputs? (A: {}, B: {})",
                                                 util::dbg(a), util::dbg(b))});
  EXPECT_EQ(logs.records().front().target, "vesk_core::sensors::qo_sensor::sync_time");
}

TEST(FrameDifference, AWrapThatOnlyReachesTheWindowsBoundIsNotTaken) {
  const struct {
    util::Duration a_at;
    std::uint16_t a_sof;
    std::uint16_t b_sof;
    std::int64_t frames;
  } cases[] = {
      {3071ms, 0, 1025, 1023},    // r + 2048 = 3071 is not below high = 3071
      {3100ms, 1051, 0, -997},    // r - 2048 = 3099 is not above low = 3099
  };
  for (const auto& c : cases) {
    vesk_test::LogCapture logs;
    EXPECT_EQ(wire::qo::QoSync::frame_difference(reading(c.a_at, c.a_sof), reading(0ms, c.b_sof)), c.frames) << c.a_sof;
    EXPECT_EQ(logs.messages(Level::Error).size(), 1u);
  }
}

TEST(InstantAtUptime, MovesTheReadingForward) {
  wire::qo::QoSync r = reading(0ms, 2000);
  r.instant_at_uptime(5'000'000 + 1'500'000);
  EXPECT_EQ(r.usbsync_at, kT0 + 1500ms);
  EXPECT_EQ(r.sof_count, (2000 + 1500) % 2048);
  EXPECT_EQ(r.uptime_us, 6'500'000u);
  EXPECT_EQ(r.elapsed_us, 400u);
}

TEST(InstantAtUptime, AnEarlierUptimeChangesNothing) {
  vesk_test::LogCapture logs;
  wire::qo::QoSync r = reading(0ms, 10);
  const wire::qo::QoSync before = r;
  r.instant_at_uptime(4'999'999);
  EXPECT_EQ(r, before);
  EXPECT_TRUE(logs.contains(Level::Error, "Previous uptime (5000000 us) is later than the new uptime: 4999999 us"));
}

TEST(AlignSyncInstants, PlacesLaterReadingsOfAHubFromItsFirst) {
  EXPECT_TRUE(wire::qo::align_sync_instants({}).empty());
  EXPECT_EQ(wire::qo::align_sync_instants({{reading(0ms, 5, 1000), 0}}), std::vector<util::Instant>{kT0 + 500us});

  const std::vector<wire::qo::QoSyncWithHub> readings = {
      {reading(0ms, 100, 1000), 0},
      {reading(2ms, 900, 600), 1},
      {reading(12ms, 111, 3000), 0},  // 11 frames after the hub's first reading
  };
  EXPECT_EQ(wire::qo::sync_instants(readings),
            (std::vector<util::Instant>{kT0 + 500us, kT0 + 2ms + 300us, kT0 + 12ms + 1500us}));
  EXPECT_EQ(wire::qo::align_sync_instants(readings),
            (std::vector<util::Instant>{kT0 + 500us, kT0 + 2ms + 300us, kT0 + 500us + 11ms}));
}

TEST(AlignSyncInstants, ReadingsOnTheUnknownHubKeepTheirOwnInstants) {
  const std::vector<wire::qo::QoSyncWithHub> readings = {
      {reading(0ms, 100, 1000), 255},
      {reading(12ms, 1500, 1000), 255},  // an unrelated counter: not 1400 frames later
  };
  EXPECT_EQ(wire::qo::align_sync_instants(readings), wire::qo::sync_instants(readings));
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
