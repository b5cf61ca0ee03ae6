/*
 * Refuses each Bluetooth sensor start with a BackendNotAvailable error; the flag given at
 * construction decides only which transport that error names.
 */
#include "backend/unscanned_transports.h"

#include "log/log.h"

namespace vesk_core::backend {

namespace {
constexpr std::string_view log_target = "vesk_core::backend::dummy::minimal";
}  // namespace

wire::Result<SensorHandlerBody> BluetoothPlaceholder::start_sensor_handler(SensorId sensor) {
  if (!ble_enabled_) return wire::fail(wire::VeskError::BackendNotAvailable(wire::SensorTransport::Bluetooth));
  // Reached only with ble_enabled_ set; the call logs the attempt before handing back its error.
  return wire::fail(connect_without_bluetooth_backend(sensor));
}

wire::VeskError connect_without_bluetooth_backend(const SensorId& sensor) {
  VLOG_ERROR("Attempt to connect sensor ('{}') using the Tindrake USB driver", util::dbg(sensor));
  return wire::VeskError::BackendNotAvailable(wire::SensorTransport::UsbTindrake);
}

}  // namespace vesk_core::backend
