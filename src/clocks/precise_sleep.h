// The sleep of every polling loop, precise to well under a millisecond.
#pragma once

#include "util/clock.h"

namespace vesk_core::clocks {

// Sleeps for `duration` against an absolute monotonic deadline. Zero or negative
// durations return at once; a duration beyond the clock's range sleeps until its end.
void precise_sleep(util::Duration duration);

}  // namespace vesk_core::clocks
