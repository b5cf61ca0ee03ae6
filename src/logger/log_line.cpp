#include "logger/log_line.h"

#include <iterator>

#include <fmt/format.h>

#include "logger/log_time.h"
#include "util/debug_text.h"

namespace vesk_core::logger {

namespace {

// Plain ASCII with no control character: written as it is (nearly every record).
bool needs_escapes(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f) return true;
  }
  return false;
}

}  // namespace

void format_log_line(std::string& out, const util::WallTime& now, const Record& record) {
  out += '[';
  append_log_time(out, now);
  out += "] ";
  out += level_name(record.level);
  out += ' ';
  out += record.target.empty() ? std::string_view("<unnamed>") : record.target;
  fmt::format_to(std::back_inserter(out), ":{}: ", record.line.value_or(0));
  // One record, one line: a control character in the text (a sensor's reply with its
  // line end, say) is written escaped, as client texts are.
  if (needs_escapes(record.message)) {
    out += util::escape_debug(record.message);
  } else {
    out += record.message;
  }
}

}  // namespace vesk_core::logger
