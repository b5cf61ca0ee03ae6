// Start-time offsets: how the sample streams of one synchronised start relate in time.
#pragma once

#include <optional>
#include <vector>

#include "backend/start_time.h"
#include "clocks/real_clock.h"
#include "util/clock.h"
#include "util/debug_text.h"
#include "wire/records.h"

namespace vesk_core::backend {


// One offset per record whose start is known, in input order. Qo sensors' starts are
// taken from their frame-counter readings; sensors that started on one frame of one
// hub share a start. A missing or zero sample period gives counts of 0; counts too
// large for 32 bits are the largest 32-bit number.
// `origin`, the origin of earlier offsets of the same start request (streams started
// anew since), counts as a start: offset_us is measured from it when it is the
// earliest, so a lone sensor's new start comes out as its time since then.
std::vector<wire::TimeOffset> compute_start_time_offsets(std::vector<StartTime> records,
                                                   const util::Clock& clock = clocks::real_clock(),
                                                   std::optional<util::Instant> origin = std::nullopt);

// The offsets, and the instant they are measured from (nothing when no record has a
// start): the origin to give the offsets of the same start request later.
struct StartOffsets {
  std::vector<wire::TimeOffset> offsets;
  std::optional<util::Instant> origin;
};
StartOffsets start_offsets(std::vector<StartTime> records, const util::Clock& clock,
                           std::optional<util::Instant> origin = std::nullopt);

}  // namespace vesk_core::backend
