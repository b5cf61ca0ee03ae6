// Little-endian UTF-16 text, as other programs exchange it on device pipes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_core::util {

// UTF-8 text of little-endian UTF-16 bytes; an odd last byte is ignored and
// ill-formed units become U+FFFD.
std::string utf16le_to_utf8_lossy(std::span<const std::uint8_t> bytes);
// Little-endian UTF-16 bytes of UTF-8 text, without terminator; ill-formed UTF-8
// becomes U+FFFD.
std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text);

}  // namespace vesk_core::util
