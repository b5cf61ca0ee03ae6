/*
 * Turns a duration into a steady-clock deadline and sleeps until then.
 */
#include "util/precise_sleep.h"

#include "platform/local_time.h"

namespace vesk_core::util {

void precise_sleep(Duration duration) {
  if (duration <= Duration::zero()) return;
  const Instant now = std::chrono::steady_clock::now();
  // The sum would overflow for a very long duration, so the deadline is capped.
  const Instant deadline =
      duration > Instant::max() - now ? Instant::max() : now + duration;
  platform::sleep_until(deadline);
}

}  // namespace vesk_core::util
