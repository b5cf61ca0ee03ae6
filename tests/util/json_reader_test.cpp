/*
 * Drives the pull reader over whole documents, faults and numbers, then compares its verdict with
 * nlohmann::json on random texts. A caller opens an object or array, asks for the next key or
 * element, consumes that value and goes on until none is left. Finally finish confirms that
 * nothing but the one value was in the text.
 */
#include "util/json_reader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>

namespace {

using namespace vesk_core::util;

// A small reply read field by field, as a caller outside the command protocol does.
TEST(JsonReader, ReadsValuesThroughThePullInterface) {
  const std::string text = R"( {"name":"Pryx","version":[1,-2,2.5],"ok":true,"note":null,"extra":{"a":[]}} )";
  JsonReader reader(text);
  ASSERT_TRUE(reader.begin_object());
  std::string name;
  std::vector<JsonNumber> version;
  bool ok = false;
  for (;;) {
    // Two layers come back: the outer one fails on malformed input, the inner one is empty once
    // the object has closed. A value must be consumed in each branch below before the next key is
    // asked for.
    auto key = reader.next_key();
    ASSERT_TRUE(key) << key.error().message;
    if (!*key) break;
    const std::string k = reader.string_at(**key);
    if (k == "name") {
      name = *reader.read_string();
    } else if (k == "version") {
      ASSERT_TRUE(reader.begin_array());
      while (*reader.next_element()) version.push_back(*reader.read_number());
    } else if (k == "ok") {
      ok = *reader.read_bool();
    } else if (k == "note") {
      ASSERT_TRUE(reader.read_null());
    } else {
      // The skipped value comes back as a kind and a byte range into the text, end exclusive, so
      // substr recovers it unchanged.
      auto skipped = reader.skip();
      ASSERT_TRUE(skipped);
      EXPECT_EQ(skipped->kind, JsonKind::Object);
      EXPECT_EQ(text.substr(skipped->begin, skipped->end - skipped->begin), R"({"a":[]})");
    }
  }
  EXPECT_TRUE(reader.finish());
  EXPECT_EQ(name, "Pryx");
  EXPECT_EQ(version, (std::vector<JsonNumber>{std::uint64_t{1}, std::int64_t{-2}, 2.5}));
  EXPECT_TRUE(ok);
}

TEST(JsonReader, FaultTextCarriesLineAndByteColumn) {
  const std::string text = "{\"a\":\n [1,\n  \xc3\xa9]}";
  JsonReader reader(text);
  auto value = reader.skip();
  ASSERT_FALSE(value);
  // Column 3 counts bytes on the third line: two spaces, then the first byte of the two-byte
  // letter.
  EXPECT_EQ(json_fault_text(text, value.error()), "expected value at line 3 column 3");
  EXPECT_EQ(json_position(text, 0).line, 1u);
  EXPECT_EQ(json_position(text, 6).line, 2u);
  EXPECT_EQ(json_position(text, 6).column, 0u);
}

TEST(JsonReader, NumbersKeepTheirForm) {
  struct Case {
    std::string text;
    JsonNumber number;
  };
  // Non-negative integers are unsigned and negative ones signed. One past the unsigned 64-bit
  // maximum falls back to double, as does a number with a fraction or exponent, and 1e-400
  // underflows to 0.0. The lowest int64 is built by subtraction because its magnitude does not fit
  // the signed type.
  const Case cases[] = {
      {"0", std::uint64_t{0}},
      {"18446744073709551615", std::uint64_t{18446744073709551615u}},
      {"-9223372036854775808", std::int64_t{-9223372036854775807 - 1}},
      {"18446744073709551616", 18446744073709551616.0},
      {"1E2", 100.0},
      {"-2.5e-1", -0.25},
      {"1e-400", 0.0},
  };
  for (const auto& c : cases) {
    JsonReader reader(c.text);
    auto n = reader.read_number();
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(*n, c.number) << c.text;
  }
}

// Random texts built from JSON pieces: well-formed exactly when an independent reader
// says so (numbers stay small, where the two differ on range).
TEST(JsonReader, AgreesWithAnIndependentReaderOnRandomTexts) {
  const char* pieces[] = {"{", "}", "[", "]", ",", ":", " ", "\n", "\"a\"", "\"\\u00e9\"",
                          "\"\\ud83d\\ude00\"", "\"\\x\"", "\"\\ud800\"", "\"", "1", "-0",
                          "0.5", "1e3", "01", "-", "1.", "true", "tru", "null", "nul", "\t",
                          "\"\x01\"", "\xc3\xa9", "\"\xc3\xa9\"", "\"\xff\""};
  // The fixed seed makes runs repeatable with one standard library; the distributions may pick
  // other texts with another.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(1, 12);
  int accepted = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    for (int i = length(random); i > 0; --i) text += pieces[pick(random)];
    JsonReader reader(text);
    // finish runs only after skip succeeded, and it turns down texts such as "1 1" that go on
    // after a complete value.
    const bool ours = reader.skip() && reader.finish();
    ASSERT_EQ(ours, nlohmann::json::accept(text)) << text;
    accepted += ours;
  }
  EXPECT_GT(accepted, 100);  // the texts reach well-formed values often enough
}

}  // namespace
