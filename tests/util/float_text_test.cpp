/*
 * Pins the text of doubles: the shortest digits that read back to the same value, laid out plainly
 * or with an exponent depending on size.
 */
#include "util/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(FloatText, ShortestRoundTripLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // In these cases the plain layout holds from 0.00001 up to 1e15, and 0.000001 and 1e16 switch to
  // an exponent. The sum 0.1 + 0.2 needs 17 digits because it is not the double nearest 0.3.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.25, "0.25"},
      {1e-7, "1e-7"},
      {1.5e300, "1.5e300"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345e16, "1.2345e16"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(vesk_core::util::shortest_f64(c.value), c.text);
}

TEST(FloatText, NonFiniteValues) {
  EXPECT_EQ(vesk_core::util::shortest_f64(std::nan("")), "NaN");
  EXPECT_EQ(vesk_core::util::shortest_f64(INFINITY), "inf");
  EXPECT_EQ(vesk_core::util::shortest_f64(-INFINITY), "-inf");
}

}  // namespace
