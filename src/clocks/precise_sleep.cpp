/*
 * Turns a relative sleep into an absolute deadline for sleep_until.
 */
#include "clocks/precise_sleep.h"

#include "clocks/local_time.h"

namespace vesk_core::clocks {

void precise_sleep(util::Duration duration) {
  if (duration <= util::Duration::zero()) return;
  const util::Instant now = std::chrono::steady_clock::now();
  // Compared by subtraction, because now + duration itself could overflow.
  const util::Instant deadline =
      duration > util::Instant::max() - now ? util::Instant::max() : now + duration;
  sleep_until(deadline);
}

}  // namespace vesk_core::clocks
