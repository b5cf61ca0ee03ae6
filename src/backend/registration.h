// The registration of a started sensor thread: listed at once when its identity is
// complete, else once the thread has learned it, or given up after a time. Every id
// here is an instance_id.
#pragma once

#include <chrono>

#include "backend/backend.h"

namespace vesk_core::backend {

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

}  // namespace vesk_core::backend
