// Host instants from Qo sensors' USB frame-counter readings. The frame arithmetic on
// one reading is QoSync's own (vesk/start_time.h); it is defined in sync_time.cpp.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "util/clock.h"
#include "vesk/start_time.h"

namespace vesk_core::sensors::qo_sensor {

// A reading with the number of the USB root hub the sensor is on.
using QoSyncWithHub = std::pair<vesk::QoSync, std::uint8_t>;

// The moment each sensor read its counter: the inquiry's instant plus half its round trip.
std::vector<util::Instant> sync_instants(const std::vector<QoSyncWithHub>& readings);

// One instant per reading, in order: the first reading of each hub keeps its own
// instant; each later one on that hub is placed from the first by their frame difference.
// Readings on the unknown hub (255) are never placed from one another.
std::vector<util::Instant> align_sync_instants(const std::vector<QoSyncWithHub>& readings);

}  // namespace vesk_core::sensors::qo_sensor
