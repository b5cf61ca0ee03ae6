#include "sensors/qo_sensor/log_throttle.h"

#include <gtest/gtest.h>

#include "sensors/qo_sensor/sensor_data_line_reader.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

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

TEST(LogThrottle, TheLineReadersErrorOnUnknownLinesIsWrittenOnceASecond) {
  vesk_test::FakeClock clock;
  vesk_test::LogCapture logs;
  SensorDataLineReader reader(kLineReaderCapacity, clock);
  const std::string garbage = "?\n?\n?\n";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size());
  EXPECT_EQ(reader.read_lines("S1", bytes).size(), 3u);
  clock.advance(1s);
  EXPECT_EQ(reader.read_lines("S1", bytes).size(), 3u);
  EXPECT_EQ(logs.messages(logger::Level::Error),
            (std::vector<std::string>{"QoSensor (S1) Unknown data line ?\n",
                                      "QoSensor (S1) Unknown data line ?\n (2 similar lines suppressed)"}));
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
