// Keeps one repeating log line to at most one per period, counting the lines it held
// back, so a broken sensor cannot flood the log files and every client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/clock.h"

namespace vesk_core::util {

class LogThrottle {
 public:
  LogThrottle() = default;
  explicit LogThrottle(Duration period) : period_(period) {}

  // Whether the line may be written at `now`; if so, how many were held back since the
  // last one written.
  std::optional<std::uint64_t> admit(Instant now);

 private:
  Duration period_ = std::chrono::seconds(1);
  std::optional<Instant> last_written_;
  std::uint64_t held_back_ = 0;
};

// The text appended to an admitted line that follows held-back ones; empty for none.
std::string held_back_note(std::uint64_t held_back);

}  // namespace vesk_core::util
