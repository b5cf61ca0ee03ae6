#include "util/c_string.h"

#include <algorithm>
#include <string_view>

#include "logger/log.h"
#include "util/debug_text.h"
#include "util/utf8.h"

namespace vesk_core::util {

namespace {
constexpr std::string_view log_target = "vesk_core::util";
}

std::optional<std::string> extract_c_string(std::vector<std::uint8_t> bytes) {
  const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  if (nul == bytes.begin() || nul == bytes.end()) {
    VLOG_WARN("No C string found, in bytes: {}", dbg(bytes));
    return std::nullopt;
  }
  std::string text(bytes.begin(), nul);
  if (auto error = validate_utf8(text)) {
    VLOG_ERROR("Cannot extract C string: {}", error->text());
    return std::nullopt;
  }
  return text;
}

}  // namespace vesk_core::util
