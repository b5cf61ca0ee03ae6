#include "util/capped_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vesk_core::util::CappedString;
using vesk_core::util::debug_string;
using vesk_core::util::escape_debug_capped;

TEST(CappedText, OutsideTextIsEchoedUpToItsFirst200Characters) {
  const std::string exact(200, 'a');
  EXPECT_EQ(escape_debug_capped(exact), exact);
  EXPECT_EQ(escape_debug_capped(exact + "b"), exact + "... (201 bytes)");
  EXPECT_EQ(escape_debug_capped("a\nb"), "a\\nb");  // escaped like any display text
  // Characters, not bytes: of 300 two-byte characters 200 whole ones are kept.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(escape_debug_capped(accents), accents.substr(0, 400) + "... (600 bytes)");
  // A byte that is not UTF-8 counts as one character, a run of continuation bytes too.
  std::string shown;
  for (int i = 0; i < 200; ++i) shown += "\\x80";
  EXPECT_EQ(escape_debug_capped(std::string(1000, '\x80')), shown + "... (1000 bytes)");
  // As a debug value the head is quoted like any string.
  EXPECT_EQ(debug_string(CappedString{"a\"b"}), R"("a\"b")");
  EXPECT_EQ(debug_string(CappedString{std::string(5000, 'x')}), "\"" + std::string(200, 'x') + "\"... (5000 bytes)");
}

}  // namespace
