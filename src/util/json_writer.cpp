/*
 * Appends JSON values straight to the caller's byte buffer. Each value first calls separate(),
 * which decides on a comma from the last byte written, so no list of open containers is kept. A
 * key is written as a string and then a colon, and that colon keeps the comma away from its value.
 * Balanced begin and end calls, and a key before each object value, are left to the caller.
 */
#include "util/json_writer.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "util/float_text.h"
#include "util/utf8.h"

namespace vesk_core::util {

namespace {

struct ByteText {
  std::uint8_t length;
  char digits[3];
};

constexpr std::array<ByteText, 256> make_byte_texts() {
  std::array<ByteText, 256> table{};
  for (int v = 0; v < 256; ++v) {
    ByteText& t = table[static_cast<std::size_t>(v)];
    if (v >= 100) {
      // For 207 the digits are 207 / 100 = 2, 207 / 10 % 10 = 0 and 207 % 10 = 7.
      t = {3, {static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
               static_cast<char>('0' + v % 10)}};
    } else if (v >= 10) {
      t = {2, {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10), 0}};
    } else {
      t = {1, {static_cast<char>('0' + v), 0, 0}};
    }
  }
  return table;
}

constexpr std::array<ByteText, 256> kByteTexts = make_byte_texts();

// Bytes a string copies as they are: printable ASCII other than the quote and backslash.
constexpr bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void JsonWriter::key(std::string_view name) {
  string(name);
  put(':');
}

void JsonWriter::string(std::string_view text) {
  separate();
  put('"');
  escaped(text);
  put('"');
}

// Alternates between copying a run of plain bytes in one piece and handling the one character that
// ended it. Valid multi-byte characters are copied unescaped.
void JsonWriter::escaped(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && is_plain(static_cast<unsigned char>(text[run]))) ++run;
    append(text.substr(i, run - i));
    if (run == text.size()) return;
    i = run;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t code_point;
      const std::size_t length = util::decode_utf8_at(text, i, code_point);
      if (length == 0) {
        // Not UTF-8: the replacement character keeps the text valid JSON.
        append("\xEF\xBF\xBD");
        // Moves on by one byte only, so each undecodable byte gets its own replacement character.
        ++i;
      } else {
        append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': append("\\\""); break;
      case '\\': append("\\\\"); break;
      case '\b': append("\\b"); break;
      case '\t': append("\\t"); break;
      case '\n': append("\\n"); break;
      case '\f': append("\\f"); break;
      case '\r': append("\\r"); break;
      default: {
        const char unicode[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        append(std::string_view(unicode, sizeof unicode));
      }
    }
    ++i;
  }
}

void JsonWriter::boolean(bool value) {
  separate();
  append(value ? "true" : "false");
}

void JsonWriter::null() {
  separate();
  append("null");
}

void JsonWriter::u64(std::uint64_t value) {
  separate();
  const fmt::format_int text(value);
  append(std::string_view(text.data(), text.size()));
}

void JsonWriter::i64(std::int64_t value) {
  separate();
  const fmt::format_int text(value);
  append(std::string_view(text.data(), text.size()));
}

void JsonWriter::f64(double value) {
  // Comes before separate(), because null() calls it too and a second call would add a second
  // comma.
  if (!std::isfinite(value)) {
    null();
    return;
  }
  separate();
  scratch_.clear();
  util::append_shortest_f64(scratch_, value);
  append(scratch_);
}

void JsonWriter::byte_array(std::span<const std::uint8_t> bytes) {
  separate();
  // The exact length is summed first so that the buffer grows once: 1, 20, 255 need 2 + 6 + 2 = 10
  // bytes.
  std::size_t length = 2;  // brackets
  for (const std::uint8_t b : bytes) length += kByteTexts[b].length;
  // The size is unsigned, so subtracting 1 for an empty span would wrap.
  if (!bytes.empty()) length += bytes.size() - 1;  // commas
  std::size_t at = out_.size();
  out_.resize(at + length);
  // Taken after the resize, which may move the buffer; for the same reason `bytes` must not point
  // into it.
  std::uint8_t* p = out_.data() + at;
  *p++ = '[';
  bool first = true;
  for (const std::uint8_t b : bytes) {
    if (!first) *p++ = ',';
    first = false;
    const ByteText& t = kByteTexts[b];
    for (std::uint8_t d = 0; d < t.length; ++d) *p++ = static_cast<std::uint8_t>(t.digits[d]);
  }
  *p = ']';
}

}  // namespace vesk_core::util
