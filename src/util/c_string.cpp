/*
 * Cuts a byte field at its first NUL and accepts what precedes it only as UTF-8.
 */
#include "util/c_string.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/debug_text.h"
#include "util/utf8.h"

namespace vesk_core::util {

Expected<std::string, CStringFault> extract_c_string(std::vector<std::uint8_t> bytes) {
  const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  // A leading NUL counts as no text; in an empty vector begin equals end, so it is refused here
  // too.
  if (nul == bytes.begin() || nul == bytes.end()) {
    return unexpected(CStringFault{CStringFault::Kind::NoCString,
                                   fmt::format("No C string found, in bytes: {}", dbg(bytes))});
  }
  std::string text(bytes.begin(), nul);
  // Bytes after the NUL are not checked, so leftovers there cannot fail the field.
  if (auto error = utf8_error(text)) {
    return unexpected(CStringFault{CStringFault::Kind::InvalidUtf8,
                                   fmt::format("Cannot extract C string: {}", error->text())});
  }
  return text;
}

}  // namespace vesk_core::util
