#include "logger/log_line.h"

#include <iterator>

#include <fmt/format.h>

#include "logger/log_time.h"

namespace vesk_core::logger {

void format_log_line(std::string& out, const util::WallTime& now, const Record& record) {
  out += '[';
  append_log_time(out, now);
  out += "] ";
  out += level_name(record.level);
  out += ' ';
  out += record.target.empty() ? std::string_view("<unnamed>") : record.target;
  fmt::format_to(std::back_inserter(out), ":{}: ", record.line.value_or(0));
  out += record.message;
}

}  // namespace vesk_core::logger
