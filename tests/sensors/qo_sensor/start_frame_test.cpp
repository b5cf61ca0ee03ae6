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

TEST(StartFrame, FallbackIsFiveFramesOnWrappingAtTheElevenBitCounter) {
  const struct {
    std::uint16_t sof, target;
  } cases[] = {{0, 5}, {100, 105}, {2042, 2047}, {2043, 0}, {2045, 2}, {2047, 4}};
  for (const auto& c : cases) EXPECT_EQ(fallback_start_frame(c.sof), c.target) << c.sof;
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
