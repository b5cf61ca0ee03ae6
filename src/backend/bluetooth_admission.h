// Whether a Bluetooth sensor of another maker than the Qo sensors' may be opened now:
// not while the same device is connected, or may soon be, another way.
#pragma once

#include "backend/sensor.h"
#include "backend/sensor_registry.h"
#include "util/clock.h"
#include "wire/error.h"

namespace vesk_core::backend {

enum class BluetoothAdmission { Open, HoldBack };

// Open; HoldBack while the same serial number is connected over USB, a Ze Rezedi sensor
// is still initialising, or another of its family runs and its serial number is still
// pending at `now`. Errors: SensorNotReadyToConnect (the sensor with that serial number
// is still learning its identity; nothing is held back), InvalidParameters (connected
// over Bluetooth already). Each decision is logged as it is reached.
wire::Result<BluetoothAdmission> bluetooth_admission(const SensorRegistry& sensors, const SensorId& candidate,
                                               util::Instant now);

}  // namespace vesk_core::backend
