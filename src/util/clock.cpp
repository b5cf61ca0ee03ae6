/*
 * Turns clock readings into clamped durations and millisecond counts, with negative spans becoming
 * zero.
 */
#include "util/clock.h"

namespace vesk_core::util {

std::uint32_t whole_millis_u32(Duration duration) {
  if (duration <= Duration::zero()) return 0;
  // Split for the sum below: 1.5 s is 1 second and 500,000,000 ns, giving 1500.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanos = (duration - secs).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs.count()) * 1000u +
                                    static_cast<std::uint64_t>(nanos) / 1000000u);
}

Duration saturating_elapsed(Instant from, Instant to) {
  return to > from ? to - from : Duration::zero();
}

}  // namespace vesk_core::util
