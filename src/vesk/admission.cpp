#include "vesk/admission.h"

#include <algorithm>

#include "device_lock/device_lock.h"
#include "log/log.h"
#include "vesk/dummy/minimal.h"
#include "wire/zerezedi/usb_ids.h"

namespace vesk_core::vesk {

namespace {
constexpr std::string_view log_target = "vesk_core::vesk";

bool device_is_free(const VeskBackend& backend, std::string_view instance_id) {
  if (backend.env.device_is_free) return backend.env.device_is_free(instance_id);
  return device_lock::probe_device_lock(instance_id);
}

// Whole milliseconds since `deadline`; zero while it is ahead.
std::uint64_t millis_past(util::Instant deadline, util::Instant now) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(util::saturating_elapsed(deadline, now)).count());
}

bool still_holds_back(const PendingSensor& pending, util::Instant now) {
  return millis_past(pending.deadline, now) <= kPendingAfterDeadlineMs;
}

Result<SensorHandlerBody> delay(VeskBackend& backend, SensorId candidate) {
  VLOG_INFO("Delaying connection of sensor: {}", util::dbg(candidate.instance_id));
  backend.pending_sensors.push_back(PendingSensor{std::move(candidate), backend.clock().now() + kPendingDelay});
  return fail(VeskError::SensorNotReadyToConnect());
}

Result<SensorHandlerBody> spawn(VeskBackend& backend, SensorId candidate) {
  VLOG_INFO("VESK: spawning handler for: {}", util::dbg(candidate.instance_id));
  if (candidate.is_incomplete()) VLOG_INFO("Incomplete sensor information: {}", util::dbg(candidate));
  for (const auto& context : backend.transports) {
    if (context->transport() == candidate.transport) return context->start_sensor_handler(std::move(candidate));
  }
  if (candidate.transport == SensorTransport::Bluetooth && backend.ble_enabled) {
    return fail(dummy::dummy_connect_sensor(dummy::MinimalBackend{}, std::move(candidate)));
  }
  return fail(VeskError::BackendNotAvailable(candidate.transport));
}

// A Bluetooth sensor of another maker: held back while the same device is (or may soon
// be) connected over USB.
Result<SensorHandlerBody> bluetooth_policy(VeskBackend& backend, SensorId candidate) {
  VLOG_DEBUG("Checking for USB connection of a USB & BLE sensor ...");
  if (auto connected = find_active_by_serial(backend.active_sensors, candidate.serial_number)) {
    if (connected->is_incomplete()) {
      VLOG_ERROR("We need to finish setting up a sensor!");
      return fail(VeskError::SensorNotReadyToConnect());
    }
    if (connected->transport == SensorTransport::Bluetooth) {
      VLOG_ERROR("Sensor '{}' is already connected", candidate.instance_id);
      return fail(VeskError::InvalidParameters());
    }
    VLOG_INFO("Sensor '{}' is connected via: {}", candidate.instance_id, util::dbg(connected->transport));
    return delay(backend, std::move(candidate));
  }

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
    return delay(backend, std::move(candidate));
  }

  VLOG_DEBUG("Sensor: {} is not waiting for other instances to start", util::dbg(candidate.instance_id));
  std::vector<SensorId> family;
  for (const auto& active : backend.active_sensors) {
    if (active.sensor_id.vendor_id == candidate.vendor_id && active.sensor_id.product_id == candidate.product_id) {
      family.push_back(active.sensor_id);
    }
  }
  if (family.empty()) {
    VLOG_DEBUG("No other sensors from the same vendor are visible, so we can connect");
    return spawn(backend, std::move(candidate));
  }
  VLOG_INFO("New sensor is in the same family as: {}", util::dbg(family));
  const auto now = backend.clock().now();
  const bool waiting =
      std::any_of(backend.pending_sensors.begin(), backend.pending_sensors.end(), [&](const PendingSensor& p) {
        return p.sensor_id.serial_number == candidate.serial_number && still_holds_back(p, now);
      });
  if (waiting) {
    VLOG_DEBUG("Sensor: {} is waiting to connect", candidate.instance_id);
    return delay(backend, std::move(candidate));
  }
  return spawn(backend, std::move(candidate));
}

}  // namespace

std::optional<SensorId> find_active_by_serial(const std::vector<ActiveSensor>& active_sensors,
                                              std::string_view serial_number) {
  for (const auto& active : active_sensors) {
    if (active.sensor_id.serial_number == serial_number) {
      VLOG_DEBUG("Found: {}", util::dbg(serial_number));
      return active.sensor_id;
    }
  }
  return std::nullopt;
}

Result<SensorHandlerBody> connect_sensor(VeskBackend& backend, SensorId candidate) {
  if (candidate.transport != SensorTransport::Bluetooth) {
    VLOG_DEBUG("Not a BLE sensor ('{}'), so can connect immediately", candidate.instance_id);
    return spawn(backend, std::move(candidate));
  }
  return bluetooth_policy(backend, std::move(candidate));
}

std::optional<AdmittedSensor> create_sensor_handler(VeskBackend& backend, SensorId candidate,
                                                    const UiEventProxy& ui_events) {
  if (!device_is_free(backend, candidate.instance_id)) {
    (void)ui_events.post(UiEvent::HandlerError(UiErrorKind::DeviceInUse));
    return std::nullopt;
  }
  (void)ui_events.post(UiEvent::HandlerErrorResolved(UiErrorKind::DeviceInUse));
  VLOG_DEBUG("Attempting to create handler for: {}", util::dbg(candidate.instance_id));
  auto handler = connect_sensor(backend, candidate);
  if (handler) return AdmittedSensor{std::move(candidate), std::move(*handler)};
  // Another program holds the sensor's interface: the user learns what a held device
  // lock tells.
  if (handler.error().kind() == VeskErrorKind::DeviceLockedByAnotherProcess) {
    (void)ui_events.post(UiEvent::HandlerError(UiErrorKind::DeviceInUse));
  }
  if (handler.error().kind() != VeskErrorKind::BleSensorNotFound) {
    VLOG_ERROR("Failed to create handler for: {}, error: {}", util::dbg(candidate.instance_id),
               util::dbg(handler.error()));
  }
  return std::nullopt;
}

void prune_pending_sensors(VeskBackend& backend) {
  const auto now = backend.clock().now();
  std::erase_if(backend.pending_sensors, [&](const PendingSensor& p) { return !still_holds_back(p, now); });
}

}  // namespace vesk_core::vesk
