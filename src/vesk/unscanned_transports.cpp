/*
 * Decides whether a Bluetooth candidate is opened, held back or refused, by comparing it with the
 * backend's active and pending sensors. The checks go from narrow to wide: an active sensor with
 * the same serial number, then incomplete HID sensors of one fixed vendor and product, then active
 * sensors of the candidate's own vendor and product. The first check that settles the matter
 * returns, so their order decides which answer is given. The other two functions open nothing:
 * each logs the attempt and returns a fixed error.
 */
#include "vesk/unscanned_transports.h"

#include <algorithm>
#include <vector>

#include "log/log.h"
#include "vesk/admission.h"
#include "wire/zerezedi/usb_ids.h"

namespace vesk_core::vesk {

namespace {
constexpr std::string_view log_target = "vesk_core::vesk";
constexpr std::string_view placeholder_target = "vesk_core::vesk::dummy::minimal";
constexpr std::string_view libusb_target = "vesk_core::vesk::libusb::context";
}  // namespace

Result<SensorHandlerBody> admit_bluetooth_sensor(VeskBackend& backend, SensorId candidate) {
  VLOG_DEBUG("Checking for USB connection of a USB & BLE sensor ...");
  if (auto connected = find_active_by_serial(backend.active_sensors, candidate.serial_number)) {
    // Tested before the transport, so an incomplete entry answers SensorNotReadyToConnect even if
    // it is a Bluetooth one.
    if (connected->is_incomplete()) {
      VLOG_ERROR("We need to finish setting up a sensor!");
      return fail(VeskError::SensorNotReadyToConnect());
    }
    if (connected->transport == SensorTransport::Bluetooth) {
      VLOG_ERROR("Sensor '{}' is already connected", candidate.instance_id);
      return fail(VeskError::InvalidParameters());
    }
    VLOG_INFO("Sensor '{}' is connected via: {}", candidate.instance_id, util::dbg(connected->transport));
    return hold_back_sensor(backend, std::move(candidate));
  }

  // An incomplete identity cannot be relied on to have matched by serial number above, so one such
  // HID sensor is enough to hold the candidate back, whatever the candidate's own vendor and
  // product.
  std::vector<SensorId> initialising;
  for (const auto& active : backend.active_sensors) {
    const SensorId& id = active.sensor_id;
    if (id.transport == SensorTransport::UsbHidApi && id.vendor_id == sensors::zerezedi::kZeRezediVendorId &&
        id.product_id == sensors::zerezedi::kZeRezediProductId && id.is_incomplete()) {
      initialising.push_back(id);
    }
  }
  if (!initialising.empty()) {
    VLOG_INFO("Waiting on HID sensors to initialise: {}", util::dbg(initialising));
    return hold_back_sensor(backend, std::move(candidate));
  }

  VLOG_DEBUG("Sensor: {} is not waiting for other instances to start", util::dbg(candidate.instance_id));
  std::vector<SensorId> family;
  for (const auto& active : backend.active_sensors) {
    if (active.sensor_id.vendor_id == candidate.vendor_id && active.sensor_id.product_id == candidate.product_id) {
      family.push_back(active.sensor_id);
    }
  }
  // Without an active sensor of the same vendor and product, the pending list is not consulted at
  // all.
  if (family.empty()) {
    VLOG_DEBUG("No other sensors from the same vendor are visible, so we can connect");
    return spawn_sensor_handler(backend, std::move(candidate));
  }
  VLOG_INFO("New sensor is in the same family as: {}", util::dbg(family));
  const auto now = backend.clock().now();
  const bool waiting =
      std::any_of(backend.pending_sensors.begin(), backend.pending_sensors.end(), [&](const PendingSensor& p) {
        // Another sensor's entry does not count, nor does one whose hold is over at `now`; when
        // none is left, the candidate opens although its family is active.
        return p.sensor_id.serial_number == candidate.serial_number && still_holds_back(p, now);
      });
  if (waiting) {
    VLOG_DEBUG("Sensor: {} is waiting to connect", candidate.instance_id);
    return hold_back_sensor(backend, std::move(candidate));
  }
  return spawn_sensor_handler(backend, std::move(candidate));
}

VeskError connect_without_bluetooth_backend(const SensorId& sensor) {
  VLOG_ERROR_TO(placeholder_target, "Attempt to connect sensor ('{}') using the Tindrake USB driver", util::dbg(sensor));
  return VeskError::BackendNotAvailable(SensorTransport::UsbTindrake);
}

Result<SensorHandlerBody> refuse_libusb_open(const SensorId& sensor) {
  // The transport selects only the log text; the error is the same either way.
  if (sensor.transport == SensorTransport::UsbGeneric) {
    VLOG_ERROR_TO(libusb_target, "Attempt to connect an QoSensor using 'libusb', instead of the Tindrake driver!");
  } else {
    VLOG_ERROR_TO(libusb_target, "Incorrect sensor id for libusb backend");
  }
  return fail(VeskError::InvalidSensorBackend());
}

}  // namespace vesk_core::vesk
