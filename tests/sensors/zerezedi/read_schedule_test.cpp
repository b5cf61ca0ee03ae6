#include "sensors/zerezedi/read_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace vesk_core::sensors::zerezedi;
using namespace std::chrono_literals;
using vesk_core::util::Instant;

const Instant t0 = Instant{} + 1000s;

TEST(ZrReadSchedule, ReadStepIsWholePeriodsNearFiftyMilliseconds) {
  const struct {
    std::uint32_t period_us;
    std::chrono::microseconds step;
  } cases[] = {
      {20'000, 40ms}, {1'000, 50ms}, {30'000, 30ms}, {100'000, 100ms}, {50'000, 50ms},
      {7, 49'994us},  {0, 50ms},     {4'294'967'295U, 4'294'967'295us},
  };
  for (const auto& c : cases) EXPECT_EQ(read_step(c.period_us), c.step) << c.period_us;
}

// Passes every 10 ms (offset by `jitter`), each reading when due and finding samples.
std::vector<std::chrono::milliseconds> read_times(std::uint32_t period_us, std::chrono::milliseconds jitter) {
  ReadGrid grid;
  std::vector<std::chrono::milliseconds> reads;
  for (int pass = 0; pass <= 20; ++pass) {
    const auto at = std::chrono::milliseconds(10 * pass) + (pass == 0 ? 0ms : jitter);
    if (!grid.due(t0 + at, period_us)) continue;
    reads.push_back(at);
    grid.after_read(t0 + at, period_us);
  }
  return reads;
}

TEST(ZrReadSchedule, FirstReadAtOnceThenHalfAStepThenEveryStep) {
  using V = std::vector<std::chrono::milliseconds>;
  EXPECT_EQ(read_times(20'000, 0ms), (V{0ms, 20ms, 60ms, 100ms, 140ms, 180ms}));
  // Late passes do not move the grid.
  EXPECT_EQ(read_times(20'000, 3ms), (V{0ms, 23ms, 63ms, 103ms, 143ms, 183ms}));
  EXPECT_EQ(read_times(100'000, 0ms), (V{0ms, 50ms, 150ms}));
}

TEST(ZrReadSchedule, GridSkipsStepsMissedByASlowRead) {
  ReadGrid grid;
  grid.after_read(t0, 20'000);  // mark t0 - 20 ms
  ASSERT_TRUE(grid.due(t0 + 135ms, 20'000));
  grid.after_read(t0 + 135ms, 20'000);
  EXPECT_EQ(*grid.mark(), t0 + 100ms);
  EXPECT_FALSE(grid.due(t0 + 139ms, 20'000));
  EXPECT_TRUE(grid.due(t0 + 140ms, 20'000));
  grid.reset();
  EXPECT_TRUE(grid.due(t0, 20'000));
}

TEST(ZrReadSchedule, StartTimeFromTheSamplesWaiting) {
  const struct {
    std::chrono::milliseconds read_after_start;
    std::size_t n;
    std::uint32_t period_us;
    std::chrono::milliseconds start_after_start;
  } cases[] = {
      {150ms, 5, 20'000, 70ms},                // 80 ms before the read
      {50ms, 5, 20'000, 0ms},                  // would lie before the start
      {80ms, 5, 20'000, 0ms},                  // exactly at the start
      {30ms, 1, 20'000, 30ms},                 // one sample: the read itself
      {10'000ms, 1'000'000, 4'294'967'295U, 0ms},  // (n - 1) * period beyond 32 bits
      {40ms, 3, 0, 40ms},                      // a zero period reaches nowhere back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimated_start_time(t0, t0 + c.read_after_start, c.n, c.period_us), t0 + c.start_after_start)
        << c.read_after_start.count() << " ms, n " << c.n;
  }
}

}  // namespace
