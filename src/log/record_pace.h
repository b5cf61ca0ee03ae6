// Keeps a kind of log record within a budget a window (so many records, or so many bytes
// of log lines), so that whoever causes them (a client's messages, the serial numbers
// its commands name) cannot fill the log files and every client's queue. What was held
// back in a window is told in one line once the window is over, or at report_now.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.h"
#include "util/clock.h"

namespace vesk_core::logger {

struct PaceLimits {
  std::uint64_t budget = 0;  // what the records of one window may cost together
  util::Duration window{};
};

// What a log line holds beside its record's text, at most: the time, the level, the
// module path, the line number and the line end. A record costs its text and this.
inline constexpr std::uint64_t kLineBytesBesideText = 128;

class RecordPace {
 public:
  // `what` names the records in the counting line, written at Warn to `target`:
  // "Suppressed 7 log records of <what>".
  RecordPace(PaceLimits limits, std::string_view target, std::string what)
      : limits_(limits), target_(target), what_(std::move(what)) {}

  // Whether one more record of this cost may be written at `now`; one that may not is
  // counted. A window opens with the first record after the last one closed.
  bool admit(util::Instant now, std::uint64_t cost = 1);
  // Once the window is over: the counting line, if it held any record back, and a new window.
  void report_held_back(util::Instant now);
  // The counting line of the window still open, if it held any back.
  void report_now();

 private:
  PaceLimits limits_;
  std::string_view target_;
  std::string what_;
  std::optional<util::Instant> window_start_;
  std::uint64_t spent_ = 0;
  std::uint64_t held_back_ = 0;
};

// One record of `target` at `level`, paced by the bytes of its line: written when
// `pace` admits it, else counted. `text` is made only when the level is enabled. True
// when it was written.
template <class Text>
bool write_paced(RecordPace& pace, Level level, std::string_view target, util::Instant now, Text&& text) {
  if (!enabled(level, target)) return false;
  const std::string message = text();
  if (!pace.admit(now, message.size() + kLineBytesBesideText)) return false;
  VESK_LOG_AT(target, level, "{}", message);
  return true;
}

}  // namespace vesk_core::logger
