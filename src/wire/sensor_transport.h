// How a sensor is reached.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/debug_text.h"

namespace vesk_core::wire {

enum class SensorTransport : std::uint8_t {
  UsbTindrake,  // a Qo sensor behind the Tindrake vendor driver
  UsbGeneric,   // a USB device reached through libusb
  UsbHidApi,    // a USB HID device (Ze Rezedi)
  Bluetooth,    // a Bluetooth LE sensor
  RozarorUra,   // a RozarorUra spectrometer
};

std::string_view transport_name(SensorTransport transport);

inline void fmt_debug(util::DebugWriter& w, SensorTransport transport) {
  w.raw(transport_name(transport));
}

}  // namespace vesk_core::wire
