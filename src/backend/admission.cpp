/*
 * Decides whether a candidate sensor gets a handler, and reports why not. create_sensor_handler
 * probes the device lock, connect_sensor picks the path by vendor and transport, and the context
 * serving the transport opens the sensor. Failures travel up as wire errors to
 * create_sensor_handler, which turns them into user interface events and log lines and returns
 * nothing. The backend's unopened_told map keeps, per instance id, when a failure was last told at
 * Info, so that repeated tries stay quiet.
 */
#include "backend/admission.h"

#include "backend/bluetooth_admission.h"
#include "device_lock/device_lock.h"
#include "log/log.h"
#include "util/try.h"
#include "wire/qo/usb_ids.h"

namespace vesk_core::backend {

namespace {
constexpr std::string_view log_target = "vesk_core::backend";

bool device_is_free(const VeskBackend& backend, std::string_view instance_id) {
  if (backend.env.device_is_free) return backend.env.device_is_free(instance_id);
  return device_lock::probe_device_lock(instance_id);
}

// The sensor is kept from connecting for kPendingDelay.
wire::Result<SensorHandlerBody> hold_back_sensor(VeskBackend& backend, SensorId candidate) {
  VLOG_INFO("Delaying connection of sensor: {}", util::dbg(candidate.instance_id));
  // The error returned after this takes the same branch as a sensor not yet openable, so it is
  // noted in unopened_told; while that note stands, a later spawn is logged at Debug.
  backend.sensors.hold_back(std::move(candidate), backend.clock().now() + kPendingDelay);
  return wire::fail(wire::VeskError::SensorNotReadyToConnect());
}

// A sensor that could not be opened is tried again at every pass, quietly: that it still
// cannot be opened is told at Info at the pace of its transport's own Error.
logger::Level retry_level(const VeskBackend& backend, std::string_view instance_id) {
  const auto told = backend.unopened_told.find(instance_id);
  if (told == backend.unopened_told.end()) return logger::Level::Info;
  // Told at time T, a try before T plus the interval gets Debug; one at exactly that time gets
  // Info again.
  const bool recent = backend.clock().now() - told->second < kUnopenableReportInterval;
  return recent ? logger::Level::Debug : logger::Level::Info;
}

// Opened by the context serving its transport; BackendNotAvailable when none does.
wire::Result<SensorHandlerBody> spawn_sensor_handler(VeskBackend& backend, SensorId candidate) {
  // The mere presence of an entry counts here, not its age, so retries are announced at Debug even
  // when their failure is due at Info.
  const bool retried = backend.unopened_told.contains(candidate.instance_id);
  const logger::Level level = retried ? logger::Level::Debug : logger::Level::Info;
  VESK_LOG_AT(log_target, level, "VESK: spawning handler for: {}", util::dbg(candidate.instance_id));
  if (candidate.is_incomplete() && level == logger::Level::Info) {
    VLOG_INFO("Incomplete sensor information: {}", util::dbg(candidate));
  }
  for (const auto& context : backend.transports) {
    // The move inside the loop is followed by a return, so the transport read after the loop is
    // still intact.
    if (context->transport() == candidate.transport) return context->start_sensor_handler(std::move(candidate));
  }
  return wire::fail(wire::VeskError::BackendNotAvailable(candidate.transport));
}

}  // namespace

std::optional<SensorId> find_active_by_serial(const SensorRegistry& sensors, std::string_view serial_number) {
  const ActiveSensor* found = sensors.find_active_by_serial(serial_number);
  if (!found) return std::nullopt;
  VLOG_DEBUG("Found: {}", util::dbg(serial_number));
  return found->sensor_id;
}

wire::Result<SensorHandlerBody> connect_sensor(VeskBackend& backend, SensorId candidate) {
  // Tested before the transport, so a Qo sensor on Bluetooth skips the admission check below.
  if (candidate.vendor_id == wire::qo::kQoVendorId) {
    VLOG_DEBUG("Qo sensor can be connected now");
    return spawn_sensor_handler(backend, std::move(candidate));
  }
  if (candidate.transport != wire::SensorTransport::Bluetooth) {
    VLOG_DEBUG("Not a BLE sensor ('{}'), so can connect immediately", candidate.instance_id);
    return spawn_sensor_handler(backend, std::move(candidate));
  }
  VESK_TRY_BIND(auto admission, bluetooth_admission(backend.sensors, candidate, backend.clock().now()));
  if (admission == BluetoothAdmission::HoldBack) return hold_back_sensor(backend, std::move(candidate));
  return spawn_sensor_handler(backend, std::move(candidate));
}

std::optional<AdmittedSensor> create_sensor_handler(VeskBackend& backend, SensorId candidate,
                                                    const UiEventProxy& ui_events) {
  if (!device_is_free(backend, candidate.instance_id)) {
    (void)ui_events.post(UiEvent::HandlerError(UiErrorKind::DeviceInUse));
    return std::nullopt;
  }
  (void)ui_events.post(UiEvent::HandlerErrorResolved(UiErrorKind::DeviceInUse));
  VLOG_DEBUG("Attempting to create handler for: {}", util::dbg(candidate.instance_id));
  // Passes a copy: the candidate is still needed for the map, the result and the log lines.
  auto handler = connect_sensor(backend, candidate);
  if (handler) {
    // Forgotten on success, so a later failure of this kind is told at Info again.
    backend.unopened_told.erase(candidate.instance_id);
    return AdmittedSensor{std::move(candidate), std::move(*handler)};
  }
  // Another program holds the sensor's interface: the user learns what a held device
  // lock tells.
  if (handler.error().kind() == wire::VeskErrorKind::DeviceLockedByAnotherProcess) {
    (void)ui_events.post(UiEvent::HandlerError(UiErrorKind::DeviceInUse));
  }
  switch (handler.error().kind()) {
    case wire::VeskErrorKind::BleSensorNotFound:
      break;
    // Gone since the scan, or not to be opened yet (its transport said why): no failure.
    case wire::VeskErrorKind::SensorHasDisconnected:
    case wire::VeskErrorKind::SensorNotReadyToConnect: {
      const logger::Level level = retry_level(backend, candidate.instance_id);
      VESK_LOG_AT(log_target, level, "No handler for {} now: {}", util::dbg(candidate.instance_id),
                  util::dbg(handler.error()));
      // Noted only when told at Info. Refreshing the time at Debug tries too would keep pushing
      // the interval ahead, and with frequent passes the Info line would not return.
      if (level == logger::Level::Info) backend.unopened_told[candidate.instance_id] = backend.clock().now();
      break;
    }
    default:
      // No entry is made in unopened_told here, so such a failure is logged at Error on each try,
      // an interface held by another program included.
      VLOG_ERROR("Failed to create handler for: {}, error: {}", util::dbg(candidate.instance_id),
                 util::dbg(handler.error()));
  }
  return std::nullopt;
}

}  // namespace vesk_core::backend
