// Local time zone and the monotonic timer of the operating system.
#pragma once

#include <chrono>
#include <ctime>

#include "util/clock.h"

namespace vesk_core::clocks {

// Offset of local time from UTC at the given moment, daylight saving included.
std::chrono::seconds local_utc_offset(util::SystemTime at);

// Sleeps until the monotonic clock reaches `deadline` (an absolute deadline, so
// interrupted sleeps resume without drift).
void sleep_until(util::Instant deadline);

}  // namespace vesk_core::clocks
