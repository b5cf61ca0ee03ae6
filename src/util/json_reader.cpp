/*
 * Walks JSON text with one forward cursor: peek() names the next value by its first character, and
 * the read, skip or begin call that follows consumes it and checks it on the way. Containers share
 * a depth count and a flag per depth, which let next_element() and next_key() demand commas
 * without building a tree. Skipped values come back as spans, which string_at(), string_equals()
 * and number_at() decode later without moving the cursor. The cursor is not put back after a
 * fault. A caller that wants nothing after the value ends with finish().
 */
#include "util/json_reader.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "util/try.h"
#include "util/utf8.h"

namespace vesk_core::util {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs four hex digits already checked by scan_hex4(): there is no length test, and the -1 of a
// bad digit would be mixed into the sum.
std::uint32_t hex4_at(std::string_view s, std::size_t i) {
  std::uint32_t n = 0;
  for (std::size_t k = 0; k < 4; ++k) n = n * 16 + static_cast<std::uint32_t>(hex_value(s[i + k]));
  return n;
}

// Resolves the escapes of a string checked before (`raw` without its quotes).
void decode_checked_string(std::string_view raw, std::string& out) {
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t slash = raw.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, slash - i));
    // A backslash is never the last raw byte, since scan_string() would have taken the quote after
    // it as escaped.
    const char e = raw[slash + 1];
    i = slash + 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t c = hex4_at(raw, i);
        i += 4;
        if (c >= 0xD800 && c <= 0xDBFF) {
          // In checked text the low half follows at once, so `i + 2` steps over its backslash and
          // u. For the pair D83D DE00 the result is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          const std::uint32_t low = hex4_at(raw, i + 2);
          i += 6;
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        util::append_utf8(out, c);
        break;
      }
      default: out += e;  // " \ /
    }
  }
}

// Whether a number whose conversion left the range of a double was too large (rather
// than too small, which reads as zero).
bool is_overflow(std::string_view number) {
  // std::from_chars reports both ends of the range with the same error, so the size is judged from
  // the text: 1e400 gives 1 + 400 = 401 and is too large, 0.001e-400 gives -2 - 400 = -402 and is
  // too small.
  std::size_t i = number.empty() || number[0] != '-' ? 0 : 1;
  std::int64_t exponent = 0;  // decimal exponent of the first significant digit, plus one
  bool significant = false;
  bool in_fraction = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    const char c = number[i];
    if (c == '.') {
      in_fraction = true;
    } else if (!significant && c == '0') {
      if (in_fraction) --exponent;
    } else if (!significant) {
      significant = true;
      if (!in_fraction) ++exponent;
    } else if (!in_fraction) {
      ++exponent;
    }
  }
  if (!significant) return false;
  if (i < number.size()) {
    ++i;
    bool negative = false;
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    std::int64_t e = 0;
    for (; i < number.size(); ++i) {
      // Further digits are dropped past this bound, so a very long exponent cannot overflow `e`.
      if (e < 1'000'000'000'000) e = e * 10 + (number[i] - '0');
    }
    exponent += negative ? -e : e;
  }
  return exponent > 0;
}

}  // namespace

JsonPosition json_position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  JsonPosition p;
  std::size_t line_start = 0;
  const char* data = text.data();
  for (const char* at = data;
       (at = static_cast<const char*>(std::memchr(at, '\n', offset - (at - data)))) != nullptr;
       ++at) {
    ++p.line;
    line_start = static_cast<std::size_t>(at - data) + 1;
  }
  p.column = offset - line_start;
  return p;
}

std::string json_fault_text(std::string_view text, const JsonFault& fault) {
  const JsonPosition p = json_position(text, fault.offset);
  return fmt::format("{} at line {} column {}", fault.message, p.line, p.column);
}

JsonReader::JsonReader(std::string_view text) : text_(text), end_(text.size()) {}

// Nesting depth starts at zero here, so the limit counts from the span and not from the outer
// text.
JsonReader::JsonReader(std::string_view text, JsonSpan span)
    : text_(text), pos_(span.begin), end_(span.end) {}

