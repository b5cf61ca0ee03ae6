/*
 * Converts between UTF-8 and little-endian UTF-16 bytes, both exactly and with ill-formed input.
 */
#include "util/utf16.h"

#include <gtest/gtest.h>

namespace {

using vesk_core::util::utf16le_to_utf8_lossy;
using vesk_core::util::utf8_to_utf16le;
using Bytes = std::vector<std::uint8_t>;

TEST(Utf16, RoundTripsTextOutsideTheBasicPlane) {
  const std::string text = "Ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // Abé€😀
  const Bytes bytes = utf8_to_utf16le(text);
  // The emoji U+1F600 becomes the surrogates 0xD83D and 0xDE00, low byte first.
  EXPECT_EQ(bytes, (Bytes{'A', 0, 'b', 0, 0xE9, 0, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(utf16le_to_utf8_lossy(bytes), text);
}

TEST(Utf16, IllFormedUnitsBecomeReplacementCharacters) {
  EXPECT_EQ(utf16le_to_utf8_lossy(Bytes{0x3D, 0xD8, 'x', 0}), "\xEF\xBF\xBDx");  // lone high surrogate
  EXPECT_EQ(utf16le_to_utf8_lossy(Bytes{0x00, 0xDE}), "\xEF\xBF\xBD");         // lone low surrogate
  EXPECT_EQ(utf16le_to_utf8_lossy(Bytes{'o', 0, 'k', 0, 'z'}), "ok");           // odd byte ignored
  // The invalid byte turns into U+FFFD, stored as 0xFD, 0xFF.
  EXPECT_EQ(utf8_to_utf16le("\xFF"), (Bytes{0xFD, 0xFF}));
}

}  // namespace
