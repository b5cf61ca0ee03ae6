// What the backend holds of the transports that reach sensors: the Tindrake driver
// context (Qo sensors) and the USB HID context (Ze Rezedi sensors). The sensor families
// implement these; the backend only scans them, opens sensors through them and switches
// their scanning.
#pragma once

#include <vector>

#include "vesk/error.h"
#include "vesk/sensor.h"
#include "vesk/sensor_handler.h"

namespace vesk_core::vesk {

class TindrakeContext {
 public:
  virtual ~TindrakeContext() = default;

  // One identity per Tindrake device the driver lists: transport UsbTindrake, the
  // device interface path as instance id, incomplete until the sensor is opened.
  // Empty while the scanning flag is off. Errors: Win (the driver's device list cannot
  // be had), UsbAllocLayoutError.
  virtual Result<std::vector<SensorId>> scan_devices() = 0;
  // Opens the sensor and returns its handler body. Errors: InvalidSensorBackend (not a
  // UsbTindrake identity), NotFound (no known device has that instance id).
  virtual Result<SensorHandlerBody> start_sensor_handler(SensorId sensor) = 0;

  // The scanning flag: true when the context is built.
  virtual void set_scanning(bool on) = 0;
  virtual bool scanning() const = 0;
};

class UsbHidContext {
 public:
  virtual ~UsbHidContext() = default;

  // The known Ze Rezedi devices after a fresh enumeration (new ones are added only
  // while scanning), with their identities refreshed: transport UsbHidApi. Error:
  // HidApiErrorString.
  virtual Result<std::vector<SensorId>> scan_devices() = 0;
  // Opens the device and returns its handler body. Errors: InvalidSensorBackend (not a
  // UsbHidApi identity), SensorHasDisconnected (unknown device), UnknownOrOther (the
  // device cannot be opened).
  virtual Result<SensorHandlerBody> start_sensor_handler(SensorId sensor) = 0;

  // Stores the flag (true when the context is built) and logs the switch.
  virtual Result<void> set_scanning(bool on) = 0;
  virtual bool scanning() const = 0;
};

}  // namespace vesk_core::vesk