void JsonReader::skip_whitespace() {
  while (pos_ < end_) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

JsonFault JsonReader::fault_at_current(std::string message) const {
  return {std::move(message), pos_ + 1};
}

// Consumes only whitespace, so it can be repeated. One character decides the kind: a misspelt word
// such as "tru" is still Boolean here and fails in read_word().
JsonResult<JsonKind> JsonReader::peek() {
  skip_whitespace();
  if (at_end()) return util::unexpected(fault_at_end("EOF while parsing a value"));
  switch (current()) {
    case 'n': return JsonKind::Null;
    case 't':
    case 'f': return JsonKind::Boolean;
    case '"': return JsonKind::String;
    case '[': return JsonKind::Array;
    case '{': return JsonKind::Object;
    default:
      if (current() == '-' || is_digit(current())) return JsonKind::Number;
      return util::unexpected(fault_at_current("expected value"));
  }
}

// Calls itself for each element or entry value, so the recursion goes as deep as the nesting,
// which open_container() limits.
JsonResult<JsonSpan> JsonReader::skip() {
  VESK_TRY_BIND(auto kind, peek());
  const std::size_t begin = pos_;
  JsonResult<std::monostate> done = std::monostate{};
  switch (kind) {
    case JsonKind::Null: done = read_word("null"); break;
    case JsonKind::Boolean: done = read_word(current() == 't' ? "true" : "false"); break;
    case JsonKind::String: done = scan_string(nullptr); break;
    case JsonKind::Number: {
      auto n = scan_number(false);
      if (!n) done = util::unexpected(std::move(n).error());
      break;
    }
    case JsonKind::Array: {
      done = open_container();
      // `done` stays as open_container() left it, so the loop is passed over on a fault and
      // otherwise ends at the closing bracket.
      while (done) {
        VESK_TRY_BIND(auto more, next_element());
        if (!more) break;
        VESK_TRY(skip());
      }
      break;
    }
    case JsonKind::Object: {
      done = open_container();
      while (done) {
        VESK_TRY_BIND(auto key, next_key());
        if (!key) break;
        VESK_TRY(skip());
      }
      break;
    }
  }
  if (!done) return util::unexpected(std::move(done).error());
  return JsonSpan{kind, begin, pos_};
}

JsonResult<std::monostate> JsonReader::read_null() {
  VESK_TRY_BIND(auto kind, peek());
  if (kind != JsonKind::Null) return util::unexpected(fault_at_current("expected value"));
  return read_word("null");
}

JsonResult<bool> JsonReader::read_bool() {
  VESK_TRY_BIND(auto kind, peek());
  if (kind != JsonKind::Boolean) return util::unexpected(fault_at_current("expected value"));
  // Must be taken before read_word() moves past the first letter.
  const bool value = current() == 't';
  VESK_TRY(read_word(value ? "true" : "false"));
  return value;
}

JsonResult<JsonNumber> JsonReader::read_number() {
  VESK_TRY_BIND(auto kind, peek());
  if (kind != JsonKind::Number) return util::unexpected(fault_at_current("expected value"));
  return scan_number(true);
}

JsonResult<std::string> JsonReader::read_string() {
  VESK_TRY_BIND(auto kind, peek());
  if (kind != JsonKind::String) return util::unexpected(fault_at_current("expected value"));
  std::string out;
  VESK_TRY(scan_string(&out));
  return out;
}

JsonResult<std::monostate> JsonReader::begin_array() {
  VESK_TRY_BIND(auto kind, peek());
  if (kind != JsonKind::Array) return util::unexpected(fault_at_current("expected value"));
  return open_container();
}

JsonResult<std::monostate> JsonReader::begin_object() {
  VESK_TRY_BIND(auto kind, peek());
  if (kind != JsonKind::Object) return util::unexpected(fault_at_current("expected value"));
  return open_container();
}

JsonResult<std::monostate> JsonReader::open_container() {
  // Tested before the increment, so `depth_` reaches at most kMaxDepth, the last index of
  // `first_`.
  if (depth_ >= kMaxDepth) return util::unexpected(fault_at_current("recursion limit exceeded"));
  ++pos_;
  ++depth_;
  first_[depth_] = true;
  return std::monostate{};
}

void JsonReader::close_container() {
  ++pos_;
  if (depth_ > 0) --depth_;
}

// Leaves the element itself unread. In "[1,2]" the first call stops at 1, the second takes the
// comma and stops at 2, the third takes the bracket. A missing element, as in "[,1]", is not
// noticed here; the next peek() refuses the comma.
JsonResult<bool> JsonReader::next_element() {
  skip_whitespace();
  if (at_end()) return util::unexpected(fault_at_end("EOF while parsing a list"));
  // Comes before the test of the first-element flag so that an empty array closes.
  if (current() == ']') {
    close_container();
    return false;
  }
  if (first_[depth_]) {
    first_[depth_] = false;
    return true;
  }
  if (current() != ',') return util::unexpected(fault_at_current("expected `,` or `]`"));
  ++pos_;
  skip_whitespace();
  if (at_end()) return util::unexpected(fault_at_end("EOF while parsing a value"));
  if (current() == ']') return util::unexpected(fault_at_current("trailing comma"));
  return true;
}

// The key is only checked, not decoded: string_at() or string_equals() resolve its escapes from
// the span. Keys are not compared with each other, so a repeated key is returned again.
JsonResult<std::optional<JsonSpan>> JsonReader::next_key() {
  skip_whitespace();
  if (at_end()) return util::unexpected(fault_at_end("EOF while parsing an object"));
  if (current() == '}') {
    close_container();
    return std::optional<JsonSpan>{};
  }
  if (first_[depth_]) {
    first_[depth_] = false;
  } else {
    if (current() != ',') return util::unexpected(fault_at_current("expected `,` or `}`"));
    ++pos_;
    skip_whitespace();
    if (at_end()) return util::unexpected(fault_at_end("EOF while parsing a value"));
    if (current() == '}') return util::unexpected(fault_at_current("trailing comma"));
  }
  if (current() != '"') return util::unexpected(fault_at_current("key must be a string"));
  const std::size_t begin = pos_;
  VESK_TRY(scan_string(nullptr));
  const JsonSpan span{JsonKind::String, begin, pos_};
  skip_whitespace();
  if (at_end()) return util::unexpected(fault_at_end("EOF while parsing an object"));
  if (current() != ':') return util::unexpected(fault_at_current("expected `:`"));
  ++pos_;
  return std::optional<JsonSpan>{span};
}

JsonResult<std::monostate> JsonReader::finish() {
  skip_whitespace();
  if (!at_end()) return util::unexpected(fault_at_current("trailing characters"));
  return std::monostate{};
}

// Does not look at what follows the word: in "nullx" the x is left for finish(), next_element() or
// next_key() to refuse.
JsonResult<std::monostate> JsonReader::read_word(std::string_view word) {
  ++pos_;  // the first letter, seen by peek()
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (at_end()) return util::unexpected(fault_at_end("EOF while parsing a value"));
    if (current() != word[i]) return util::unexpected(fault_at_current("expected ident"));
    ++pos_;
  }
  return std::monostate{};
}

