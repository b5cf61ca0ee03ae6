// The placeholder backend that stands in for a missing Bluetooth backend: its connect
// operation always fails.
#pragma once

#include "vesk/error.h"
#include "vesk/sensor.h"

namespace vesk_core::vesk::dummy {

struct MinimalBackend {};

// Always BackendNotAvailable(UsbTindrake).
vesk::VeskError dummy_connect_sensor(const MinimalBackend& backend, SensorId sensor);

}  // namespace vesk_core::vesk::dummy
