/*
 * Turns what the transports report into running sensor threads. A scan gathers the finds of all
 * transports and hands them to the registry in backend.sensors, which answers with the visible
 * sensors. The connection pass sorts out those already connected, closes and removes the vanished
 * ones, and only then admits and starts the rest. backend.scanning gates the work: while it is
 * off, no transport is scanned and no thread is started. An error returned from the pass ends the
 * backend loop, so trouble with a single sensor is logged instead and the pass goes on.
 */
#include "backend/scanning.h"

#include <algorithm>

#include "backend/admission.h"
#include "backend/device_labels.h"
#include "backend/registration.h"
#include "backend/routing.h"
#include "backend/sensor_leaving.h"
#include "log/log.h"
#include "util/try.h"
#include "wire/command.h"

namespace vesk_core::backend {

namespace {
constexpr std::string_view log_target = "vesk_core::backend";

wire::Result<std::vector<SensorId>> scan_transports(VeskBackend& backend) {
  std::vector<SensorId> scanned;
  for (const auto& context : backend.transports) {
    // One failing transport discards what the earlier ones found, so take_scan is not given a
    // partial list in which connected sensors would seem to be missing.
    VESK_TRY_BIND(auto found, context->scan_devices());
    scanned.insert(scanned.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return scanned;
}

// The driver is evidently there once a sensor of a transport that needs it shows up.
bool proves_driver(const VeskBackend& backend, wire::SensorTransport transport) {
  return std::any_of(backend.transports.begin(), backend.transports.end(), [&](const auto& context) {
    return context->transport() == transport && context->found_sensor_proves_driver();
  });
}

wire::Result<void> note_driver_installed(VeskBackend& backend) {
  auto& status = *backend.env.driver_status;
  const auto state = status.driver_install_state();
  // Only these two states are overwritten, so the reply goes out on the first proof alone: with
  // two such candidates in one pass, the second finds Installed and returns here.
  if (state != wire::DriverInstallState::NotInstalled && state != wire::DriverInstallState::NotChecked) return {};
  status.set_driver_install_state(wire::DriverInstallState::Installed);
  if (auto sent = backend.backend_responses.send(backend_response::DriverStatus{wire::DriverInstallState::Installed});
      !sent) {
    return wire::fail(wire::from_send_error(sent.error()));
  }
  return {};
}

}  // namespace

wire::Result<std::vector<SensorId>> get_current_sensors(VeskBackend& backend) {
  VLOG_TRACE("VESK backend -- getting current sensors");
  backend.sensors.refresh_identities();
  for (const auto& active : backend.sensors.active()) {
    VLOG_TRACE("Connected: {} (s/n: {})", util::dbg(active.sensor_id.instance_id),
               util::dbg(active.sensor_id.serial_number));
  }
  if (!backend.scanning) {
    VLOG_DEBUG("Backend not currently scanning");
    return backend.sensors.visible();
  }

  VESK_TRY_BIND(auto scanned, scan_transports(backend));
  if (VLOG_TRACE_ENABLED()) {
    std::vector<std::string> ids;
    ids.reserve(scanned.size());
    for (const auto& sensor : scanned) ids.push_back(sensor.instance_id);
    VLOG_TRACE("Visible: {}", util::dbg(ids));
    VESK_TRY_BIND(auto labels, device_labels_snapshot());
    VLOG_TRACE("Labelled: {}", util::dbg(labels));
  }
  backend.sensors.take_scan(scanned, backend.clock().now());
  return backend.sensors.visible();
}

wire::Result<void> connect_new_sensors(VeskBackend& backend, const UiEventProxy& ui_events, SensorThreadScope& scope) {
  backend.sensors.prune_pending(backend.clock().now());
  VESK_TRY_BIND(auto found, get_current_sensors(backend));

  std::vector<SensorId> new_sensors;
  for (const auto& sensor : found) {
    if (!backend.sensors.is_active(sensor.instance_id)) new_sensors.push_back(sensor);
  }
  if (VLOG_TRACE_ENABLED()) VLOG_TRACE("Sensors found: {}", util::dbg(new_sensors));
  // New sensors leave the visible list before anything is decided about them; keep_visible below
  // puts back those that end up registered.
  for (const auto& sensor : new_sensors) backend.sensors.hide(sensor.instance_id);

  std::vector<SensorId> candidates;
  for (auto& sensor : new_sensors) {
    auto connected = find_active_by_serial(backend.sensors, sensor.serial_number);
    // One still learning its identity has no serial number of its own to match yet.
    if (!connected || connected->is_incomplete()) {
      candidates.push_back(std::move(sensor));
      continue;
    }
    VLOG_DEBUG("Sensor already connected: {}", util::dbg(sensor.instance_id));
    // The same serial number over another transport: the running connection stays, and the newly
    // found one is held back for kPendingDelay.
    if (connected->transport != sensor.transport) {
      VLOG_DEBUG("Sensor connected via alternate transport: {}", util::dbg(connected->transport));
      backend.sensors.hold_back(std::move(sensor), backend.clock().now() + kPendingDelay);
    } else if (connected->instance_id != sensor.instance_id) {
      VLOG_DEBUG("Instance identifier has changed (USB bus-address?): OLD: {} vs NEW: {}",
                 util::dbg(connected->instance_id), util::dbg(sensor.instance_id));
      // Say A runs with serial number 7 and the scan finds B with 7 on the same transport. A is
      // closed and removed below; B is no candidate in this pass, so it is not opened while A's
      // thread may still be ending.
      backend.sensors.mark_vanished(std::move(*connected));
    }
  }

  // Read after the loop above, which may have added sensors whose instance id changed, and copied
  // because remove_sensor alters the registry while the list is walked.
  const std::vector<SensorId> cleaned_up = backend.sensors.vanished();
  for (const auto& gone : cleaned_up) {
    VLOG_INFO("Removing sensor: {}", util::dbg(gone.instance_id));
    // The close request has to precede the removal: once the entry is gone, forward_to_sensor
    // finds no such id and succeeds without sending anything.
    auto closed =
        forward_to_sensor(backend, gone.instance_id, wire::Command{wire::command::CloseDevice{gone.serial_number}});
    if (!closed) VLOG_INFO("Not connected: '{}' (id: {})", closed.error(), gone.instance_id);
  }
  // A sensor that leaves here may end its thread only later, unseen: its start is told now.
  bool listed_removed = false;
  // remove_sensor stands left of the || so that it runs for each vanished sensor; the other way
  // round, the first listed removal would short-circuit the rest.
  for (const auto& gone : cleaned_up) listed_removed = remove_sensor(backend, gone.instance_id) || listed_removed;
  if (listed_removed) send_devices_info_after_removal(backend);

  // Scanning is off only for the service's end: the list is the last scan's, and its
  // sensors have just been closed.
  if (!backend.scanning) return {};
  for (const auto& candidate : candidates) {
    if (proves_driver(backend, candidate.transport)) {
      if (auto noted = note_driver_installed(backend); !noted) return noted;
    }
    auto admitted = create_sensor_handler(backend, candidate, ui_events);
    if (!admitted) continue;
    // Failure has two layers here: the outer one, a thread that cannot start, ends the pass with
    // an error; the inner one concerns this sensor alone and is handled below.
    auto started = start_sensor_thread(backend, scope, admitted->first, std::move(admitted->second));
    if (!started) return wire::fail(std::move(started).error().error);
    // A sensor registered here is one the scan saw: keep it visible, so the next scan that
    // misses it (unplugged right after opening) lists it among the vanished.
    if (backend.sensors.is_active(candidate.instance_id)) backend.sensors.keep_visible(candidate);
    if (!*started) {
      report_failed_start(candidate, StartedBy::ConnectionPass, started->error());
      backend.sensors.hold_back(candidate, backend.clock().now() + kPendingDelay);
    }
  }
  return {};
}

// The match is on the instance id. Unlike the connection pass, this neither compares serial
// numbers nor closes vanished sensors, and a sensor that fails to start is logged but not held
// back.
wire::Result<void> connect_by_serial(VeskBackend& backend, std::string_view instance_id, const UiEventProxy& ui_events,
                               SensorThreadScope& scope) {
  if (!backend.scanning) return {};  // the service is ending
  // Opening it again would make a second handler of one device.
  if (backend.sensors.is_active(instance_id)) {
    VLOG_DEBUG("Sensor already connected: {}", util::dbg(instance_id));
    return {};
  }
  auto found = get_current_sensors(backend);
  if (!found) return {};
  auto sensor =
      std::find_if(found->begin(), found->end(), [&](const SensorId& s) { return s.instance_id == instance_id; });
  if (sensor == found->end()) return {};
  auto admitted = create_sensor_handler(backend, *sensor, ui_events);
  if (!admitted) return {};
  auto started = start_sensor_thread(backend, scope, std::move(admitted->first), std::move(admitted->second),
                                     StartedBy::Serial);
  if (!started) return wire::fail(std::move(started).error().error);
  if (!*started) report_failed_start(*sensor, StartedBy::Serial, started->error());
  return {};
}

wire::Result<void> set_scanning(VeskBackend& backend, bool on) {
  // The flag changes first and stays changed when a transport fails, so after switching off no
  // further scan or start takes place, whatever the transports answer.
  backend.scanning = on;
  for (const auto& context : backend.transports) {
    if (auto switched = context->set_scanning(on); !switched) return switched;
  }
  return {};
}

}  // namespace vesk_core::backend
