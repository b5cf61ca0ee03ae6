// Unsigned decimal numbers read from device texts: digits with an optional leading
// "+", nothing around them. A failure is the reason as text, worded the way the
// device-facing error messages show it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/expected.h"
#include "util/try.h"

namespace vesk_core::util {

inline constexpr std::string_view kParseEmptyText = "cannot parse integer from empty string";
inline constexpr std::string_view kParseInvalidDigitText = "invalid digit found in string";
inline constexpr std::string_view kParseTooLargeText = "number too large to fit in target type";

// The number, or the reason it is not one of at most `max`.
Expected<std::uint64_t, std::string> parse_decimal(std::string_view text, std::uint64_t max);

template <class T>
Expected<T, std::string> parse_decimal_as(std::string_view text) {
  VESK_TRY_BIND(auto value, parse_decimal(text, static_cast<std::uint64_t>(static_cast<T>(~T{0}))));
  return static_cast<T>(value);
}

}  // namespace vesk_core::util
