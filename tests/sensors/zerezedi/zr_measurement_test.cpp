/*
 * Checks the helpers that format, clamp, count, merge and describe blocks of sensor samples,
 * without any device. Each test feeds literal input and compares the whole result, so rounding,
 * separators, order and log wording are all part of what callers may rely on. The tests share no
 * state and can run in any order.
 */
#include "sensors/zerezedi/zr_measurement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/log_capture.h"

namespace {

using namespace vesk_core::sensors::zerezedi;
using vesk_core::logger::Level;

TEST(ZrMeasurement, DecimalsFollowTheUncertainty) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The digits follow the rounded negative log10 of the uncertainty: 0.05 gives 1.3 and so 1,
  // while 2.0 gives -0.3 and so 0. Absent, zero, negative, NaN, infinite and subnormal inputs take
  // the default, but 1e-300 is still a normal double and is capped at kMaxDecimals.
  const struct {
    std::optional<double> uncertainty;
    int decimals;
  } cases[] = {
      {0.01, 2}, {0.05, 1}, {0.5, 0}, {1.0, 0}, {2.0, 0}, {0.001, 3}, {0.0316, 2},  // log10 = -1.5: away from zero
      {std::nullopt, kDefaultDecimals}, {0.0, kDefaultDecimals}, {-0.01, kDefaultDecimals},
      {nan, kDefaultDecimals}, {inf, kDefaultDecimals}, {std::numeric_limits<double>::denorm_min(), kDefaultDecimals},
      {1e-300, kMaxDecimals},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decimals_for_uncertainty(c.uncertainty), c.decimals)
        << (c.uncertainty ? std::to_string(*c.uncertainty) : "none");
  }
}

TEST(ZrMeasurement, FormatsValueLists) {
  EXPECT_EQ(format_int_values({3, -12, 0}), "3,-12,0");
  EXPECT_EQ(format_int_values({}), "");
  EXPECT_EQ(format_float_values({1.5F, 2.25F}, 2), "1.50,2.25");
  // 1.5 is a tie that rounds to 2 both half-to-even and away from zero, so this case does not
  // settle which rule applies.
  EXPECT_EQ(format_float_values({1.5F, -2.75F}, 0), "2,-3");
  EXPECT_EQ(format_float_values({}, 3), "");
}

TEST(ZrMeasurement, ClampsIntoTheRangeWithAWarnEach) {
  vesk_test::LogCapture logs;
  // 12 drops to 10, -1 rises to 0, NaN becomes 0 and 5 passes unchanged, with the order kept.
  const auto out = clamp_values({12.0F, -1.0F, std::nanf(""), 5.0F}, 3, 0.0F, 10.0F);
  EXPECT_EQ(out.sensor_number, 3);
  EXPECT_EQ(out.values, (std::vector<float>{10.0F, 0.0F, 0.0F, 5.0F}));
  EXPECT_EQ(logs.messages(Level::Warn),
            (std::vector<std::string>{"Value ('12') above upper-bound: 10", "Value ('-1') below lower-bound: 0",
                                      "Denormal value ('nan')?"}));
}

TEST(ZrMeasurement, NanBoundsDoNotTurnValuesIntoNan) {
  const float nan = std::nanf("");
  // With no usable lower bound a NaN value ends at the upper bound, 10; with neither bound usable
  // it ends at 0.
  EXPECT_EQ(clamp_values({4.0F, nan}, 0, nan, 10.0F).values, (std::vector<float>{4.0F, 10.0F}));
  EXPECT_EQ(clamp_values({nan}, 0, nan, nan).values, (std::vector<float>{0.0F}));
  // 1e300 exceeds the float range, so the bound becomes an infinity of the same sign.
  EXPECT_EQ(float_bound(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(float_bound(-1e300), -std::numeric_limits<float>::infinity());
}

TEST(ZrMeasurement, SampleCountIsTheLongestBlock) {
  ZeRezediSamples samples;
  EXPECT_EQ(sample_count(samples), 0U);
  samples.float_values = {{1, {1, 2, 3, 4}}, {2, {1, 2, 3, 4, 5, 6}}};
  samples.int_values = std::vector<ZeRezediIntValues>{ZeRezediIntValues{5, {1}}};
  // The longest block counts, not the sum: blocks of 4, 6 and 1 values give 6, not 11.
  EXPECT_EQ(sample_count(samples), 6U);
}

TEST(ZrMeasurement, MergeJoinsBlocksBySensor) {
  std::vector<ZeRezediFloatValues> into{{1, {1}}, {4, {2}}};
  // Blocks match by sensor number, not position; new values go behind the old ones, and the
  // unknown sensor 7 is appended.
  merge_float_values(into, {{4, {3}}, {1, {4}}, {7, {5}}});
  EXPECT_EQ(into, (std::vector<ZeRezediFloatValues>{{1, {1, 4}}, {4, {2, 3}}, {7, {5}}}));
}

TEST(ZrMeasurement, DebugTextsShowEveryFieldInOrder) {
  using vesk_core::util::debug_string;
  // The closing 9 fills a member that the expected text leaves out.
  const ZeRezediSamples samples{"ZR-1", "Ze Rezedi \"Force\"", std::vector<ZeRezediFloatValues>{{2, {1.5f, -0.25f}}},
                                std::vector<ZeRezediIntValues>{{3, {7, -8}}, {4, {}}}, 9};
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {debug_string(ZeRezediFloatValues{1, {0.5f}}), "ZeRezediFloatValues { sensor_number: 1, values: [0.5] }"},
      {debug_string(ZeRezediIntValues{}), "ZeRezediIntValues { sensor_number: 0, values: [] }"},
      {debug_string(samples),
       "ZeRezediSamples { serial_number: \"ZR-1\", device_name: \"Ze Rezedi \\\"Force\\\"\", float_values: "
       "Some([ZeRezediFloatValues { sensor_number: 2, values: [1.5, -0.25] }]), int_values: "
       "Some([ZeRezediIntValues { sensor_number: 3, values: [7, -8] }, ZeRezediIntValues { sensor_number: 4, "
       "values: [] }]) }"},
      {debug_string(ZeRezediSamples{}),
       "ZeRezediSamples { serial_number: \"\", device_name: \"\", float_values: None, int_values: None }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
