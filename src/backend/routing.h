// Reaching the sensor threads once they run: messages to all or one of them and the
// device-information request. Every id here is an instance_id.
#pragma once

#include <string_view>
#include <vector>

#include "backend/backend.h"

namespace vesk_core::backend {

// A copy of the message to every sensor thread, in list order, past any thread that is
// gone: the result is SensorHasDisconnected with the first such id (its thread reports
// its end on sensor_disconnects itself, once). A StartSampling or
// ConfigureDevice naming a serial number no sensor has logs a Warn.
wire::Result<void> forward_to_sensors(VeskBackend& backend, SensorMessage message);
// The message to the first sensor with that id; an unknown id succeeds silently.
// A thread that is gone is handled as by forward_to_sensors.
wire::Result<void> forward_to_sensor(VeskBackend& backend, std::string_view instance_id, SensorMessage message);

// The DevicesInfo event listing the active sensors, then a device-information request
// to each of them (a lost one is logged). Errors: WebsocketError (no event channel).
wire::Result<void> send_devices_info(VeskBackend& backend);
// send_devices_info once a listed sensor has been removed: the list that answered the
// loss's report may have gone out before the removal. A failure is logged.
void send_devices_info_after_removal(VeskBackend& backend);

}  // namespace vesk_core::backend
