// The local-time texts of log lines, Log events and rotated file names.
#pragma once

#include <cstdint>
#include <string>

#include "util/clock.h"

namespace vesk_core::logger {

// Days since 1970-01-01 in local time: what "a later calendar day" compares.
std::int64_t local_day(const util::WallTime& time);

// "2024-03-05 10:20:30.123 +01:00"
void append_log_time(std::string& out, const util::WallTime& time);
// "2024-03-05T10:20:30.123+01:00" (the offset is written out also when it is zero)
std::string rfc3339_millis(const util::WallTime& time);
// "2024-03-05_10-20-30"
std::string file_name_time(const util::WallTime& time);

}  // namespace vesk_core::logger
