// Start-time offsets: how the sample streams of one synchronised start relate in time.
#pragma once

#include <vector>

#include "clocks/real_clock.h"
#include "util/clock.h"
#include "util/debug_text.h"
#include "vesk/start_time.h"
#include "wire/records.h"

namespace vesk_core::vesk {


// One offset per record whose start is known, in input order. Qo sensors' starts are
// taken from their frame-counter readings; sensors that started on one frame of one
// hub share a start. A missing or zero sample period gives counts of 0.
std::vector<wire::TimeOffset> compute_start_time_offsets(std::vector<StartTime> records,
                                                   const util::Clock& clock = clocks::real_clock());

}  // namespace vesk_core::vesk
