/*
 * Both splitters share one loop, which cuts where their finder says and skips the length it gives.
 * The parts are views into the caller's text, which must outlive them.
 */
#include "util/split.h"

namespace vesk_core::util {

namespace {

// `find(text)` gives where the next separator begins and how long it is.
template <class Find>
std::vector<std::string_view> split_where(std::string_view text, Find find) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto [at, length] = find(text);
    // At npos substr takes the whole rest, so the last part is added before returning: "a,b," cut
    // at commas gives "a", "b" and an empty part.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + length);
  }
}

}  // namespace

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  return split_where(text, [&](std::string_view rest) { return std::pair{rest.find(separator), separator.size()}; });
}

std::vector<std::string_view> split_at_any_of(std::string_view text, std::string_view separators) {
  return split_where(text,
                     [&](std::string_view rest) { return std::pair{rest.find_first_of(separators), std::size_t{1}}; });
}

}  // namespace vesk_core::util
