/*
 * Converts between UTF-8 and little-endian UTF-16 one code point at a time, joining or splitting
 * surrogate pairs on the way and putting U+FFFD for what cannot be decoded.
 */
#include "util/utf16.h"

#include "util/utf8.h"

namespace vesk_core::util {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_unit(std::vector<std::uint8_t>& out, char16_t unit) {
  out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
  out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

}  // namespace

std::string utf16le_to_utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  auto unit_at = [&](std::size_t i) -> char16_t {
    return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t unit = unit_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const char16_t low = unit_at(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner is replaced alone; the unit after it is then read afresh.
    append_utf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? kReplacement : unit);
  }
  return out;
}

std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = kReplacement;
    const std::size_t length = decode_utf8_at(text, i, cp);
    if (length == 0) cp = kReplacement;
    // A failed decode moves on by one byte, so a cut-off E2 82 gives two U+FFFD.
    i += length == 0 ? 1 : length;
    if (cp >= 0x10000) {
      // The reverse split: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D and
      // lower bits 0x200 give DE00.
      append_unit(out, static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      append_unit(out, static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      append_unit(out, static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace vesk_core::util
