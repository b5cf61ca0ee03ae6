// FakeClock has the on-sleep step now; this name stays for one transition.
#pragma once

#include "support/fake_clock.h"

namespace vesk_test {
using SteppingClock = FakeClock;
}  // namespace vesk_test
