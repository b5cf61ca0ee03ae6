// UTF-8 decoding and validation with the error positions that log texts report.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk_core::util {

// Decodes the code point at text[i]; its length in bytes, or 0 when the bytes there
// are not well-formed UTF-8.
std::size_t decode_utf8_at(std::string_view text, std::size_t i, char32_t& code_point);

// Appends the UTF-8 form of `code_point` (surrogates and values beyond U+10FFFF
// become U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

struct Utf8Error {
  std::size_t valid_up_to;
  // Length of the invalid sequence; absent when the text ends inside a sequence.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of 1 bytes from index 2", or
  // "incomplete utf-8 byte sequence from index 5".
  std::string text() const;
};

// `bytes` as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first ill-formed sequence in `text`; nothing when it is valid UTF-8.
std::optional<Utf8Error> utf8_error(std::string_view text);

}  // namespace vesk_core::util
