/*
 * Turns a UTC time and its offset into local calendar fields, and those into the texts for log
 * lines, file names and RFC 3339. All of it uses the offset carried in the WallTime and never asks
 * the system for a time zone, so the same input gives the same text on every machine.
 */
#include "logger/log_time.h"

#include <chrono>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

namespace vesk_core::logger {

namespace {

struct LocalFields {
  int year;
  unsigned month, day, hour, minute, second, millis;
};

// The sum is good for calendar arithmetic only, not as a moment in time: 23:30 UTC at +01:00
// becomes 00:30 of the next day.
std::chrono::system_clock::duration local_since_epoch(const util::WallTime& time) {
  return time.utc.time_since_epoch() + time.utc_offset;
}

LocalFields local_fields(const util::WallTime& time) {
  using namespace std::chrono;
  const auto local = local_since_epoch(time);
  // Rounding down, not towards zero, keeps the time within the day positive before 1970 too: one
  // second before the epoch is day -1 at 23:59:59.
  const auto day = floor<days>(local);
  const year_month_day date{sys_days{day}};
  const auto in_day = local - day;
  const auto ms = duration_cast<milliseconds>(in_day).count();
  return LocalFields{static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()),
                     static_cast<unsigned>(ms / 3600000),
                     static_cast<unsigned>(ms / 60000 % 60),
                     static_cast<unsigned>(ms / 1000 % 60),
                     static_cast<unsigned>(ms % 1000)};
}

// "+hh:mm" / "-hh:mm"; seconds of an offset are dropped.
void append_offset(std::string& out, std::chrono::seconds offset) {
  // The sign is written once and the parts come from the magnitude: -19800 seconds gives "-05:30".
  const long long total = offset.count();
  const long long magnitude = std::llabs(total);
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", total < 0 ? '-' : '+',
                 magnitude / 3600, magnitude / 60 % 60);
}

}  // namespace

std::int64_t local_day(const util::WallTime& time) {
  return std::chrono::floor<std::chrono::days>(local_since_epoch(time)).count();
}

void append_log_time(std::string& out, const util::WallTime& time) {
  const LocalFields f = local_fields(time);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} ", f.year,
                 f.month, f.day, f.hour, f.minute, f.second, f.millis);
  append_offset(out, time.utc_offset);
}

std::string rfc3339_millis(const util::WallTime& time) {
  const LocalFields f = local_fields(time);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", f.year, f.month,
                                f.day, f.hour, f.minute, f.second, f.millis);
  append_offset(out, time.utc_offset);
  return out;
}

std::string file_name_time(const util::WallTime& time) {
  const LocalFields f = local_fields(time);
  // No colons, and fixed widths: the result has the 19 characters that the pruning in
  // log_files.cpp expects, and it sorts by time as plain text.
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", f.year, f.month, f.day, f.hour,
                     f.minute, f.second);
}

}  // namespace vesk_core::logger
