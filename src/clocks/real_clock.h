// The process's real clock: steady_clock, the system's local time zone, precise_sleep.
#pragma once

#include "util/clock.h"

namespace vesk_core::clocks {

const util::Clock& real_clock();

}  // namespace vesk_core::clocks
