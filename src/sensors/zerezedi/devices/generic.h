// Start-up of the types without code of their own, and of sensors of unknown types.
#pragma once

#include "sensors/zerezedi/devices/device_types.h"
#include "sensors/zerezedi/zr_device.h"
#include "wire/error.h"

namespace vesk_core::sensors::zerezedi::devices {

// The device's default sensors, the type's slot override, then the type's period.
wire::Result<void> default_init(const ZeRezediDeviceType& type, ZRDevice& device);

// A Warn naming the sensor, then the default start-up at 50000 µs.
wire::Result<void> generic_init(ZRDevice& device);

}  // namespace vesk_core::sensors::zerezedi::devices
