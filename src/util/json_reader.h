// Reading JSON text: a pull reader that checks every value it passes over and reports
// each fault with its text and the number of bytes read when it was found.
//
// Values that a caller wants to look at later are kept as spans of the text (kind and
// byte range, checked while read) instead of a tree of nodes; a second reader over the
// same text reads a span again, this time into typed values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/expected.h"

namespace vesk_core::util {

enum class JsonKind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

// A number as written: a non-negative integer, a negative integer (or -0), each within
// 64 bits, or else a floating-point value (a fraction, an exponent, or too many digits).
using JsonNumber = std::variant<std::uint64_t, std::int64_t, double>;

// A fault: its text and the bytes read when it was found, which give its position.
struct JsonFault {
  std::string message;
  std::size_t offset = 0;
  bool operator==(const JsonFault&) const = default;
};

// Line (counted from 1) and column (bytes read on that line) after `offset` bytes.
struct JsonPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};
JsonPosition json_position(std::string_view text, std::size_t offset);

// "{message} at line {line} column {column}".
std::string json_fault_text(std::string_view text, const JsonFault& fault);

// A value that has been read and checked: its kind and its bytes [begin, end).
struct JsonSpan {
  JsonKind kind = JsonKind::Null;
  std::size_t begin = 0;
  std::size_t end = 0;
};

template <class T>
using JsonResult = util::Expected<T, JsonFault>;

class JsonReader {
 public:
  // Arrays and objects nested deeper than this are refused.
  static constexpr int kMaxDepth = 127;

  explicit JsonReader(std::string_view text);
  // Reads a span checked before, at its place in `text` (so offsets stay those of `text`).
  JsonReader(std::string_view text, JsonSpan span);

  std::string_view text() const { return text_; }
  std::size_t offset() const { return pos_; }
  // A fault of the caller's own at the current position.
  JsonFault fault_here(std::string message) const { return {std::move(message), pos_}; }

  // Skips whitespace; the kind of the value that begins next.
  JsonResult<JsonKind> peek();
  // Reads and checks one whole value.
  JsonResult<JsonSpan> skip();

  JsonResult<std::monostate> read_null();
  JsonResult<bool> read_bool();
  JsonResult<JsonNumber> read_number();
  JsonResult<std::string> read_string();

  // Arrays: begin_array(), then next_element() before each element: true when an
  // element follows (read it next), false once the closing bracket has been read.
  JsonResult<std::monostate> begin_array();
  JsonResult<bool> next_element();
  // Objects: begin_object(), then next_key() before each entry: the key's span, with
  // the colon after it read too (read the value next), or nothing once the closing
  // brace has been read.
  JsonResult<std::monostate> begin_object();
  JsonResult<std::optional<JsonSpan>> next_key();

  // Only whitespace may follow.
  JsonResult<std::monostate> finish();

  // The text of a checked string span, escapes resolved.
  std::string string_at(JsonSpan span) const;
  bool string_equals(JsonSpan span, std::string_view value) const;
  // A checked number span.
  JsonNumber number_at(JsonSpan span) const;

 private:
  bool at_end() const { return pos_ >= end_; }
  char current() const { return text_[pos_]; }
  void skip_whitespace();
  // A fault at the current character (counted as read), or at the end of the text.
  JsonFault fault_at_current(std::string message) const;
  JsonFault fault_at_end(std::string message) const { return {std::move(message), end_}; }

  JsonResult<std::monostate> read_word(std::string_view word);
  JsonResult<std::monostate> scan_string(std::string* out);
  JsonResult<std::monostate> scan_escape(std::string* out);
  JsonResult<std::uint16_t> scan_hex4();
  JsonResult<JsonNumber> scan_number(bool want_value);
  JsonResult<std::monostate> open_container();
  void close_container();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  int depth_ = 0;
  // Per open array or object: whether no element has been read yet.
  std::array<bool, kMaxDepth + 1> first_{};
};

}  // namespace vesk_core::util
