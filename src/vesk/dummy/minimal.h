// The placeholder backend that stands in for a missing Bluetooth backend: its connect
// operation always fails.
#pragma once

#include "vesk/sensor.h"
#include "wire/error.h"

namespace vesk_core::vesk::dummy {

struct MinimalBackend {};

// Always BackendNotAvailable(UsbTindrake).
vesk::VeskError dummy_connect_sensor(const MinimalBackend& backend, SensorId sensor);

}  // namespace vesk_core::vesk::dummy
