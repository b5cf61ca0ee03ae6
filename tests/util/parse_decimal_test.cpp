/*
 * Runs decimal texts against an upper limit and checks either the number or the reason for
 * refusal.
 */
#include "util/parse_decimal.h"

#include <gtest/gtest.h>

namespace vesk_core::util {
namespace {

TEST(ParseDecimal, ReadsDigitsWithAnOptionalPlusAndNamesWhyOtherTextsFail) {
  // Rows that succeed leave why empty, as it is compared only when value is absent. A lone "+"
  // counts as an invalid digit, not as empty text, and a leading space is refused too.
  const struct {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    std::string_view why = {};
  } cases[] = {
      {"0", 255, 0},
      {"+42", 255, 42},
      {"255", 255, 255},
      {"18446744073709551615", ~std::uint64_t{0}, ~std::uint64_t{0}},
      {"256", 255, std::nullopt, kParseTooLargeText},
      {"18446744073709551616", ~std::uint64_t{0}, std::nullopt, kParseTooLargeText},
      {"", 255, std::nullopt, kParseEmptyText},
      {"+", 255, std::nullopt, kParseInvalidDigitText},
      {"-1", 255, std::nullopt, kParseInvalidDigitText},
      {" 1", 255, std::nullopt, kParseInvalidDigitText},
      {"1x", 255, std::nullopt, kParseInvalidDigitText},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_decimal(c.text, c.max);
    if (c.value) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.why) << c.text;
    }
  }
  // The limit comes from the target type: 65535 fits 16 bits, 70000 does not.
  EXPECT_EQ(parse_decimal_as<std::uint16_t>("70000").error(), kParseTooLargeText);
  EXPECT_EQ(*parse_decimal_as<std::uint16_t>("65535"), 65535);
}

}  // namespace
}  // namespace vesk_core::util
