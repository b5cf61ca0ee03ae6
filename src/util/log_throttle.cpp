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

std::string held_back_note(std::uint64_t held_back) {
  if (held_back == 0) return {};
  return fmt::format(" ({} similar lines suppressed)", held_back);
}

}  // namespace vesk_core::util
