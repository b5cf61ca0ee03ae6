/*
 * Feeds start records of several sensors to the offset calculation and compares the result for
 * each sensor. An offset is the distance in microseconds from the earliest start, or from an
 * origin the caller gives. The sample counts are measured from a reference start instead:
 * samples_n for a sensor that started before it, pad_samples_n for one that started after it, each
 * in rounded periods. Qo starts come from USB counter readings and are aligned by frame within a
 * hub before anything is compared.
 */
#include "backend/time_sync.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace vesk_core::backend {
namespace {

using namespace std::chrono_literals;
using logger::Level;
using wire::qo::QoSync;
using wire::TimeOffset;

class StartTimeOffsets : public ::testing::Test {
 protected:
  vesk_test::FakeClock clock;
  // A start some time before the clock's present.
  util::Instant t = clock.now() - 10s;

  // This kind of record carries its start instant directly and has no hub, reading or start frame,
  // so frame alignment does not touch it.
  StartTime ze_rezedi(std::string id, util::Duration at, std::optional<std::uint32_t> period) {
    return StartTime{std::move(id), period, t + at, std::nullopt, std::nullopt, std::nullopt};
  }
  // A Qo sensor whose counter reading (400 µs round trip) puts its start at t + at.
  StartTime qo(std::string id, util::Duration at, std::uint32_t period, std::uint8_t hub,
               std::uint16_t reading_sof, std::optional<std::uint16_t> start_frame) {
    // The start is taken at the middle of the round trip: t + at - 200 µs plus half of 400 µs
    // gives t + at.
    const QoSync sync{t + at - 200us, 400, 1'000'000, reading_sof};
    return StartTime{std::move(id), period, std::nullopt, hub, sync, start_frame};
  }
  // Passes no origin, so the earliest start in the records becomes offset 0.
  std::vector<TimeOffset> offsets(std::vector<StartTime> records) {
    return compute_start_time_offsets(std::move(records), clock);
  }
};

TEST_F(StartTimeOffsets, WorkedExampleMeasuresAgainstTheFirstQoStart) {
  // QO-B at 23400 µs is the reference. ZR-A started 23400 µs before it, 2.34 periods of 10000,
  // giving 2. ZR-C started 51000 - 23400 = 27600 µs after it, 2.76 periods, giving 3 to pad.
  EXPECT_EQ(offsets({ze_rezedi("ZR-A", 0ms, 10000), qo("QO-B", 23400us, 1000, 0, 300, 700),
                     ze_rezedi("ZR-C", 51ms, 10000)}),
            (std::vector<TimeOffset>{{"ZR-A", 0, 2, 0}, {"QO-B", 23400, 0, 0}, {"ZR-C", 51000, 0, 3}}));
}

TEST_F(StartTimeOffsets, NothingToCompare) {
  EXPECT_TRUE(offsets({}).empty());
  EXPECT_EQ(offsets({ze_rezedi("ZR", 0ms, 1000)}), (std::vector<TimeOffset>{{"ZR", 0, 0, 0}}));
  EXPECT_EQ(offsets({qo("QO", 5ms, 1000, 0, 10, std::nullopt)}), (std::vector<TimeOffset>{{"QO", 0, 0, 0}}));
}

TEST_F(StartTimeOffsets, ARecordWithNeitherStartNorReadingEmptiesTheResult) {
  // The hub and start frame are present but cannot replace a start or a reading. One such record
  // voids the whole result, including the offsets of usable sensors.
  StartTime unknown{"X", 1000, std::nullopt, 0, std::nullopt, 12};
  EXPECT_TRUE(offsets({ze_rezedi("ZR", 0ms, 1000), unknown}).empty());
  EXPECT_TRUE(offsets({unknown}).empty());
}

TEST_F(StartTimeOffsets, QoSensorsOnOneFrameOfOneHubNeedNoAlignment) {
  vesk_test::LogCapture logs;
  // Taken alone, B's reading would put it 7 ms after A. The common start frame 1200 on hub 0
  // overrides that, and the alignment step with its trace lines is not reached.
  EXPECT_EQ(offsets({qo("A", 0ms, 1000, 0, 100, 1200), qo("B", 7ms, 1000, 0, 107, 1200)}),
            (std::vector<TimeOffset>{{"A", 0, 0, 0}, {"B", 0, 0, 0}}));
  EXPECT_TRUE(logs.messages(Level::Trace).empty());
}

TEST_F(StartTimeOffsets, QoSensorsOnOneHubArePlacedByTheirFrameDifference) {
  vesk_test::LogCapture logs;
  // The second reading is 10 frames after the first, whatever its host instant says.
  StartTime second = qo("B", 10ms, 3000, 0, 110, 310);
  // If the host instant were used, B would come out at 10600 µs; the expected 10000 comes from the
  // frame counters, 110 - 100 at 1 ms a frame. The pad count is 11500 / 3000 in integers, which is
  // 3.
  second.qo_sync_info->usbsync_at += 600us;
  EXPECT_EQ(offsets({qo("A", 0ms, 3000, 0, 100, 300), second}),
            (std::vector<TimeOffset>{{"A", 0, 0, 0}, {"B", 10000, 0, (10000 + 1500) / 3000}}));
  ASSERT_EQ(logs.messages(Level::Trace).size(), 2u);
  EXPECT_TRUE(logs.messages(Level::Trace)[0].starts_with("Qo Sensors: '[(QoSync { usbsync_at: Instant {"));
  EXPECT_TRUE(logs.messages(Level::Trace)[1].starts_with("Qo Sensor start-times: [Instant {"));
  EXPECT_EQ(logs.records().front().target, "vesk_core::backend::time_sync");
}

TEST_F(StartTimeOffsets, SameFrameOnDifferentHubsKeepsEachAlignedStart) {
  // Frame numbers compare only within one hub. B keeps the start from its own reading, 5000 µs
  // after A, which is 5 periods of 1000.
  EXPECT_EQ(offsets({qo("A", 0ms, 1000, 0, 100, 500), qo("B", 5ms, 1000, 1, 900, 500)}),
            (std::vector<TimeOffset>{{"A", 0, 0, 0}, {"B", 5000, 0, 5}}));
}

TEST_F(StartTimeOffsets, SensorsOnTheSameFrameOfAHubShareTheEarliestStart) {
  // B's reading is one frame later than A's, yet both began on frame 500, so both get A's start.
  // ZR is then 30000 µs after it, 3 periods.
  EXPECT_EQ(offsets({qo("A", 0ms, 1000, 0, 100, 500), qo("B", 1ms, 1000, 0, 101, 500),
                     ze_rezedi("ZR", 30ms, 10000)}),
            (std::vector<TimeOffset>{{"A", 0, 0, 0}, {"B", 0, 0, 0}, {"ZR", 30000, 0, 3}}));
}

TEST_F(StartTimeOffsets, WithoutAnEarlierQoStartTheLatestStartIsTheReference) {
  // Only Ze Rezedi sensors.
  EXPECT_EQ(offsets({ze_rezedi("A", 0ms, 10000), ze_rezedi("B", 25ms, 10000), ze_rezedi("C", 10ms, 10000)}),
            (std::vector<TimeOffset>{{"A", 0, 3, 0}, {"B", 25000, 0, 0}, {"C", 10000, 2, 0}}));
  // A Qo sensor that started last.
  EXPECT_EQ(offsets({ze_rezedi("A", 0ms, 10000), qo("Q", 40ms, 1000, 0, 10, 50)}),
            (std::vector<TimeOffset>{{"A", 0, 4, 0}, {"Q", 40000, 0, 0}}));
}

TEST_F(StartTimeOffsets, ZeRezediStartedWithTheFirstQoSensorCountsNothing) {
  // A starts exactly at the reference and gets neither count. B is 25000 µs after it, 2.5 periods,
  // which rounds up to 3.
  EXPECT_EQ(offsets({qo("Q", 20ms, 1000, 0, 10, 50), ze_rezedi("A", 20ms, 10000), ze_rezedi("B", 45ms, 10000)}),
            (std::vector<TimeOffset>{{"Q", 0, 0, 0}, {"A", 0, 0, 0}, {"B", 25000, 0, 3}}));
}

TEST_F(StartTimeOffsets, PeriodsRoundHalvesUp) {
  const struct {
    util::Duration lead;
    std::uint32_t samples;
  } cases[] = {{14999us, 1}, {15000us, 2}, {4999us, 0}, {5000us, 1}};
  for (const auto& c : cases) {
    // With no Qo sensor the later start, B, is the reference, so the count lands on A. For a lead
    // of 14999 µs it is (14999 + 5000) / 10000 = 1, and one microsecond more makes it 2.
    const auto result = offsets({ze_rezedi("A", 0ms, 10000), ze_rezedi("B", c.lead, 10000)});
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].samples_n, c.samples) << c.lead.count();
  }
}

