#include "sensors/qo_sensor/start_frame.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

using namespace std::chrono_literals;
using device_sync::SofWaitResult;

TEST(StartFrame, PrepareTimeComesFromTheReplyTextWhenItIsANumber) {
  const struct {
    std::optional<std::string> text;
    std::uint32_t us;
  } cases[] = {
      {std::nullopt, 160000}, {"", 160000},       {"abc", 160000}, {"-5", 160000},
      {"250000", 250000},     {" 1200 \t", 1200}, {"+7", 7},       {"4294967296", 160000},
  };
  for (const auto& c : cases) EXPECT_EQ(sampler_prepare_time_us(c.text), c.us) << c.text.value_or("<none>");
}

TEST(StartFrame, OnlyATargetForTheSensorsOwnHubIsTaken) {
  vesk_test::FakeClock clock;
  const auto on_hub = [&](std::uint8_t hub) {
    // Read 3 ms ago at frame 2040, preparing for 160 ms.
    return device_sync::SofArrival{wire::qo::QoSync{clock.now() - 3ms, 0, 0, 2040}, 160000, hub};
  };
  const SofWaitResult targets = SofWaitResult::TargetSof({{0, 175}, {1, 30}});
  EXPECT_EQ(agreed_start_frame(targets, on_hub(1), clock), 30);
  EXPECT_EQ(agreed_start_frame(targets, on_hub(2), clock), std::nullopt);
  // Unknown hub: its own counter now, its preparation and the margin, (2043 + 160 + 20) & 0x7FF.
  EXPECT_EQ(agreed_start_frame(SofWaitResult::TargetSof({}), on_hub(255), clock), 175);
  EXPECT_EQ(agreed_start_frame(targets, on_hub(255), clock), 175);
  for (const std::uint8_t hub : {0, 255}) {
    EXPECT_EQ(agreed_start_frame(SofWaitResult::Timeout(), on_hub(hub), clock), std::nullopt);
    EXPECT_EQ(agreed_start_frame(SofWaitResult::Aborted(), on_hub(hub), clock), std::nullopt);
  }
}

// The margin and one sample period: a firmware may tell its start with its first sample.
TEST(StartFrame, AStartRecordIsDueTheMarginAndAPeriodAfterTheTargetsNextTurn) {
  vesk_test::FakeClock clock;
  // Read at frame 2040; its reply came 1.5 ms after the inquiry.
  const wire::qo::QoSync reading{clock.now(), 1500, 0, 2040};
  const struct {
    std::uint16_t target;
    util::Duration after_reply;
    std::uint32_t period_us;
  } cases[] = {{2040, 0ms, 1000}, {2041, 1ms, 0}, {175, 183ms, 500'000}, {2039, 2047ms, 3'000'000}};
  for (const auto& c : cases) {
    EXPECT_EQ(start_record_due(reading, c.target, c.period_us),
              clock.now() + 1500us + c.after_reply + 200ms + std::chrono::microseconds(c.period_us))
        << c.target;
  }
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
