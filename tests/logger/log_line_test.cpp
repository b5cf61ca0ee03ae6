/*
 * Pins the text forms the logger produces: the log line, the event time stamp, the names of log
 * files and the stem taken from an executable's path. Times are built from a local reading and an
 * offset, and the expected text must show that same reading again. The inputs sit at the edges,
 * such as negative and half-hour offsets, an absent line number, an empty module and control
 * characters.
 */
#include "logger/log_line.h"

#include <gtest/gtest.h>

#include "logger/log_files.h"
#include "logger/log_time.h"

namespace {

using namespace std::chrono;
using vesk_core::logger::Level;
using vesk_core::logger::Record;
using vesk_core::util::WallTime;

// The wall time whose local reading is the given one at the given offset.
WallTime local(sys_days day, milliseconds in_day, seconds offset) {
  // WallTime holds the UTC instant beside the offset, so the offset is subtracted. 10:20:30.005 at
  // +01:00 is stored as 09:20:30.005, and 23:59:59.999 on 31 December at -03:30 as 03:29:59.999 on
  // 1 January, which must still print as the old year.
  return WallTime{day + in_day - offset, offset};
}

std::string line_of(const WallTime& now, const Record& record) {
  std::string out;
  vesk_core::logger::format_log_line(out, now, record);
  return out;
}

TEST(LogLine, FormatsTimeLevelModuleLineAndMessage) {
  struct Case {
    WallTime now;
    Record record;
    std::string expected;
  };
  // An absent line prints as 0 and an empty module as <unnamed>, while the source path is not
  // printed. An offset of minus thirty minutes must keep its sign although its hour is zero. Line
  // ends in a message are escaped, so one record stays one line.
  const Case cases[] = {
      {local(2024y / 3 / 5, hours(10) + minutes(20) + seconds(30) + milliseconds(5), hours(1)),
       {Level::Info, "vesk_core::logger", "src/logger/x.cpp", 42, "hello"},
       "[2024-03-05 10:20:30.005 +01:00] INFO vesk_core::logger:42: hello"},
      {local(2023y / 12 / 31, hours(23) + minutes(59) + seconds(59) + milliseconds(999),
             -(hours(3) + minutes(30))),
       {Level::Error, "vesk_core::backend", nullptr, std::nullopt, "a: b"},
       "[2023-12-31 23:59:59.999 -03:30] ERROR vesk_core::backend:0: a: b"},
      {local(2024y / 1 / 2, milliseconds(70), seconds(0)),
       {Level::Warn, "", nullptr, 7, ""},
       "[2024-01-02 00:00:00.070 +00:00] WARN <unnamed>:7: "},
      {local(2024y / 6 / 1, hours(8), -minutes(30)),
       {Level::Debug, "m", "f", 1, "x"},
       "[2024-06-01 08:00:00.000 -00:30] DEBUG m:1: x"},
      {local(2024y / 6 / 1, hours(8), hours(14)),
       {Level::Trace, "m", "f", 4294967295u, "multi\nline"},
       "[2024-06-01 08:00:00.000 +14:00] TRACE m:4294967295: multi\\nline"},
      // Controls escaped; quotes, backslashes and other UTF-8 text as they are.
      {local(2024y / 6 / 1, hours(8), hours(0)),
       {Level::Warn, "m", "f", 2, "Leftover: \"+0,12\r\n\x1b[2J\t\\\" caf\xc3\xa9 \xff"},
       "[2024-06-01 08:00:00.000 +00:00] WARN m:2: Leftover: \"+0,12\\r\\n\\u{1b}[2J\\t\\\" caf\xc3\xa9 \\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_of(c.now, c.record), c.expected);
}

TEST(LogLine, SubMillisecondsAreCutNotRounded) {
  // This is one nanosecond short of a full second; rounding would print 00:00:01.000.
  const WallTime now{sys_days{2024y / 3 / 5} + nanoseconds(999'999'999), seconds(0)};
  EXPECT_EQ(line_of(now, {Level::Info, "m", nullptr, 1, "x"}),
            "[2024-03-05 00:00:00.999 +00:00] INFO m:1: x");
}

TEST(LogTime, EventAndFileNameForms) {
  const WallTime now = local(2024y / 3 / 5, hours(1) + minutes(2) + seconds(3) + milliseconds(40),
                             -hours(5));
  EXPECT_EQ(vesk_core::logger::rfc3339_millis(now), "2024-03-05T01:02:03.040-05:00");
  EXPECT_EQ(vesk_core::logger::rfc3339_millis(local(2024y / 3 / 5, hours(0), seconds(0))),
            "2024-03-05T00:00:00.000+00:00");
  EXPECT_EQ(vesk_core::logger::file_name_time(now), "2024-03-05_01-02-03");
  EXPECT_EQ(vesk_core::logger::rotated_log_file_name("vesk", now), "vesk_r2024-03-05_01-02-03.log");
  // The number goes between the time and the extension, which gives a second file of the same
  // second its own name.
  EXPECT_EQ(vesk_core::logger::rotated_log_file_name("vesk", now, 2),
            "vesk_r2024-03-05_01-02-03-2.log");
  EXPECT_EQ(vesk_core::logger::current_log_file_name("vesk"), "vesk_rCURRENT.log");
}

TEST(LogTime, CalendarDayIsLocal) {
  // 23:30 UTC on the 4th is already the 5th at +01:00.
  const auto utc = sys_days{2024y / 3 / 4} + hours(23) + minutes(30);
  EXPECT_EQ(vesk_core::logger::local_day({utc, hours(1)}),
            vesk_core::logger::local_day({sys_days{2024y / 3 / 5}, seconds(0)}));
  // Consecutive local days differ by exactly one, so day numbers can be subtracted to get an age
  // in days.
  EXPECT_EQ(vesk_core::logger::local_day({utc, seconds(0)}) + 1,
            vesk_core::logger::local_day({utc, hours(1)}));
}

TEST(LogFiles, StemOfTheExecutable) {
  EXPECT_EQ(vesk_core::logger::log_file_stem("/usr/bin/vesk-core"), "vesk-core");
  EXPECT_EQ(vesk_core::logger::log_file_stem("/opt/app.bin"), "app");
  // Linux appends " (deleted)" to the path of a running program whose file has been removed or
  // replaced.
  EXPECT_EQ(vesk_core::logger::log_file_stem("/opt/vesk (deleted)"), "vesk");
  // The root path has no file name to take a stem from, so a fixed fallback is used.
  EXPECT_EQ(vesk_core::logger::log_file_stem("/"), "rs");
  EXPECT_EQ(vesk_core::logger::log_file_stem(), "test_logger");
}

}  // namespace
