// Whether a sensor that a scan found may connect now, and opening it through the
// context of its transport.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "util/ui_event.h"
#include "vesk/backend.h"

namespace vesk_core::vesk {

// A pending entry still holds a Bluetooth sensor back this long after its deadline.
inline constexpr std::uint32_t kPendingAfterDeadlineMs = 3000;

using AdmittedSensor = std::pair<SensorId, SensorHandlerBody>;

// Nothing when the device is held by another process (the tray is told), when the
// policy holds the sensor back, or when its transport refuses it (logged); otherwise
// the sensor with its handler body. Never fails.
std::optional<AdmittedSensor> create_sensor_handler(VeskBackend& backend, SensorId candidate,
                                                    const UiEventProxy& ui_events);

// The connection policy (a Qo sensor, whatever its transport, and a USB sensor connect
// at once; a Bluetooth one of another maker may be held back), then the context of its
// transport. SensorNotReadyToConnect: held back;
// BackendNotAvailable: no context serves its transport.
Result<SensorHandlerBody> connect_sensor(VeskBackend& backend, SensorId candidate);

// A copy of the identity of the first active sensor with that serial number.
std::optional<SensorId> find_active_by_serial(const std::vector<ActiveSensor>& active_sensors,
                                              std::string_view serial_number);

// Drops the pending entries that can no longer hold anything back.
void prune_pending_sensors(VeskBackend& backend);

// Whether a pending entry still holds its sensor back at `now`.
bool still_holds_back(const PendingSensor& pending, util::Instant now);

// Admission's two ends, which the Bluetooth policy (unscanned_transports.h) takes too:
// the sensor pending for kPendingDelay (SensorNotReadyToConnect), or opened through the
// context serving its transport (BackendNotAvailable when none does).
Result<SensorHandlerBody> hold_back_sensor(VeskBackend& backend, SensorId candidate);
Result<SensorHandlerBody> spawn_sensor_handler(VeskBackend& backend, SensorId candidate);

}  // namespace vesk_core::vesk