TEST_F(StartTimeOffsets, AMissingOrZeroPeriodCountsNothing) {
  // Without a usable period there is nothing to divide by, so both counts stay 0; the offset in
  // microseconds does not need a period and is still given.
  EXPECT_EQ(offsets({ze_rezedi("A", 0ms, std::nullopt), ze_rezedi("B", 0ms, 0u), ze_rezedi("C", 20ms, 1000)}),
            (std::vector<TimeOffset>{{"A", 0, 0, 0}, {"B", 0, 0, 0}, {"C", 20000, 0, 0}}));
  EXPECT_EQ(offsets({qo("Q", 0ms, 1000, 0, 10, 50), ze_rezedi("Z", 20ms, 0u)}),
            (std::vector<TimeOffset>{{"Q", 0, 0, 0}, {"Z", 20000, 0, 0}}));
}

TEST_F(StartTimeOffsets, ARecordWhoseStartCannotBeDeterminedIsLoggedAndSkipped) {
  vesk_test::LogCapture logs;
  // A reading but no root hub: it is not aligned and has no start of its own.
  StartTime lost = qo("L", 5ms, 1000, 0, 10, std::nullopt);
  // The reading still counts as a source for a start, so the result is not emptied as it is for a
  // record with neither. Only this record is dropped, and A is counted against B: 3000 / 1000 = 3.
  lost.usb_root_hub.reset();
  EXPECT_EQ(offsets({ze_rezedi("A", 0ms, 1000), lost, ze_rezedi("B", 3ms, 1000)}),
            (std::vector<TimeOffset>{{"A", 0, 3, 0}, {"B", 3000, 0, 0}}));
  EXPECT_EQ(logs.messages(Level::Error), std::vector<std::string>{fmt::format("No start-time for: '{}'", util::dbg(lost))});
}

