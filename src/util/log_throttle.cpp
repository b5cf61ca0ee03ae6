/*
 * Writes the first line, then at most one per period, and counts the rest. After the period,
 * whichever of admit and take_closed runs first hands out the count and zeroes it, so no held-back
 * line is reported twice.
 */
#include "util/log_throttle.h"

#include <fmt/format.h>

namespace vesk_core::util {

std::optional<std::uint64_t> LogThrottle::admit(Instant now) {
  if (last_written_ && now - *last_written_ < period_) {
    ++held_back_;
    return std::nullopt;
  }
  last_written_ = now;
  const std::uint64_t held_back = held_back_;
  held_back_ = 0;
  return held_back;
}

std::optional<LogThrottle::HeldBack> LogThrottle::take_closed(Instant now) {
  if (held_back_ == 0 || !last_written_ || now - *last_written_ < period_) return std::nullopt;
  HeldBack closed{held_back_, std::move(held_back_text_)};
  held_back_ = 0;
  held_back_text_.clear();
  // With no last written time, the next admit passes at once and starts a new period.
  last_written_.reset();
  return closed;
}

std::string held_back_note(std::uint64_t held_back) {
  if (held_back == 0) return {};
  return fmt::format(" ({} similar lines suppressed)", held_back);
}

std::string with_held_back_note(std::string_view text, std::uint64_t held_back) {
  const bool newline = !text.empty() && text.back() == '\n';
  // Taken off here and put back after the note, so that the note ends the same line.
  if (newline) text.remove_suffix(1);
  std::string out = fmt::format("{}{}", text, held_back_note(held_back));
  if (newline) out += '\n';
  return out;
}

}  // namespace vesk_core::util
