// Whether a sensor that a scan found may connect now, and opening it through the
// context of its transport.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "backend/backend.h"
#include "platform/ui_event.h"

namespace vesk_core::backend {

using AdmittedSensor = std::pair<SensorId, SensorHandlerBody>;

// Nothing when the device is held by another process (the tray is told), when the
// policy holds the sensor back, or when its transport refuses it (logged); otherwise
// the sensor with its handler body. Never fails.
std::optional<AdmittedSensor> create_sensor_handler(VeskBackend& backend, SensorId candidate,
                                                    const UiEventProxy& ui_events);

// The connection policy (a Qo sensor, whatever its transport, and a USB sensor connect
// at once; a Bluetooth one of another maker may be held back: bluetooth_admission.h),
// then the context of its transport. SensorNotReadyToConnect: held back;
// BackendNotAvailable: no context serves its transport.
wire::Result<SensorHandlerBody> connect_sensor(VeskBackend& backend, SensorId candidate);

// A copy of the identity of the first active sensor with that serial number.
std::optional<SensorId> find_active_by_serial(const SensorRegistry& sensors, std::string_view serial_number);

}  // namespace vesk_core::backend
