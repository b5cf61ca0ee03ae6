/*
 * Checks two text helpers on raw bytes: utf8_error, which yields nothing for well-formed UTF-8 or
 * else an error that words the fault, and extract_c_string, which yields the text before the first
 * NUL or a fault with a kind and a text. Both tests run tables of input and exact message, so a
 * change of wording fails them.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "util/c_string.h"

namespace {

using vesk_core::logger::Level;
using vesk_core::util::utf8_error;

TEST(Utf8, ValidationReportsPositionAndLength) {
  EXPECT_FALSE(utf8_error("plain \xce\xbc \xf0\x9f\x98\x80"));
  struct Case {
    std::string text;
    const char* error;
  };
  // The reported length covers the bytes that still made a valid start: in x E2 82 28 the 28
  // cannot continue, so two bytes from index 1 are at fault, while C0 and ED A0 fail after one
  // byte. Input that ends inside a sequence is called incomplete instead.
  const Case cases[] = {
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xe2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"abcde\xe2\x82", "incomplete utf-8 byte sequence from index 5"},
  };
  for (const auto& c : cases) {
    auto error = utf8_error(c.text);
    ASSERT_TRUE(error) << c.error;
    EXPECT_EQ(error->text(), c.error);
  }
}

TEST(ExtractCString, TakesTheBytesBeforeTheFirstNulOrSaysWhyNot) {
  using vesk_core::util::CStringFault;
  using vesk_core::util::extract_c_string;
  EXPECT_EQ(extract_c_string({'E', 'K', 'G', 0, 'x', 0}).value(), "EKG");
  struct Case {
    std::vector<std::uint8_t> bytes;
    CStringFault::Kind kind;
    std::string text;
  };
  // A NUL at index 0 counts as no string, not as an empty one.
  const Case cases[] = {
      {{0, 'a'}, CStringFault::Kind::NoCString, "No C string found, in bytes: [0, 97]"},
      {{'a', 'b'}, CStringFault::Kind::NoCString, "No C string found, in bytes: [97, 98]"},
      {{}, CStringFault::Kind::NoCString, "No C string found, in bytes: []"},
      {{'a', 0xff, 0}, CStringFault::Kind::InvalidUtf8,
       "Cannot extract C string: invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const Case& c : cases) {
    vesk_test::LogCapture logs;
    const auto text = extract_c_string(c.bytes);
    ASSERT_FALSE(text) << c.text;
    EXPECT_EQ(text.error().kind, c.kind) << c.text;
    EXPECT_EQ(text.error().text, c.text);
    EXPECT_TRUE(logs.records().empty()) << "util logs nothing";
  }
}

}  // namespace
