/*
 * Checks splitting by a whole separator string and by any character of a set, with empty parts
 * kept in both.
 */
#include "util/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vesk_core::util::split;
using vesk_core::util::split_at_any_of;
using Parts = std::vector<std::string_view>;

TEST(Split, PartsBetweenEverySeparatorEmptyOnesKept) {
  const struct {
    std::string_view text;
    std::string_view separator;
    Parts parts;
  } cases[] = {
      {"", ",", {""}},
      {"a", ",", {"a"}},
      {"a,b", ",", {"a", "b"}},
      {",a,,b,", ",", {"", "a", "", "b", ""}},
      {"12, 34,5", ", ", {"12", "34,5"}},
      {"a, , b", ", ", {"a", "", "b"}},
      {"QO-KOR-000001", "-", {"QO", "KOR", "000001"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text, c.separator), c.parts) << c.text << " at '" << c.separator << "'";
}

TEST(Split, AtAnyOfTheCharacters) {
  const struct {
    std::string_view text;
    Parts parts;
  } cases[] = {
      {"", {""}},
      {"1.4.0", {"1", "4", "0"}},
      {"1.4 beta", {"1", "4", "beta"}},
      {". ", {"", "", ""}},
  };
  // Space and dot each split alone, so ". " yields three empty parts.
  for (const auto& c : cases) EXPECT_EQ(split_at_any_of(c.text, " ."), c.parts) << c.text;
}

}  // namespace
