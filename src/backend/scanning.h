// Finding sensors: the scan of the transports, the connection pass of
// ConnectNewSensors, the connection of one visible sensor by id, and the switch that
// turns sensor detection on and off on every transport.
#pragma once

#include <string_view>
#include <vector>

#include "backend/backend.h"
#include "backend/sensor_threads.h"
#include "platform/ui_event.h"

namespace vesk_core::backend {

// Refreshes the identities, scans every transport in turn while scanning is on, and
// hands the result to the registry (its visible and vanished sensors); a copy of the
// visible sensors. The first failing transport's error is returned.
wire::Result<std::vector<SensorId>> get_current_sensors(VeskBackend& backend);

// Scans, closes and removes the sensors that vanished, and admits and starts every
// sensor found that is not yet active (none while scanning is off). Errors end the backend loop: the scan's error,
// BackendFailed when a driver-status reply cannot be sent or a thread cannot start.
wire::Result<void> connect_new_sensors(VeskBackend& backend, const UiEventProxy& ui_events, SensorThreadScope& scope);

// Connects the visible sensor with that instance id, if scanning is on, there is one
// and it is not active already (else nothing changes). A scan failure is dropped. Errors: a sensor
// thread that cannot start.
wire::Result<void> connect_by_serial(VeskBackend& backend, std::string_view instance_id, const UiEventProxy& ui_events,
                               SensorThreadScope& scope);

// Switches sensor detection on every transport in turn; the first one that fails
// leaves the rest as they were and gives its error.
wire::Result<void> set_scanning(VeskBackend& backend, bool on);

}  // namespace vesk_core::backend
