// The drop counter: integer counts of one sensor, repeated while the sensor is quiet.
#pragma once

#include <cstdint>
#include <optional>

#include "sensors/zerezedi/zr_device.h"
#include "sensors/zerezedi/zr_measurement.h"
#include "util/clock.h"
#include "wire/error.h"

namespace vesk_core::sensors::zerezedi::devices {

struct DropCounterState {
  std::int32_t last_count = 0;     // the last count the sensor sent
  std::uint8_t sensor_number = 1;  // the sensor whose counts are reported
};

// The block one read reports. A packet with counts is taken as it is and its last count
// remembered; an empty packet gives nothing; no packet gives the last count once for
// every whole period elapsed since the read mark (none for a period of 0).
std::optional<ZeRezediIntValues> choose_drop_counts(DropCounterState& state,
                                                    std::optional<ZeRezediIntValues> packet,
                                                    util::Duration since_mark, std::uint32_t period_us);

// Default sensors, every present slot at 50000 µs typical and 700 maximum, 50000 µs;
// then exactly one sensor must be present (InvalidParameters otherwise).
wire::Result<void> drop_counter_init(DropCounterState& state, ZRDevice& device);

// One integer packet read, or the last count repeated while the sensor is quiet.
wire::Result<ZeRezediSamples> read_drop_counts(DropCounterState& state, ZRDevice& device, util::Instant since,
                                               const util::Clock& clock);

}  // namespace vesk_core::sensors::zerezedi::devices
