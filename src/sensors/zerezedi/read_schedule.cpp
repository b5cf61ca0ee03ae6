/*
 * Spaces the reads of a sampling task and dates its first sample. due and after_read each work out
 * the step anew, so the grid stays even only while both are given the same period.
 */
#include "sensors/zerezedi/read_schedule.h"

#include <chrono>
#include <limits>

namespace vesk_core::sensors::zerezedi {

using std::chrono::microseconds;

util::Duration read_step(std::uint32_t period_us) {
  if (period_us == 0) return microseconds(kReadIntervalUs);
  // A period of 20000 goes twice into 50000, for a step of 40000; one of 80000 is its own step.
  const std::uint64_t periods = period_us >= kReadIntervalUs ? 1 : kReadIntervalUs / period_us;
  return microseconds(static_cast<std::int64_t>(periods * period_us));
}

bool ReadGrid::due(util::Instant now, std::uint32_t period_us) const {
  return !mark_ || now - *mark_ >= read_step(period_us);
}

void ReadGrid::after_read(util::Instant now, std::uint32_t period_us) {
  const util::Duration step = read_step(period_us);
  if (!mark_) {
    mark_ = now - step / 2;
    return;
  }
  if (now <= *mark_) return;
  // With a step of 40 ms, a read 95 ms after the mark moves it by 80, so the next one is due 25 ms
  // later.
  mark_ = *mark_ + ((now - *mark_) / step) * step;
}

util::Instant estimated_start_time(util::Instant sampling_start, util::Instant now, std::size_t n,
                                   std::uint32_t period_us) {
  if (now <= sampling_start || n <= 1) return std::max(sampling_start, now);
  const auto elapsed_us = static_cast<std::uint64_t>(std::chrono::duration_cast<microseconds>(now - sampling_start).count());
  const std::uint64_t periods = n - 1;
  // (n - 1) * period in 64 bits; anything reaching back past the start is the start.
  if (period_us != 0 && periods > elapsed_us / period_us) return sampling_start;
  // The division above keeps this product within elapsed_us, so it cannot overflow.
  const std::uint64_t back_us = periods * period_us;
  if (back_us >= elapsed_us) return sampling_start;
  return now - microseconds(static_cast<std::int64_t>(back_us));
}

}  // namespace vesk_core::sensors::zerezedi
