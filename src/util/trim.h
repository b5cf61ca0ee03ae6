// Text without the white space at both ends: blanks, tabs, line ends, vertical tabs
// and form feeds (what device replies pad their values with).
#pragma once

#include <string_view>

namespace vesk_core::util {

inline std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

}  // namespace vesk_core::util
