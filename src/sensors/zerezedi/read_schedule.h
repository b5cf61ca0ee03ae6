// When a sampling Ze Rezedi device task reads, and where its first sample lies in time.
//
// Reads are spaced by a read step of whole periods close to kReadIntervalUs, on a fixed
// grid that does not drift with the time a read takes: the first read with samples sets
// the grid half a step back, later reads move it forward by whole steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "util/clock.h"

namespace vesk_core::sensors::zerezedi {

// Target interval between two reads.
inline constexpr std::uint32_t kReadIntervalUs = 50'000;

// The period times max(kReadIntervalUs / period, 1), in whole numbers. A period of 0
// (never set by the device code, but not divided by either) gives kReadIntervalUs.
util::Duration read_step(std::uint32_t period_us);

class ReadGrid {
 public:
  // Forgets the grid: the next read is due at once.
  void reset() { mark_.reset(); }
  const std::optional<util::Instant>& mark() const { return mark_; }

  // A read is due without a grid, or once a whole step has passed since its mark.
  bool due(util::Instant now, std::uint32_t period_us) const;
  // After a read that had samples: without a grid the mark becomes now minus half a
  // step, else the last grid point not after now.
  void after_read(util::Instant now, std::uint32_t period_us);

 private:
  std::optional<util::Instant> mark_;
};

// The host instant of the first of n samples waiting at the first read: now minus
// (n - 1) periods, never before the start request. Computed without overflow.
util::Instant estimated_start_time(util::Instant sampling_start, util::Instant now, std::size_t n,
                                   std::uint32_t period_us);

}  // namespace vesk_core::sensors::zerezedi
