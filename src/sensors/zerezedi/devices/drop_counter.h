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

// The block one read reports. Counts read are taken as they are and the last one
// remembered; a packet without counts gives nothing; no packet gives the last count once
// for every whole period elapsed since the read mark, once the sensor has been quiet for
// more than a read step (a fast sensor's next packet may still cover that time; none
// for a period of 0).
std::optional<ZeRezediIntValues> choose_drop_counts(DropCounterState& state,
                                                    std::optional<ZeRezediIntValues> packet,
                                                    util::Duration since_mark, std::uint32_t period_us);

// Default sensors, every present slot at 50000 µs typical and 700 maximum, 50000 µs;
// then exactly one sensor must be present (InvalidParameters otherwise).
wire::Result<void> drop_counter_init(DropCounterState& state, ZRDevice& device);

// Every count waiting (the integer read of measurement_packet.h), or the last count
// repeated while the sensor is quiet.
wire::Result<ZeRezediSamples> read_drop_counts(DropCounterState& state, ZRDevice& device, util::Instant since,
                                               const util::Clock& clock);

}  // namespace vesk_core::sensors::zerezedi::devices
