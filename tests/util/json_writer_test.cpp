/*
 * Checks the exact bytes the writer appends to a caller's vector. The tests pass a lambda to a
 * shared helper, which gives it a fresh writer and returns the output as text. Commas, nesting and
 * escapes come from the writer, so the lambdas just state values in order.
 */
#include "util/json_writer.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vesk_core::util {
namespace {

// The vector is read right after the callback, with no closing call, so the callback must end the
// objects and arrays it began.
template <class Write>
std::string written(Write write) {
  std::vector<std::uint8_t> out;
  JsonWriter json(out);
  write(json);
  return std::string(out.begin(), out.end());
}

// JSON has no notation for NaN or infinity, which is why those three cases expect null.
TEST(JsonWriter, FloatsAreShortestRoundTripTextAndNullWhenNotFinite) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {2.0, "2.0"},
      {0.5, "0.5"},
      {0.25, "0.25"},
      {-3.75, "-3.75"},
      {0.0, "0.0"},
      {1e-7, "1e-7"},
      {1.5e300, "1.5e300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.0, "123456789.0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written([&](JsonWriter& j) { j.f64(c.value); }), c.text) << c.text;
  }
}

TEST(JsonWriter, StringEscapes) {
  // Control bytes without a short escape take the four-digit form, while DEL and the slash stay as
  // they are. The literals around "b" are split because b is a hex digit and would otherwise be
  // read as part of the escape before it.
  const struct {
    std::string value;
    const char* text;
  } cases[] = {
      {"line\nquote\"", R"("line\nquote\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"Grüße 温度", "\"Grüße 温度\""},
      // Bytes that are not UTF-8 become the replacement character.
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written([&](JsonWriter& j) { j.string(c.value); }), c.text);
  }
}

TEST(JsonWriter, CompactNestingWithCommasBetweenValues) {
  const std::optional<std::string> absent;
  const std::string text = written([&](JsonWriter& j) {
    j.begin_object();
    j.field("a", std::uint32_t{1});
    j.key("list");
    j.begin_array();
    j.begin_object();
    j.end_object();
    j.boolean(false);
    j.null();
    j.i64(-5);
    j.begin_array();
    j.end_array();
    j.end_array();
    // An empty optional keeps its key and writes null instead of dropping the field.
    j.field("opt", absent);
    j.field("max", std::numeric_limits<std::uint64_t>::max());
    j.end_object();
  });
  EXPECT_EQ(text, R"({"a":1,"list":[{},false,null,-5,[]],"opt":null,"max":18446744073709551615})");
}

TEST(JsonWriter, ByteArraysAsDecimalNumbers) {
  // The bytes cover one, two and three digits, with 9, 10, 99 and 100 on both sides of each change
  // in length.
  const std::vector<std::uint8_t> bytes = {48, 46, 53, 0, 9, 10, 99, 100, 255};
  EXPECT_EQ(written([&](JsonWriter& j) { j.byte_array(bytes); }), "[48,46,53,0,9,10,99,100,255]");
  EXPECT_EQ(written([&](JsonWriter& j) { j.byte_array({}); }), "[]");
  // Inside an outer array, the comma between the two byte arrays must appear even though the
  // second one is empty.
  EXPECT_EQ(written([&](JsonWriter& j) {
              j.begin_array();
              j.byte_array(bytes);
              j.byte_array({});
              j.end_array();
            }),
            "[[48,46,53,0,9,10,99,100,255],[]]");
}

}  // namespace
}  // namespace vesk_core::util
