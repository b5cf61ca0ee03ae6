// The Qo sensor's repeating log lines use the shared throttle (util/log_throttle.h),
// written through the logging facade.
#pragma once

#include <string_view>

#include "log/log.h"
#include "util/log_throttle.h"

namespace vesk_core::sensors::qo_sensor {

// One line of `target` at `level` through `throttle`: written, with the count of the
// lines held back before it, or kept for the record that reports them. `text` is made
// only when the level is enabled.
template <class Text>
void write_throttled(util::LogThrottle& throttle, logger::Level level, std::string_view target, util::Instant now,
                     Text&& text) {
  if (!logger::enabled(level, target)) return;
  if (const auto held_back = throttle.admit(now)) {
    VESK_LOG_AT(target, level, "{}", util::with_held_back_note(text(), *held_back));
  } else {
    throttle.keep_held_back(text());
  }
}

// Writes the record of lines held back in a period that has closed, if any.
inline void write_closed(util::LogThrottle& throttle, logger::Level level, std::string_view target, util::Instant now) {
  if (auto closed = throttle.take_closed(now)) {
    VESK_LOG_AT(target, level, "{}", util::with_held_back_note(closed->last_text, closed->count));
  }
}

}  // namespace vesk_core::sensors::qo_sensor
