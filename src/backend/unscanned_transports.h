// The transport that the wire vocabulary names but no scan on Linux makes: a Bluetooth
// LE sensor (the service has no Bluetooth backend). Its context stands in the backend's
// list like any other, lists nothing and refuses every sensor, so admission hands a
// Bluetooth identity to it as it hands any other to its own context.
#pragma once

#include <vector>

#include "backend/sensor.h"
#include "backend/sensor_handler.h"
#include "backend/transport_context.h"
#include "wire/error.h"

namespace vesk_core::backend {

class BluetoothPlaceholder final : public TransportContext {
 public:
  // `ble_enabled`: whether the backend counts a Bluetooth LE backend as present.
  explicit BluetoothPlaceholder(bool ble_enabled) : ble_enabled_(ble_enabled) {}

  wire::SensorTransport transport() const override { return wire::SensorTransport::Bluetooth; }
  wire::Result<std::vector<SensorId>> scan_devices() override { return std::vector<SensorId>{}; }
  // BackendNotAvailable(Bluetooth); with Bluetooth LE counted as present, the
  // placeholder's own refusal (connect_without_bluetooth_backend).
  wire::Result<SensorHandlerBody> start_sensor_handler(SensorId sensor) override;
  wire::Result<void> set_scanning(bool on) override {
    scanning_ = on;
    return {};
  }
  bool scanning() const override { return scanning_; }

 private:
  bool ble_enabled_;
  bool scanning_ = false;
};

// Opening a Bluetooth sensor with Bluetooth LE switched on: no backend serves it.
// Always BackendNotAvailable(UsbTindrake), logged.
wire::VeskError connect_without_bluetooth_backend(const SensorId& sensor);

}  // namespace vesk_core::backend
