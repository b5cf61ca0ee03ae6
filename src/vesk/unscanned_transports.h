// Transports that the wire vocabulary names but no scan on Linux makes: a Bluetooth LE
// sensor (the service has no Bluetooth backend) and a USB device through libusb as such
// (the libusb context lists none; Qo sensors open through the Tindrake context). Their
// paths are kept here and answer an identity of either kind as the service always has,
// should one reach admission; no sensor that a scan finds comes this way.
#pragma once

#include "vesk/sensor.h"
#include "vesk/sensor_handler.h"
#include "wire/error.h"

namespace vesk_core::vesk {

struct VeskBackend;

// Admission of a Bluetooth sensor: refused while it is connected over Bluetooth already;
// held back while the same device is connected over USB, or may soon be (a Ze Rezedi
// sensor still initialising, another of its family still pending); otherwise opened.
Result<SensorHandlerBody> admit_bluetooth_sensor(VeskBackend& backend, SensorId candidate);

// Opening a Bluetooth sensor with Bluetooth LE switched on: no backend serves it.
// Always BackendNotAvailable(UsbTindrake), logged.
VeskError connect_without_bluetooth_backend(const SensorId& sensor);

// The libusb context's open: it opens no sensor. Always InvalidSensorBackend, logged.
Result<SensorHandlerBody> refuse_libusb_open(const SensorId& sensor);

}  // namespace vesk_core::vesk
