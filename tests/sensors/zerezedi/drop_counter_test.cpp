#include "sensors/zerezedi/devices/drop_counter.h"

#include <gtest/gtest.h>

namespace {

using namespace vesk_core::sensors::zerezedi;
using namespace vesk_core::sensors::zerezedi::devices;
using namespace std::chrono_literals;

// Quiet for more than a read step: the last count once for every whole period.
TEST(ZrDropCounter, QuietSensorRepeatsTheLastCountPerWholePeriod) {
  DropCounterState state{7, 2};
  const struct {
    std::chrono::microseconds since_mark;
    std::uint32_t period_us;
    std::size_t values;
  } cases[] = {
      {125ms, 50'000, 2}, {40ms, 50'000, 0}, {100ms, 50'000, 2}, {125ms, 0, 0}, {0ms, 50'000, 0}, {-5ms, 50'000, 0},
      // Not yet quiet for more than a read step: a fast sensor's next packet covers it.
      {50ms, 50'000, 0}, {40ms, 10'000, 0}, {50ms, 10'000, 0}, {60ms, 10'000, 6},
  };
  for (const auto& c : cases) {
    const auto block = choose_drop_counts(state, std::nullopt, c.since_mark, c.period_us);
    if (c.values == 0) {
      EXPECT_FALSE(block) << c.since_mark.count();
      continue;
    }
    ASSERT_TRUE(block) << c.since_mark.count();
    EXPECT_EQ(*block, (ZeRezediIntValues{2, std::vector<std::int32_t>(c.values, 7)}));
  }
}

TEST(ZrDropCounter, PacketCountsAreTakenAndTheLastRemembered) {
  DropCounterState state;
  const auto taken = choose_drop_counts(state, ZeRezediIntValues{3, {3, 4, 4}}, 0ms, 50'000);
  EXPECT_EQ(taken, (ZeRezediIntValues{3, {3, 4, 4}}));
  EXPECT_EQ(state.last_count, 4);
  EXPECT_EQ(choose_drop_counts(state, std::nullopt, 100ms, 50'000), (ZeRezediIntValues{1, {4, 4}}));
  EXPECT_FALSE(choose_drop_counts(state, ZeRezediIntValues{3, {}}, 500ms, 50'000));
  EXPECT_EQ(state.last_count, 4);
}

}  // namespace
