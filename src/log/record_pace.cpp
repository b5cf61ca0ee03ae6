/*
 * Charges each record's cost to the current window, counting refusals until the window is closed
 * and reported.
 */
#include "log/record_pace.h"

namespace vesk_core::logger {

bool RecordPace::admit(util::Instant now, std::uint64_t cost) {
  report_held_back(now);
  if (!window_start_) window_start_ = now;
  // The subtraction cannot wrap, as spent_ never exceeds budget: with 8 of 10 spent, cost 2
  // passes, 3 does not.
  if (cost <= limits_.budget - spent_) {
    spent_ += cost;
    return true;
  }
  ++held_back_;
  return false;
}

void RecordPace::report_held_back(util::Instant now) {
  if (window_start_ && now - *window_start_ >= limits_.window) report_now();
}

void RecordPace::report_now() {
  if (held_back_ > 0) VESK_LOG_AT(target_, Level::Warn, "Suppressed {} log records of {}", held_back_, what_);
  window_start_.reset();
  spent_ = 0;
  held_back_ = 0;
}

}  // namespace vesk_core::logger
