/*
 * Tests the limit of one log line a second, with a fake clock so that the edges of the period are
 * exact. admit either lets a line through with the number held back before it or refuses it,
 * keep_held_back stores the text of a refused line, and take_closed hands over count and text once
 * the period is over. The last test runs the same steps through SensorDataLineReader and its log.
 */
#include "util/log_throttle.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sensors/qo_sensor/sensor_data_line_reader.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "util/byte_text.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, WritesAtMostOneLineASecondAndCountsTheRest) {
  vesk_test::FakeClock clock;
  util::LogThrottle throttle;
  EXPECT_EQ(throttle.admit(clock.now()), 0u);
  for (int i = 0; i < 3; ++i) {
    clock.advance(300ms);
    EXPECT_EQ(throttle.admit(clock.now()), std::nullopt);
  }
  clock.advance(100ms);  // 1 s after the written line
  // Lines at 300, 600 and 900 ms were refused; the one at exactly 1000 ms passes and takes the
  // count of 3 with it, leaving 0 for the next.
  EXPECT_EQ(throttle.admit(clock.now()), 3u);
  clock.advance(5s);
  EXPECT_EQ(throttle.admit(clock.now()), 0u);
}

TEST(LogThrottle, ABurstFollowedByQuietReportsItsCountWhenThePeriodCloses) {
  vesk_test::FakeClock clock;
  util::LogThrottle throttle;
  EXPECT_EQ(throttle.admit(clock.now()), 0u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(throttle.admit(clock.now()), std::nullopt);
    throttle.keep_held_back(fmt::format("line {}", i));
  }
  clock.advance(999ms);
  EXPECT_FALSE(throttle.take_closed(clock.now()));
  clock.advance(1ms);
  const auto closed = throttle.take_closed(clock.now());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->count, 4u);
  EXPECT_EQ(closed->last_text, "line 3");
  EXPECT_FALSE(throttle.take_closed(clock.now() + 5s));  // reported once
  // Taking the closed period also clears its count, so those four lines are not reported again
  // here.
  EXPECT_EQ(throttle.admit(clock.now()), 0u);            // and the next line starts afresh
}

TEST(LogThrottle, TheNoteNamesTheLinesHeldBackBeforeTheNewline) {
  const struct {
    std::string_view text;
    std::uint64_t held_back;
    std::string_view noted;
  } cases[] = {
      {"Dropping sample: [1, 2]", 0, "Dropping sample: [1, 2]"},
      {"Dropping sample: [1, 2]", 12, "Dropping sample: [1, 2] (12 similar lines suppressed)"},
      {"UnknownData: xyz\n", 3, "UnknownData: xyz (3 similar lines suppressed)\n"},
      {"\n", 1, " (1 similar lines suppressed)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::with_held_back_note(c.text, c.held_back), c.noted);
}

TEST(LogThrottle, TheLineReadersErrorOnUnknownLinesIsWrittenOnceASecondWithItsCountAtTheClose) {
  vesk_test::FakeClock clock;
  vesk_test::LogCapture logs;
  SensorDataLineReader reader(kLineReaderCapacity, clock);
  const std::string garbage = "?\n?\n!\n";
  const auto bytes = util::as_bytes(garbage);
  // All three lines are returned; the throttle limits the log and not the data.
  EXPECT_EQ(reader.read_lines("S1", bytes).size(), 3u);
  reader.write_closed_throttles();
  clock.advance(1s);
  // Quiet after the burst: the count comes all the same, with the last line held back.
  reader.write_closed_throttles();
  // The closing note doesn't use up the new second: the first line of this burst is written at the
  // same instant.
  EXPECT_EQ(reader.read_lines("S1", bytes).size(), 3u);
  EXPECT_EQ(logs.messages(logger::Level::Error),
            (std::vector<std::string>{"QoSensor (S1) Unknown data line ?\n",
                                      "QoSensor (S1) Unknown data line ! (2 similar lines suppressed)\n",
                                      "QoSensor (S1) Unknown data line ?\n"}));
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