// With a null `out` the string is checked in full but not copied, as for skipped values and keys.
// Otherwise the decoded text is appended as it is read, so `out` may hold part of the string when
// a fault is returned.
JsonResult<std::monostate> JsonReader::scan_string(std::string* out) {
  ++pos_;  // the opening quote
  // Cut at `end_` so that a multi-byte character is not decoded past the end of a span.
  const std::string_view text = text_.substr(0, end_);
  for (;;) {
    const std::size_t run = pos_;
    while (pos_ < end_) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (out != nullptr) out->append(text_.substr(run, pos_ - run));
    if (at_end()) return util::unexpected(fault_at_end("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(current());
    if (c == '"') {
      ++pos_;
      return std::monostate{};
    }
    if (c == '\\') {
      ++pos_;
      auto escape = scan_escape(out);
      if (!escape) return escape;
    } else if (c < 0x20) {
      return util::unexpected(
          fault_at_current("control character (\\u0000-\\u001F) found while parsing a string"));
    } else {
      char32_t code_point = 0;
      const std::size_t len = util::decode_utf8_at(text, pos_, code_point);
      if (len == 0) return util::unexpected(fault_at_current("invalid unicode code point"));
      if (out != nullptr) out->append(text_.substr(pos_, len));
      pos_ += len;
    }
  }
}

JsonResult<std::uint16_t> JsonReader::scan_hex4() {
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) return util::unexpected(fault_at_end("EOF while parsing a string"));
    const int digit = hex_value(current());
    if (digit < 0) return util::unexpected(fault_at_current("unexpected end of hex escape"));
    n = static_cast<std::uint16_t>(n * 16 + digit);
    ++pos_;
  }
  return n;
}

// Entered with the backslash already read. The checks made here are what decode_checked_string()
// later takes for granted.
JsonResult<std::monostate> JsonReader::scan_escape(std::string* out) {
  if (at_end()) return util::unexpected(fault_at_end("EOF while parsing a string"));
  const char e = current();
  ++pos_;
  char plain = 0;
  switch (e) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    // The character is already consumed, so `pos_` counts it, as fault_at_current() does for an
    // unread one.
    default: return util::unexpected(JsonFault{"invalid escape", pos_});
  }
  if (e != 'u') {
    if (out != nullptr) *out += plain;
    return std::monostate{};
  }
  VESK_TRY_BIND(auto high, scan_hex4());
  char32_t code_point = high;
  // A low half may only come second, after a high half.
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
    return util::unexpected(JsonFault{"lone leading surrogate in hex escape", pos_});
  }
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) return util::unexpected(fault_at_end("EOF while parsing a string"));
      if (current() != expected) {
        return util::unexpected(fault_at_current("unexpected end of hex escape"));
      }
      ++pos_;
    }
    VESK_TRY_BIND(auto low, scan_hex4());
    if (low < 0xDC00 || low > 0xDFFF) {
      return util::unexpected(JsonFault{"lone leading surrogate in hex escape", pos_});
    }
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out != nullptr) util::append_utf8(*out, code_point);
  return std::monostate{};
}

