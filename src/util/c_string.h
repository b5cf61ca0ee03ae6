// Text from a fixed-size, NUL-terminated byte field of a device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk_core::util {

// The bytes before the first NUL as UTF-8 text; nothing (after a log line) when the
// field is empty, has no NUL, or is not UTF-8.
std::optional<std::string> extract_c_string(std::vector<std::uint8_t> bytes);

}  // namespace vesk_core::util