// A stream started anew, hours into a run: placed from the start it belongs to, in
// microseconds past 32 bits, its counts at most the largest 32-bit number.
TEST_F(StartTimeOffsets, AStreamStartedAnewIsPlacedFromItsOrigin) {
  // Moves the present past the starts used below, which lie a little over 2 h after t.
  clock.advance(3h);
  const auto later = 2h + 7us;
  // 2 h and 7 µs are 7,200,000,007 µs, more than the 4,294,967,295 that fit in 32 bits. The given
  // origin t moves only the offset; a lone sensor is its own reference and has no counts.
  EXPECT_EQ(compute_start_time_offsets({ze_rezedi("ZR", later, 1000)}, clock, t),
            (std::vector<TimeOffset>{{"ZR", 7'200'000'007, 0, 0}}));
  EXPECT_EQ(compute_start_time_offsets({qo("QO", later, 1000, 0, 10, 50)}, clock, t),
            (std::vector<TimeOffset>{{"QO", 7'200'000'007, 0, 0}}));
  // With no origin a lone start is its own.
  EXPECT_EQ(offsets({ze_rezedi("ZR", later, 1000)}), (std::vector<TimeOffset>{{"ZR", 0, 0, 0}}));
  // With a period of 1 µs A would need 7,200,000,007 samples, so the count stops at the 32-bit
  // maximum instead of wrapping.
  EXPECT_EQ(offsets({ze_rezedi("A", 0ms, 1), ze_rezedi("B", later, 1000)}),
            (std::vector<TimeOffset>{{"A", 0, UINT32_MAX, 0}, {"B", 7'200'000'007, 0, 0}}));
}

// The origin of later offsets is the instant the first are measured from: the aligned
// start of a hub's sensors, not a later sensor's own reading.
TEST_F(StartTimeOffsets, TheOriginIsWhatTheOffsetsAreMeasuredFrom) {
  clock.advance(1h);
  // B's own reading says t, 10 ms before where its frame difference from A places it.
  const auto placed = start_offsets({qo("A", 5ms, 1000, 0, 105, 300), qo("B", 0ms, 1000, 0, 115, 300)}, clock);
  // Both began on frame 300 of hub 0, so they share one start and neither has an offset.
  EXPECT_EQ(placed.offsets, (std::vector<TimeOffset>{{"A", 0, 0, 0}, {"B", 0, 0, 0}}));
  EXPECT_EQ(placed.origin, t + 5ms);
  const auto third = start_offsets({qo("A", 5ms, 1000, 0, 105, 300), qo("B", 0ms, 1000, 0, 115, 300),
                                    ze_rezedi("Z", 8ms, 1000)},
                                   clock);
  EXPECT_EQ(third.offsets.front().offset_us, 0u);
  EXPECT_EQ(third.origin, t + 5ms);
  const auto lone = start_offsets({ze_rezedi("ZR", 5ms, 1000)}, clock);
  EXPECT_EQ(lone.origin, t + 5ms);
  // On different hubs C and D keep their own starts, and the earlier one, C at t, is the origin.
  EXPECT_EQ(start_offsets({qo("C", 0ms, 1000, 0, 100, 300), qo("D", 3ms, 1000, 1, 700, 900)}, clock).origin, t);
  EXPECT_EQ(start_offsets({}, clock).origin, std::nullopt);
}

TEST(StartTimeDebugText, PlainAndPretty) {
  // Half a second past one second shows that the instant is split into whole seconds and
  // nanoseconds.
  const StartTime r{"QO-1", 1000, std::nullopt, 2, QoSync{util::Instant{} + 1500ms, 400, 7, 3}, std::nullopt};
  EXPECT_EQ(util::debug_string(r),
            "StartTime { sensor_id: \"QO-1\", sample_period_us: Some(1000), start_time: None, usb_root_hub: Some(2), "
            "qo_sync_info: Some(QoSync { usbsync_at: Instant { tv_sec: 1, tv_nsec: 500000000 }, elapsed_us: 400, "
            "uptime_us: 7, sof_count: 3 }), sof_start_frame: None }");
  EXPECT_EQ(util::debug_string_pretty(StartTime{"Z", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 9}),
            "StartTime {\n"
            "    sensor_id: \"Z\",\n"
            "    sample_period_us: None,\n"
            "    start_time: None,\n"
            "    usb_root_hub: None,\n"
            "    qo_sync_info: None,\n"
            "    sof_start_frame: Some(\n"
            "        9,\n"
            "    ),\n"
            "}");
  EXPECT_EQ(util::debug_string(TimeOffset{"A", 1, 2, 3}),
            "TimeOffset { sensor_id: \"A\", offset_us: 1, samples_n: 2, pad_samples_n: 3 }");
}

}  // namespace
}  // namespace vesk_core::backend
