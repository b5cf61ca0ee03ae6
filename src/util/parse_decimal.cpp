/*
 * Builds the number from left to right and stops at the first character or step that does not fit.
 */
#include "util/parse_decimal.h"

namespace vesk_core::util {

Expected<std::uint64_t, std::string> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return unexpected(std::string(kParseEmptyText));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return unexpected(std::string(kParseInvalidDigitText));
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return unexpected(std::string(kParseInvalidDigitText));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before the multiplication: with max 255 and value 25, digit 5 gives (255 - 5) / 10 =
    // 25 and passes, while digit 6 gives 24 and is too large.
    if (value > (max - digit) / 10) return unexpected(std::string(kParseTooLargeText));
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace vesk_core::util
