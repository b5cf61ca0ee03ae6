// Repeating log lines through the shared throttle (util/log_throttle.h), written through
// the logging facade: at most one a period, and the count of those held back once the
// period is over.
#pragma once

#include <string_view>

#include "log/log.h"
#include "util/log_throttle.h"

namespace vesk_core::logger {

// One line of `target` at `level` through `throttle`: written, with the count of the
// lines held back before it, or kept for the record that reports them. `text` is made
// only when the level is enabled. True when the line was written.
template <class Text>
bool write_throttled(util::LogThrottle& throttle, Level level, std::string_view target, util::Instant now,
                     Text&& text) {
  if (!enabled(level, target)) return false;
  if (const auto held_back = throttle.admit(now)) {
    VESK_LOG_AT(target, level, "{}", util::with_held_back_note(text(), *held_back));
    return true;
  }
  throttle.keep_held_back(text());
  return false;
}

// Writes the record of lines held back in a period that has closed, if any; true when
// it wrote one.
inline bool write_closed(util::LogThrottle& throttle, Level level, std::string_view target, util::Instant now) {
  auto closed = throttle.take_closed(now);
  if (!closed) return false;
  VESK_LOG_AT(target, level, "{}", util::with_held_back_note(closed->last_text, closed->count));
  return true;
}

}  // namespace vesk_core::logger
