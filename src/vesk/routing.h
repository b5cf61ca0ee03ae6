// Reaching the sensor threads once they run: messages to all or one of them, the
// device-information request and the registration of a started thread. Every id here
// is an instance_id.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "vesk/backend.h"

namespace vesk_core::vesk {

// A copy of the message to every sensor thread, in list order, stopping at the first
// thread that is gone: the result is SensorHasDisconnected with its id (its thread
// reports its end on sensor_disconnects itself, once). A StartSampling or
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

// Registers a sensor whose thread has just started. A complete identity is listed at
// once: its ActiveSensor is appended and the device information sent (the result is
// send_devices_info's). One whose instance id runs already is refused (a Warn line; the
// channel ends are released). Otherwise the entry is appended unlisted and check_registrations
// lists it once the thread has learned the identity, so the loop goes on meanwhile.
wire::Result<void> register_sensor(VeskBackend& backend, SensorId sensor, util::Sender<SensorMessage> sensor_commands,
                             util::Receiver<SensorResponse> sensor_responses, StartedBy started_by);

// The loop looks at waiting registrations at least this often.
inline constexpr util::Duration kIdentityPoll = std::chrono::milliseconds(100);

// One look at every waiting registration: an identity now complete is listed and
// announced; one still incomplete 31 x 100 ms after its start, or whose thread has
// ended, is given up (the thread is told to close, the sensor is held back,
// SensorNotReadyToConnect is logged).
void check_registrations(VeskBackend& backend);

// The error line of a sensor that could not be connected, as its starter words it.
void report_failed_start(const SensorId& sensor, StartedBy started_by, const wire::VeskError& error);

}  // namespace vesk_core::vesk
