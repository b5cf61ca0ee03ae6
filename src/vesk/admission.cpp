/*
 * Takes a candidate sensor from the device-lock check through the connection policy to the
 * transport context that opens it. create_sensor_handler is the way in: it probes the lock, then
 * calls connect_sensor, which goes straight to spawn_sensor_handler or leaves the choice to
 * admit_bluetooth_sensor. Errors travel back as Result values and end in create_sensor_handler,
 * which turns them into UI events, log lines and an empty optional. Sensors held back wait in
 * backend.pending_sensors, which the scanning code reads and fills too.
 */
#include "vesk/admission.h"

#include "device_lock/device_lock.h"
#include "log/log.h"
#include "vesk/unscanned_transports.h"
#include "wire/qo/usb_ids.h"

namespace vesk_core::vesk {

namespace {
constexpr std::string_view log_target = "vesk_core::vesk";

// A device_is_free hook in the environment, when set, replaces the real lock probe.
bool device_is_free(const VeskBackend& backend, std::string_view instance_id) {
  if (backend.env.device_is_free) return backend.env.device_is_free(instance_id);
  return device_lock::probe_device_lock(instance_id);
}

// Whole milliseconds since `deadline`; zero while it is ahead.
std::uint64_t millis_past(util::Instant deadline, util::Instant now) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(util::saturating_elapsed(deadline, now)).count());
}

}  // namespace

// The bound is inclusive and millis_past drops fractions: 3000.9 ms after the deadline counts as
// 3000 and still holds, 3001 ms does not. Ahead of the deadline the count is zero, so an entry
// holds throughout its delay.
bool still_holds_back(const PendingSensor& pending, util::Instant now) {
  return millis_past(pending.deadline, now) <= kPendingAfterDeadlineMs;
}

Result<SensorHandlerBody> hold_back_sensor(VeskBackend& backend, SensorId candidate) {
  // Logged first, because the next line moves the candidate away.
  VLOG_INFO("Delaying connection of sensor: {}", util::dbg(candidate.instance_id));
  backend.pending_sensors.push_back(PendingSensor{std::move(candidate), backend.clock().now() + kPendingDelay});
  return fail(VeskError::SensorNotReadyToConnect());
}

Result<SensorHandlerBody> spawn_sensor_handler(VeskBackend& backend, SensorId candidate) {
  VLOG_INFO("VESK: spawning handler for: {}", util::dbg(candidate.instance_id));
  if (candidate.is_incomplete()) VLOG_INFO("Incomplete sensor information: {}", util::dbg(candidate));
  // The first context with a matching transport takes the sensor; list order decides between two.
  for (const auto& context : backend.transports) {
    if (context->transport() == candidate.transport) return context->start_sensor_handler(std::move(candidate));
  }
  // Reached only when no context serves the transport.
  if (candidate.transport == SensorTransport::Bluetooth && backend.ble_enabled) {
    return fail(connect_without_bluetooth_backend(candidate));
  }
  return fail(VeskError::BackendNotAvailable(candidate.transport));
}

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
  // The vendor is tested before the transport, so a Qo sensor on Bluetooth bypasses
  // admit_bluetooth_sensor.
  if (candidate.vendor_id == sensors::qo_sensor::kQoVendorId) {
    VLOG_DEBUG("Qo sensor can be connected now");
    return spawn_sensor_handler(backend, std::move(candidate));
  }
  if (candidate.transport != SensorTransport::Bluetooth) {
    VLOG_DEBUG("Not a BLE sensor ('{}'), so can connect immediately", candidate.instance_id);
    return spawn_sensor_handler(backend, std::move(candidate));
  }
  return admit_bluetooth_sensor(backend, std::move(candidate));
}

std::optional<AdmittedSensor> create_sensor_handler(VeskBackend& backend, SensorId candidate,
                                                    const UiEventProxy& ui_events) {
  if (!device_is_free(backend, candidate.instance_id)) {
    (void)ui_events.post(UiEvent::HandlerError(UiErrorKind::DeviceInUse));
    return std::nullopt;
  }
  (void)ui_events.post(UiEvent::HandlerErrorResolved(UiErrorKind::DeviceInUse));
  VLOG_DEBUG("Attempting to create handler for: {}", util::dbg(candidate.instance_id));
  // Passes a copy: the original is paired with the handler on success and named in the log on
  // failure.
  auto handler = connect_sensor(backend, candidate);
  if (handler) return AdmittedSensor{std::move(candidate), std::move(*handler)};
  // Another program holds the sensor's interface: the user learns what a held device
  // lock tells.
  if (handler.error().kind() == VeskErrorKind::DeviceLockedByAnotherProcess) {
    (void)ui_events.post(UiEvent::HandlerError(UiErrorKind::DeviceInUse));
  }
  // This one kind gets no error line here; the caller still receives an empty result.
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
