/*
 * Turns transport scans into running sensor threads and retires the sensors that have gone.
 * get_current_sensors compares a scan with backend.visible_sensors and records the difference in
 * vanished_sensors. connect_new_sensors builds on that: it sorts out new sensors, closes the
 * vanished ones, then admits and starts the remaining candidates. connect_by_serial does the same
 * for one requested sensor, without the cleanup. Both share the active, visible, vanished and
 * pending lists in the backend, so the order in which these are updated matters.
 */
#include "vesk/scanning.h"

#include <algorithm>

#include "log/log.h"
#include "vesk/admission.h"
#include "vesk/device_labels.h"
#include "vesk/routing.h"

namespace vesk_core::vesk {

namespace {
constexpr std::string_view log_target = "vesk_core::vesk";

bool contains_id(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool has_id(const std::vector<SensorId>& sensors, std::string_view id) {
  return std::any_of(sensors.begin(), sensors.end(), [&](const SensorId& s) { return s.instance_id == id; });
}

// Counts entries still learning their identity as active too, which keeps a second handler from
// being opened for them.
bool is_active(const VeskBackend& backend, std::string_view id) {
  return std::any_of(backend.active_sensors.begin(), backend.active_sensors.end(),
                     [&](const ActiveSensor& s) { return s.sensor_id.instance_id == id; });
}

// All or nothing: one transport's failure discards what the earlier ones found, so a partial scan
// never makes the missing sensors look vanished.
Result<std::vector<SensorId>> scan_transports(VeskBackend& backend) {
  std::vector<SensorId> scanned;
  for (const auto& context : backend.transports) {
    auto found = context->scan_devices();
    if (!found) return fail(std::move(found).error());
    scanned.insert(scanned.end(), std::make_move_iterator(found->begin()), std::make_move_iterator(found->end()));
  }
  return scanned;
}

// The driver is evidently there once a Tindrake sensor shows up.
Result<void> note_driver_installed(VeskBackend& backend) {
  // Only NotInstalled and NotChecked move to Installed. The state is set before the message is
  // sent, so a later Tindrake sensor returns at the test below and sends no second message.
  auto& status = *backend.env.driver_status;
  const auto state = status.driver_install_state();
  if (state != server::DriverInstallState::NotInstalled && state != server::DriverInstallState::NotChecked) return {};
  status.set_driver_install_state(server::DriverInstallState::Installed);
  if (auto sent = backend.backend_responses.send(backend_response::DriverStatus{server::DriverInstallState::Installed});
      !sent) {
    return fail(from_send_error(sent.error()));
  }
  return {};
}

}  // namespace

Result<std::vector<SensorId>> get_current_sensors(VeskBackend& backend) {
  VLOG_TRACE("VESK backend -- getting current sensors");
  for (auto& active : backend.active_sensors) {
    active.sensor_id.update_sensor_info();
    VLOG_TRACE("Connected: {} (s/n: {})", util::dbg(active.sensor_id.instance_id),
               util::dbg(active.sensor_id.serial_number));
  }
  // Entries already listed are not replaced by scan results further down, so their facts are
  // refreshed here.
  for (auto& visible : backend.visible_sensors) visible.update_sensor_info();
  if (!backend.scanning) {
    VLOG_DEBUG("Backend not currently scanning");
    return backend.visible_sensors;
  }

  auto scanned = scan_transports(backend);
  if (!scanned) return fail(std::move(scanned).error());
  std::vector<std::string> ids;
  ids.reserve(scanned->size());
  // Collected before pending sensors are filtered out: a sensor that is held back but still seen
  // must not count as vanished.
  for (const auto& sensor : *scanned) ids.push_back(sensor.instance_id);
  VLOG_TRACE("Visible: {}", util::dbg(ids));
  if (VLOG_TRACE_ENABLED()) {
    auto labels = device_labels_snapshot();
    if (!labels) return fail(std::move(labels).error());
    VLOG_TRACE("Labelled: {}", util::dbg(*labels));
  }

  // Vanished sensors must be noted before the erase below drops them from the visible list. With A
  // and B visible and a scan of B and C, A becomes vanished, B stays, and C is added further down
  // unless it is pending.
  backend.vanished_sensors.clear();
  for (const auto& visible : backend.visible_sensors) {
    if (!contains_id(ids, visible.instance_id)) backend.vanished_sensors.push_back(visible);
  }
  std::erase_if(backend.visible_sensors, [&](const SensorId& s) { return !contains_id(ids, s.instance_id); });

  const auto now = backend.clock().now();
  // Filters new arrivals only; a sensor already visible stays listed. The comparison is strict, so
  // a sensor is offered again at the very moment its deadline is reached, even though its pending
  // entry lives on until pruned.
  std::erase_if(*scanned, [&](const SensorId& s) {
    return std::any_of(backend.pending_sensors.begin(), backend.pending_sensors.end(), [&](const PendingSensor& p) {
      return p.sensor_id.instance_id == s.instance_id && p.deadline > now;
    });
  });
  // The first entry for an instance id wins, so an id reported by two transports is listed once.
  for (const auto& sensor : *scanned) {
    if (!has_id(backend.visible_sensors, sensor.instance_id)) backend.visible_sensors.push_back(sensor);
  }
  return backend.visible_sensors;
}

// Only failures that concern the whole backend end the pass; a sensor that is refused or fails to
// start leaves the others to go on.
Result<void> connect_new_sensors(VeskBackend& backend, const UiEventProxy& ui_events, SensorThreadScope& scope) {
  prune_pending_sensors(backend);
  auto found = get_current_sensors(backend);
  if (!found) return fail(std::move(found).error());

  std::vector<SensorId> new_sensors;
  for (const auto& sensor : *found) {
    if (!is_active(backend, sensor.instance_id)) new_sensors.push_back(sensor);
  }
  if (VLOG_TRACE_ENABLED()) VLOG_TRACE("Sensors found: {}", util::dbg(new_sensors));
  // New sensors leave the visible list until they run. One that is not started can thus be found
  // as new by a later scan, and its disappearance is not treated as the loss of a running sensor.
  std::erase_if(backend.visible_sensors, [&](const SensorId& s) { return has_id(new_sensors, s.instance_id); });

  std::vector<SensorId> candidates;
  for (auto& sensor : new_sensors) {
    // Matching by serial number recognises a device that already runs under another instance id,
    // for example one connected by USB that now also shows up on Bluetooth.
    auto connected = find_active_by_serial(backend.active_sensors, sensor.serial_number);
    // One still learning its identity has no serial number of its own to match yet.
    if (!connected || connected->is_incomplete()) {
      candidates.push_back(std::move(sensor));
      continue;
    }
    VLOG_DEBUG("Sensor already connected: {}", util::dbg(sensor.instance_id));
    if (connected->transport != sensor.transport) {
      VLOG_DEBUG("Sensor connected via alternate transport: {}", util::dbg(connected->transport));
      // The running connection is kept, and the second path is left out of scans until the delay
      // is over.
      backend.pending_sensors.push_back(PendingSensor{std::move(sensor), backend.clock().now() + kPendingDelay});
    } else if (connected->instance_id != sensor.instance_id) {
      VLOG_DEBUG("Instance identifier has changed (USB bus-address?): OLD: {} vs NEW: {}",
                 util::dbg(connected->instance_id), util::dbg(sensor.instance_id));
      // The old identity joins the vanished ones, so the steps below close and remove it. The new
      // one is not a candidate in this pass; a later scan can offer it again.
      backend.vanished_sensors.push_back(std::move(*connected));
    }
  }

  const std::vector<SensorId> cleaned_up = backend.vanished_sensors;
  for (const auto& gone : cleaned_up) {
    VLOG_INFO("Removing sensor: {}", util::dbg(gone.instance_id));
    // An id without an active entry counts as success here, so vanished sensors that never ran
    // pass quietly.
    auto closed =
        forward_to_sensor(backend, gone.instance_id, server::Command{server::command::CloseDevice{gone.serial_number}});
    if (!closed) VLOG_INFO("Not connected: '{}' (id: {})", closed.error(), gone.instance_id);
  }
  // Must follow the close requests, since forward_to_sensor finds a thread's channel through its
  // active entry.
  remove_cleaned_up_sensors(backend, cleaned_up);

  for (const auto& candidate : candidates) {
    // Done before admission, so the driver is noted even when the sensor itself is then refused.
    if (candidate.transport == SensorTransport::UsbTindrake) {
      if (auto noted = note_driver_installed(backend); !noted) return noted;
    }
    auto admitted = create_sensor_handler(backend, candidate, ui_events);
    if (!admitted) continue;
    auto started = start_sensor_thread(backend, scope, admitted->first, std::move(admitted->second));
    // The result has two levels: an outer error ends the pass, while an inner one, handled below,
    // concerns this sensor alone.
    if (!started) return fail(std::move(started).error().error);
    // A sensor registered here is one the scan saw: keep it visible, so the next scan that
    // misses it (unplugged right after opening) lists it among the vanished.
    if (is_active(backend, candidate.instance_id) && !has_id(backend.visible_sensors, candidate.instance_id)) {
      backend.visible_sensors.push_back(candidate);
    }
    if (!*started) {
      report_failed_start(candidate, StartedBy::ConnectionPass, started->error());
      // Held back so that scans skip it until the deadline, instead of the start being retried on
      // every pass.
      backend.pending_sensors.push_back(PendingSensor{candidate, backend.clock().now() + kPendingDelay});
    }
  }
  return {};
}

// The lookup goes by instance id. A failed scan, an unknown id and a refused admission all return
// success; only an outer start error reaches the caller.
Result<void> connect_by_serial(VeskBackend& backend, std::string_view instance_id, const UiEventProxy& ui_events,
                               SensorThreadScope& scope) {
  // Opening it again would make a second handler of one device.
  if (is_active(backend, instance_id)) {
    VLOG_DEBUG("Sensor already connected: {}", util::dbg(instance_id));
    return {};
  }
  auto found = get_current_sensors(backend);
  if (!found) return {};
  auto sensor =
      std::find_if(found->begin(), found->end(), [&](const SensorId& s) { return s.instance_id == instance_id; });
  if (sensor == found->end()) return {};
  // Works on a copy, because the sensor is still needed for the failure report.
  auto admitted = create_sensor_handler(backend, *sensor, ui_events);
  if (!admitted) return {};
  auto started = start_sensor_thread(backend, scope, std::move(admitted->first), std::move(admitted->second),
                                     StartedBy::Serial);
  if (!started) return fail(std::move(started).error().error);
  // Unlike in connect_new_sensors, a failed start adds no pending entry here.
  if (!*started) report_failed_start(*sensor, StartedBy::Serial, started->error());
  return {};
}

Result<void> set_scanning(VeskBackend& backend, bool on) {
  // While this is off, get_current_sensors returns the known list without asking the transports.
  backend.scanning = on;
  for (const auto& context : backend.transports) {
    if (auto switched = context->set_scanning(on); !switched) return switched;
  }
  return {};
}

}  // namespace vesk_core::vesk
