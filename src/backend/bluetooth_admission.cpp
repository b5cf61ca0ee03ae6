/*
 * Decides on a Bluetooth candidate by comparing it with the active sensors in the registry, which
 * it reads and does not change. The tests run from the most specific to the most general: the same
 * serial number, then a Ze Rezedi HID sensor still initialising, then a running sensor of the same
 * family. The first one that applies settles the answer, so their order is part of the policy.
 */
#include "backend/bluetooth_admission.h"

#include <vector>

#include "log/log.h"
#include "wire/zerezedi/usb_ids.h"

namespace vesk_core::backend {

namespace {
constexpr std::string_view log_target = "vesk_core::backend";

bool is_initialising_ze_rezedi(const SensorId& id) {
  return id.transport == wire::SensorTransport::UsbHidApi && id.vendor_id == wire::zerezedi::kZeRezediVendorId &&
         id.product_id == wire::zerezedi::kZeRezediProductId && id.is_incomplete();
}

}  // namespace

wire::Result<BluetoothAdmission> bluetooth_admission(const SensorRegistry& sensors, const SensorId& candidate,
                                               util::Instant now) {
  VLOG_DEBUG("Checking for USB connection of a USB & BLE sensor ...");
  if (const ActiveSensor* connected = sensors.find_active_by_serial(candidate.serial_number)) {
    VLOG_DEBUG("Found: {}", util::dbg(candidate.serial_number));
    const SensorId& id = connected->sensor_id;
    // Tested before the transport, so an incomplete sensor gives SensorNotReadyToConnect even when
    // it is on Bluetooth.
    if (id.is_incomplete()) {
      VLOG_ERROR("We need to finish setting up a sensor!");
      return wire::fail(wire::VeskError::SensorNotReadyToConnect());
    }
    if (id.transport == wire::SensorTransport::Bluetooth) {
      VLOG_ERROR("Sensor '{}' is already connected", candidate.instance_id);
      return wire::fail(wire::VeskError::InvalidParameters());
    }
    VLOG_INFO("Sensor '{}' is connected via: {}", candidate.instance_id, util::dbg(id.transport));
    return BluetoothAdmission::HoldBack;
  }

  // This holds back a candidate of any vendor or serial number: a sensor with an incomplete
  // identity may have escaped the serial lookup above.
  std::vector<SensorId> initialising;
  for (const auto& active : sensors.active()) {
    if (is_initialising_ze_rezedi(active.sensor_id)) initialising.push_back(active.sensor_id);
  }
  if (!initialising.empty()) {
    VLOG_INFO("Waiting on HID sensors to initialise: {}", util::dbg(initialising));
    return BluetoothAdmission::HoldBack;
  }

  VLOG_DEBUG("Sensor: {} is not waiting for other instances to start", util::dbg(candidate.instance_id));
  std::vector<SensorId> family;
  for (const auto& active : sensors.active()) {
    if (active.sensor_id.vendor_id == candidate.vendor_id && active.sensor_id.product_id == candidate.product_id) {
      family.push_back(active.sensor_id);
    }
  }
  // Family means equal vendor and product ids. Without such a sensor the candidate opens at once,
  // and whether its serial number is pending is not looked at.
  if (family.empty()) {
    VLOG_DEBUG("No other sensors from the same vendor are visible, so we can connect");
    return BluetoothAdmission::Open;
  }
  VLOG_INFO("New sensor is in the same family as: {}", util::dbg(family));
  if (sensors.holds_back_serial(candidate.serial_number, now)) {
    VLOG_DEBUG("Sensor: {} is waiting to connect", candidate.instance_id);
    return BluetoothAdmission::HoldBack;
  }
  return BluetoothAdmission::Open;
}

}  // namespace vesk_core::backend
