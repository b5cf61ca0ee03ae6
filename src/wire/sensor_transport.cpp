/*
 * Names a transport by using its enum value as an index, so the table must keep the enum's order.
 */
#include "wire/sensor_transport.h"

#include <cstddef>

namespace vesk_core::wire {

std::string_view transport_name(SensorTransport transport) {
  static constexpr std::string_view names[] = {"UsbTindrake", "UsbGeneric", "UsbHidApi",
                                               "Bluetooth", "RozarorUra"};
  return names[static_cast<std::size_t>(transport)];
}

}  // namespace vesk_core::wire
