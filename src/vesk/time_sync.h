// Start-time offsets: how the sample streams of one synchronised start relate in time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/debug_text.h"
#include "vesk/start_time.h"

namespace vesk_core::util {
class JsonWriter;
}

namespace vesk_core::vesk {

struct TimeOffset {
  std::string sensor_id;
  std::uint32_t offset_us = 0;      // from the earliest start to this sensor's start
  std::uint32_t samples_n = 0;      // periods this sensor started before the reference
  std::uint32_t pad_samples_n = 0;  // periods this sensor started after the reference

  bool operator==(const TimeOffset&) const = default;
};

// One offset per record whose start is known, in input order. Qo sensors' starts are
// taken from their frame-counter readings; sensors that started on one frame of one
// hub share a start. A missing or zero sample period gives counts of 0.
std::vector<TimeOffset> compute_start_time_offsets(std::vector<StartTime> records,
                                                   const util::Clock& clock = util::real_clock());

void fmt_debug(util::DebugWriter& w, const TimeOffset& v);
void write_json(util::JsonWriter& json, const TimeOffset& v);

}  // namespace vesk_core::vesk
