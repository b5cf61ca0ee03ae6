#include "util/utf8.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "util/c_string.h"

namespace {

using vesk_core::logger::Level;
using vesk_core::util::validate_utf8;

TEST(Utf8, ValidationReportsPositionAndLength) {
  EXPECT_FALSE(validate_utf8("plain \xce\xbc \xf0\x9f\x98\x80"));
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xe2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"abcde\xe2\x82", "incomplete utf-8 byte sequence from index 5"},
  };
  for (const auto& c : cases) {
    auto error = validate_utf8(c.text);
    ASSERT_TRUE(error) << c.error;
    EXPECT_EQ(error->text(), c.error);
  }
}

TEST(ExtractCString, TakesTheBytesBeforeTheFirstNul) {
  EXPECT_EQ(vesk_core::util::extract_c_string({'E', 'K', 'G', 0, 'x', 0}), "EKG");
}

TEST(ExtractCString, EmptyOrUnterminatedFieldsGiveNothing) {
  vesk_test::LogCapture logs;
  EXPECT_FALSE(vesk_core::util::extract_c_string({0, 'a'}));
  EXPECT_FALSE(vesk_core::util::extract_c_string({'a', 'b'}));
  EXPECT_EQ(logs.messages(Level::Warn),
            (std::vector<std::string>{"No C string found, in bytes: [0, 97]",
                                      "No C string found, in bytes: [97, 98]"}));
}

TEST(ExtractCString, InvalidUtf8GivesNothing) {
  vesk_test::LogCapture logs;
  EXPECT_FALSE(vesk_core::util::extract_c_string({'a', 0xff, 0}));
  EXPECT_EQ(logs.messages(Level::Error),
            (std::vector<std::string>{
                "Cannot extract C string: invalid utf-8 sequence of 1 bytes from index 1"}));
}

}  // namespace
