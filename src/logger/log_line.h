// One record as one line of text, for the log files and standard output.
#pragma once

#include <string>

#include "log/log.h"
#include "util/clock.h"

namespace vesk_core::logger {

// Appends "[2024-03-05 10:20:30.123 +01:00] INFO vesk_core::logger:42: message"
// (no line end). A record without module path shows "<unnamed>", without line 0.
// Control characters, hidden characters and bytes that are not UTF-8 in the message are
// escaped (\n, \u{1b}, ...), so that a record is always one line.
void format_log_line(std::string& out, const util::WallTime& now, const Record& record);

}  // namespace vesk_core::logger
