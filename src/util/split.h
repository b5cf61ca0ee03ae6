// Text cut into the parts between its separators; empty parts are kept, so a text with
// k separators always gives k + 1 parts (the empty text one empty part).
#pragma once

#include <string_view>
#include <vector>

namespace vesk_core::util {

// At every occurrence of `separator` (a whole string, not empty).
std::vector<std::string_view> split(std::string_view text, std::string_view separator);
// At every character that is one of `separators`.
std::vector<std::string_view> split_at_any_of(std::string_view text, std::string_view separators);

}  // namespace vesk_core::util
