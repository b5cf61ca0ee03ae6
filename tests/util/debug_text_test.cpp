/*
 * Pins the exact debug text that values turn into, on one line and in the indented form. Local
 * types take part through a fmt_debug overload that feeds a DebugWriter, while strings, numbers,
 * containers, optionals and durations are passed directly. The last test covers escape_debug,
 * which adds no quotes and escapes less than a quoted string does.
 */
#include "util/debug_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vesk_core::util::DebugWriter;
using vesk_core::util::debug_string;
using vesk_core::util::debug_string_pretty;

struct Point {
  int x;
  std::optional<std::string> label;
};

// Stays in the same namespace as Point so that argument-dependent lookup can find it from the
// header's code.
void fmt_debug(DebugWriter& w, const Point& p) {
  w.record("Point").field("x", p.x).field("label", p.label).finish();
}

struct Empty {};
void fmt_debug(DebugWriter& w, const Empty&) { w.record("Empty").finish(); }

TEST(DebugText, StringsAreQuotedAndEscaped) {
  struct Case {
    std::string in, out;
  };
  // The NUL case passes its length, 7, because a plain literal would end at the NUL and leave just
  // "nul". Printable non-ASCII letters stay as they are, the invisible U+200B becomes an escape,
  // and a byte that is not UTF-8 shows as a backslash, x and its hex digits.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\xc3\xa9 \xce\xbcs", "\"caf\xc3\xa9 \xce\xbcs\""},
      {"zero\xe2\x80\x8bwidth", R"("zero\u{200b}width")"},
      {"it's", R"("it's")"},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.in), c.out) << c.in;
}

TEST(DebugText, RecordsOptionalsAndLists) {
  EXPECT_EQ(debug_string(Point{3, std::nullopt}), "Point { x: 3, label: None }");
  EXPECT_EQ(debug_string(Point{-1, "a"}), R"(Point { x: -1, label: Some("a") })");
  EXPECT_EQ(debug_string(Empty{}), "Empty");
  EXPECT_EQ(debug_string(std::vector<int>{}), "[]");
  EXPECT_EQ(debug_string(std::vector<std::uint8_t>{1, 2, 255}), "[1, 2, 255]");
  EXPECT_EQ(debug_string(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(debug_string(std::map<int, std::string>{{1, "x"}, {2, "y"}}), R"({1: "x", 2: "y"})");
  // The outer optional holds an inner one that is empty, so one Some remains around None.
  EXPECT_EQ(debug_string(std::optional<std::optional<int>>(std::optional<int>())), "Some(None)");
  EXPECT_EQ(debug_string(true), "true");
  EXPECT_EQ(debug_string(0.5), "0.5");
  // A whole double keeps ".0", which tells it apart from an integer.
  EXPECT_EQ(debug_string(2.0), "2.0");
}

// The unit is the largest one that gives at least 1: 1500ms reaches a second and prints as 1.5s,
// 250ms does not and stays in ms. Zero falls through to ns.
TEST(DebugText, DurationsUseTheLargestFittingUnit) {
  EXPECT_EQ(debug_string(250ms), "250ms");
  EXPECT_EQ(debug_string(1500ms), "1.5s");
  EXPECT_EQ(debug_string(2s), "2s");
  EXPECT_EQ(debug_string(1s + 1ns), "1.000000001s");
  EXPECT_EQ(debug_string(1500us), "1.5ms");
  EXPECT_EQ(debug_string(12us), "12µs");
  EXPECT_EQ(debug_string(7ns), "7ns");
  EXPECT_EQ(debug_string(0ns), "0ns");
}

// Nested levels add four spaces and the last item also gets a comma; an empty list stays on one
// line.
TEST(DebugText, PrettyFormIndentsNestedValues) {
  EXPECT_EQ(debug_string_pretty(Point{3, "a"}),
            "Point {\n"
            "    x: 3,\n"
            "    label: Some(\n"
            "        \"a\",\n"
            "    ),\n"
            "}");
  EXPECT_EQ(debug_string_pretty(std::vector<int>{1, 2}), "[\n    1,\n    2,\n]");
  EXPECT_EQ(debug_string_pretty(std::vector<int>{}), "[]");
}

TEST(DebugText, UsableFromFormatStrings) {
  using vesk_core::util::dbg;
  EXPECT_EQ(fmt::format("id: {}, n: {}", dbg(std::string("a\"b")), 4), R"(id: "a\"b", n: 4)");
  EXPECT_EQ(fmt::format("{}", vesk_core::util::dbg_pretty(std::vector<int>{7})), "[\n    7,\n]");
}

TEST(DebugText, DisplayTextsEscapeOnlyWhatCouldForgeALine) {
  struct Case {
    std::string_view given, shown;
  };
  // Quotes and backslashes pass unchanged here, unlike in debug_string; the line break must not,
  // or "[forged]" would start a line of its own.
  const Case cases[] = {
      {"QO-KOR-123", "QO-KOR-123"},
      {"SN-1\n[forged]", "SN-1\\n[forged]"},
      {R"(a"b\c)", R"(a"b\c)"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"x\ty\r\x1b\x7f", "x\\ty\\r\\u{1b}\\u{7f}"},
      {std::string_view("a\0b", 3), "a\\0b"},
      {"zero\xe2\x80\x8bwidth", "zero\\u{200b}width"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vesk_core::util::escape_debug(c.given), c.shown) << c.given;
  }
  // A quoted string value still escapes both.
  EXPECT_EQ(vesk_core::util::debug_string(std::string(R"(a"b\c)")), R"("a\"b\\c")");
}

}  // namespace
