/*
 * Builds debug text by appending to the string the caller gave the DebugWriter. Composite values
 * go through a Group, which remembers whether an entry has been written and shares the writer's
 * indentation; entries come first, then one finish() to write the closing mark. Quoted and display
 * strings share one escaping loop, which differs between them only for quotes and backslashes.
 */
#include "util/debug_text.h"

#include "util/float_text.h"
#include "util/utf8.h"

namespace vesk_core::util {

namespace {

// Characters that a debug text shows as \u{..}: controls, format characters,
// separators, surrogates, private use and non-characters.
bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  // The lowest range in the table starts at 0xAD, so ASCII text never reaches the loop.
  if (c < 0xAD) return true;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range hidden[] = {
      {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
      {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x180E, 0x180E},
      {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F}, {0xD800, 0xF8FF},
      {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  for (const auto& r : hidden) {
    if (c >= r.lo && c <= r.hi) return false;
  }
  return true;
}

// `quotes`: a quoted string value also escapes `"` and `\`; a display text shows
// them unchanged, as they cannot break a log line.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t len = decode_utf8_at(text, i, c);
    if (len == 0) {
      // Not UTF-8: show the raw byte.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i]));
      // Skips a single byte, so a valid character right after a bad byte is still decoded and
      // shown.
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += quotes ? "\\\"" : "\""; break;
      case '\\': out += quotes ? "\\\\" : "\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_printable(c)) {
          out.append(text.substr(i, len));
        } else {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
    i += len;
  }
}

// Writes `integer` followed by the significant digits of `fraction` / `scale`.
void append_decimal(std::string& out, std::int64_t integer, std::int64_t fraction,
                    std::int64_t scale, std::string_view unit) {
  out += fmt::format_int(integer).c_str();
  if (fraction != 0) {
    out += '.';
    // Goes from the highest digit down and stops once the rest is zero. A fraction of 50,000,000
    // on a scale of 1,000,000,000 writes 0, then 5: leading zeros stay, trailing ones are dropped.
    for (std::int64_t digit = scale / 10; digit > 0 && fraction > 0; digit /= 10) {
      out += static_cast<char>('0' + fraction / digit);
      fraction %= digit;
    }
  }
  out += unit;
}

}  // namespace

void DebugWriter::quoted(std::string_view text) {
  out_ += '"';
  append_escaped(out_, text, true);
  out_ += '"';
}

void DebugWriter::escaped(std::string_view text) { append_escaped(out_, text, false); }

std::string escape_debug(std::string_view text) {
  std::string out;
  append_escaped(out, text, false);
  return out;
}

void DebugWriter::newline() {
  out_ += '\n';
  out_.append(static_cast<std::size_t>(indent_) * 4, ' ');
}

// The opening mark waits for the first entry, so a record without fields stays a bare name. The
// indentation rises once per group, here, and finish() must lower it again.
void DebugWriter::Group::begin_entry() {
  if (!any_) {
    if (w_.pretty_) {
      w_.raw(marks_.pretty_open);
      ++w_.indent_;
      w_.newline();
    } else {
      w_.raw(marks_.open);
    }
    any_ = true;
  } else if (w_.pretty_) {
    // No separator is needed here, as end_entry() has already written the comma.
    w_.newline();
  } else {
    w_.raw(", ");
  }
}

// In the multi-line form the last entry gets a comma too; the compact form puts its commas between
// entries, in begin_entry().
void DebugWriter::Group::end_entry() {
  if (w_.pretty_) w_.raw(",");
}

void DebugWriter::Group::finish() {
  if (!any_) {
    w_.raw(marks_.empty_close);
  } else if (w_.pretty_) {
    // Lowered before the line break, so that the closing mark lines up with the line that opened
    // the group.
    --w_.indent_;
    w_.newline();
    w_.raw(marks_.pretty_close);
  } else {
    w_.raw(marks_.close);
  }
}

void fmt_debug(DebugWriter& w, bool v) { w.raw(v ? "true" : "false"); }

void fmt_debug(DebugWriter& w, double v) {
  std::string text;
  append_shortest_f64(text, v);
  w.raw(text);
}

void fmt_debug(DebugWriter& w, float v) { fmt_debug(w, static_cast<double>(v)); }

void fmt_debug(DebugWriter& w, std::string_view v) { w.quoted(v); }
void fmt_debug(DebugWriter& w, const std::string& v) { w.quoted(v); }
// A null pointer shows as an empty quoted string.
void fmt_debug(DebugWriter& w, const char* v) { w.quoted(v ? v : ""); }

// Picks the largest unit that gives a non-zero whole part: 1,500,000 becomes 1 and 500,000 of
// 1,000,000, so "1.5ms". Zero falls through to "0ns".
void fmt_debug_nanos(DebugWriter& w, std::int64_t nanos) {
  std::string text;
  if (nanos < 0) {
    // The sign goes out first because the unit thresholds and the digit loop work on a
    // non-negative number: -1500 gives "-1.5µs".
    text += '-';
    nanos = -nanos;
  }
  constexpr std::int64_t kSecond = 1'000'000'000;
  if (nanos >= kSecond) {
    append_decimal(text, nanos / kSecond, nanos % kSecond, kSecond, "s");
  } else if (nanos >= 1'000'000) {
    append_decimal(text, nanos / 1'000'000, nanos % 1'000'000, 1'000'000, "ms");
  } else if (nanos >= 1'000) {
    append_decimal(text, nanos / 1'000, nanos % 1'000, 1'000, "µs");
  } else {
    append_decimal(text, nanos, 0, 1, "ns");
  }
  w.raw(text);
}

namespace {
template <class TimePoint>
void write_time_point(DebugWriter& w, std::string_view name, TimePoint v) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch());
  // Floor, not truncation, keeps tv_nsec within 0 to 999,999,999 before the epoch: -0.5 s becomes
  // tv_sec -1 and tv_nsec 500,000,000.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  w.record(name)
      .field("tv_sec", static_cast<std::int64_t>(secs.count()))
      .field("tv_nsec", static_cast<std::int64_t>((since - secs).count()))
      .finish();
}
}  // namespace

void fmt_debug(DebugWriter& w, std::chrono::steady_clock::time_point v) {
  write_time_point(w, "Instant", v);
}

void fmt_debug(DebugWriter& w, std::chrono::system_clock::time_point v) {
  write_time_point(w, "SystemTime", v);
}

}  // namespace vesk_core::util