JsonResult<JsonNumber> JsonReader::scan_number(bool want_value) {
  const std::size_t start = pos_;
  const bool negative = current() == '-';
  if (negative) {
    ++pos_;
    if (at_end()) return util::unexpected(fault_at_end("EOF while parsing a value"));
  }
  std::uint64_t magnitude = 0;
  bool too_long = false;
  // A leading zero must be the whole integer part: 0.5 passes, 01 is refused.
  if (current() == '0') {
    ++pos_;
    if (!at_end() && is_digit(current())) {
      return util::unexpected(fault_at_current("invalid number"));
    }
  } else if (is_digit(current())) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; !at_end() && is_digit(current()); ++pos_) {
      const auto digit = static_cast<std::uint64_t>(current() - '0');
      // Tests before multiplying, so `magnitude` cannot wrap: 18446744073709551615 still fits, and
      // one more sets `too_long`. The loop still consumes the remaining digits, and the number is
      // then read as a double.
      if (magnitude > (kMax - digit) / 10) too_long = true;
      else magnitude = magnitude * 10 + digit;
    }
  } else {
    return util::unexpected(fault_at_current("invalid number"));
  }

  bool is_float = too_long;
  const auto digits = [this]() -> JsonResult<std::monostate> {
    if (at_end()) return util::unexpected(fault_at_end("EOF while parsing a value"));
    if (!is_digit(current())) return util::unexpected(fault_at_current("invalid number"));
    while (!at_end() && is_digit(current())) ++pos_;
    return std::monostate{};
  };
  if (!at_end() && current() == '.') {
    ++pos_;
    VESK_TRY(digits());
    is_float = true;
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    ++pos_;
    if (!at_end() && (current() == '+' || current() == '-')) ++pos_;
    VESK_TRY(digits());
    is_float = true;
  }

  if (!is_float) {
    if (!negative) return JsonNumber{magnitude};
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    // -0 also ends here, as the signed integer 0.
    if (magnitude < kMinMagnitude) return JsonNumber{-static_cast<std::int64_t>(magnitude)};
    // 2^63 has no positive signed form to negate, so the minimum is given directly; negative
    // integers beyond it fall through to a double.
    if (magnitude == kMinMagnitude) return JsonNumber{std::numeric_limits<std::int64_t>::min()};
  }
  // A floating-point value: its range is checked even when only skipped.
  const std::string_view number = text_.substr(start, pos_ - start);
  double value = 0;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    if (is_overflow(number)) return util::unexpected(JsonFault{"number out of range", pos_});
    // std::from_chars leaves `value` unchanged when out of range, so the zero is set here with its
    // sign: -1e-400 reads as -0.0.
    value = negative ? -0.0 : 0.0;
  }
  if (!want_value) return JsonNumber{0.0};
  return JsonNumber{value};
}

std::string JsonReader::string_at(JsonSpan span) const {
  std::string out;
  // The span must be a String span of this same text; the offsets drop its two quotes.
  decode_checked_string(text_.substr(span.begin + 1, span.end - span.begin - 2), out);
  return out;
}

bool JsonReader::string_equals(JsonSpan span, std::string_view value) const {
  const std::string_view raw = text_.substr(span.begin + 1, span.end - span.begin - 2);
  // Without a backslash the raw bytes are the text itself, so they are compared without a copy.
  if (raw.find('\\') == std::string_view::npos) return raw == value;
  // Escapes make a string no longer than its raw bytes.
  if (raw.size() < value.size()) return false;
  return string_at(span) == value;
}

// A second reader keeps this one's position unchanged. scan_number() can start without peek()
// because the span begins at the number's first character; a span that does not parse gives 0.0.
JsonNumber JsonReader::number_at(JsonSpan span) const {
  JsonReader reader(text_, span);
  auto number = reader.scan_number(true);
  return number ? *number : JsonNumber{0.0};
}

}  // namespace vesk_core::util
