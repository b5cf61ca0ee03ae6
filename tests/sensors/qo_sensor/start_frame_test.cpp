#include "sensors/qo_sensor/start_frame.h"

#include <gtest/gtest.h>

namespace vesk_core::sensors::qo_sensor {
namespace {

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
  const SofWaitResult targets = SofWaitResult::TargetSof({{0, 175}, {1, 30}});
  EXPECT_EQ(agreed_start_frame(targets, 1), 30);
  EXPECT_EQ(agreed_start_frame(targets, 2), std::nullopt);
  EXPECT_EQ(agreed_start_frame(SofWaitResult::TargetSof({}), 255), std::nullopt);
  EXPECT_EQ(agreed_start_frame(SofWaitResult::Timeout(), 0), std::nullopt);
  EXPECT_EQ(agreed_start_frame(SofWaitResult::Aborted(), 0), std::nullopt);
}

TEST(StartFrame, FallbackIsFiveFramesOnWrappingAtTheElevenBitCounter) {
  const struct {
    std::uint16_t sof, target;
  } cases[] = {{0, 5}, {100, 105}, {2042, 2047}, {2043, 0}, {2045, 2}, {2047, 4}};
  for (const auto& c : cases) EXPECT_EQ(fallback_start_frame(c.sof), c.target) << c.sof;
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
