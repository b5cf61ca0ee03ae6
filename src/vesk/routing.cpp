#include "vesk/routing.h"

#include <algorithm>
#include <chrono>

#include "log/log.h"
#include "util/capped_text.h"

namespace vesk_core::vesk {

namespace {
constexpr std::string_view log_target = "vesk_core::vesk";

// How long a started thread has to learn its sensor's identity.
constexpr util::Duration kIdentityWaitLimit = 31 * kIdentityPoll;

// A send to this sensor's thread failed: the thread is gone. Its end is reported on
// sensor_disconnects by the thread itself, once: the loss is not reported again here.
VeskError lost_sensor(const std::string& instance_id) {
  VLOG_WARN("Received: '{}', id: {}", util::kSendErrorText, instance_id);
  return VeskError::SensorHasDisconnected(instance_id);
}

// A command naming a serial number that no active sensor has reaches no sensor: say so,
// or a client's typo looks like a sensor that ignores it.
void warn_unknown_serials(const VeskBackend& backend, const SensorMessage& message) {
  const auto* command = std::get_if<server::Command>(&message);
  if (!command) return;
  const auto warn_if_unknown = [&](const std::string& serial_number) {
    const bool known = std::any_of(backend.active_sensors.begin(), backend.active_sensors.end(),
                                   [&](const ActiveSensor& s) { return s.sensor_id.serial_number == serial_number; });
    if (!known) {
      VLOG_WARN("No sensor has the serial number {} named by {}", util::dbg(util::CappedString{serial_number}),
                server::command_name(*command));
    }
  };
  if (const auto* start = std::get_if<server::command::StartSampling>(command)) {
    for (const auto& sensor : start->sensors) warn_if_unknown(sensor.serial_number);
  } else if (const auto* configure = std::get_if<server::command::ConfigureDevice>(command)) {
    warn_if_unknown(configure->serial_number);
  }
}

// The identity is known: the entry becomes a listed sensor, and every client hears of it.
Result<void> complete_registration(VeskBackend& backend, ActiveSensor& entry) {
  entry.sensor_id.update_sensor_info();  // the facts the thread has learned, for its start reports
  entry.identity_deadline.reset();
  entry.last_response = backend.clock().now();
  return send_devices_info(backend);
}

}  // namespace

Result<void> forward_to_sensors(VeskBackend& backend, SensorMessage message) {
  warn_unknown_serials(backend, message);
  for (const auto& sensor : backend.active_sensors) {
    if (!sensor.sensor_commands.send(message)) return fail(lost_sensor(sensor.sensor_id.instance_id));
  }
  return {};
}

Result<void> forward_to_sensor(VeskBackend& backend, std::string_view instance_id, SensorMessage message) {
  auto found = std::find_if(backend.active_sensors.begin(), backend.active_sensors.end(),
                            [&](const ActiveSensor& s) { return s.sensor_id.instance_id == instance_id; });
  if (found == backend.active_sensors.end()) return {};
  if (!found->sensor_commands.send(std::move(message))) {
    return fail(lost_sensor(found->sensor_id.instance_id));
  }
  return {};
}

std::vector<std::string> active_instance_ids(const VeskBackend& backend) {
  std::vector<std::string> ids;
  ids.reserve(backend.active_sensors.size());
  for (const auto& sensor : backend.active_sensors) {
    if (sensor.is_registered()) ids.push_back(sensor.sensor_id.instance_id);
  }
  return ids;
}

Result<void> send_devices_info(VeskBackend& backend) {
  auto ids = active_instance_ids(backend);
  VLOG_DEBUG("Send devices info for: {}", util::dbg(ids));
  if (!backend.server_events.send(server::ServerEvent::ok(server::event::DevicesInfo{ids}))) {
    return fail(VeskError::WebsocketError());
  }
  for (const auto& id : ids) {
    auto requested = forward_to_sensor(backend, id, server::Command{server::command::DevicesInfo{}});
    if (requested) {
      VLOG_DEBUG("Requested device-info for: {}", id);
    } else if (requested.error().kind() == VeskErrorKind::SensorHasDisconnected) {
      VLOG_WARN("Sensor has disconnected: {}", requested.error().text());
    } else {
      VLOG_ERROR("Request device-info failed: {}, error: {}", id, util::dbg(requested.error()));
    }
  }
  return {};
}

bool registrations_waiting(const VeskBackend& backend) {
  return std::any_of(backend.active_sensors.begin(), backend.active_sensors.end(),
                     [](const ActiveSensor& s) { return !s.is_registered(); });
}

Result<void> register_sensor(VeskBackend& backend, SensorId sensor, util::Sender<SensorMessage> sensor_commands,
                             util::Receiver<SensorResponse> sensor_responses, StartedBy started_by) {
  const auto now = backend.clock().now();
  const bool waits = sensor.is_incomplete();
  backend.active_sensors.push_back(ActiveSensor{std::move(sensor_commands), std::move(sensor_responses),
                                                std::move(sensor), now, 0, std::nullopt, started_by});
  if (!waits) return complete_registration(backend, backend.active_sensors.back());
  backend.active_sensors.back().identity_deadline = now + kIdentityWaitLimit;
  return {};
}

void check_registrations(VeskBackend& backend) {
  const auto now = backend.clock().now();
  std::vector<std::string> given_up;
  for (auto& entry : backend.active_sensors) {
    if (entry.is_registered()) continue;
    if (!entry.sensor_id.is_incomplete()) {
      if (auto announced = complete_registration(backend, entry); !announced) {
        report_failed_start(entry.sensor_id, entry.started_by, announced.error());
      }
      continue;
    }
    // A thread that has ended will not learn it either.
    if (now < *entry.identity_deadline && entry.sensor_commands.is_connected()) continue;
    // The thread goes on until it sees the close request or its closed channel.
    (void)entry.sensor_commands.send(server::Command{server::command::CloseDevice{entry.sensor_id.instance_id}});
    backend.pending_sensors.push_back(PendingSensor{entry.sensor_id, now + kPendingDelay});
    // Not a sensor the scans keep: offered again once its delay is over.
    std::erase_if(backend.visible_sensors,
                  [&](const SensorId& s) { return s.instance_id == entry.sensor_id.instance_id; });
    report_failed_start(entry.sensor_id, entry.started_by, VeskError::SensorNotReadyToConnect());
    given_up.push_back(entry.sensor_id.instance_id);
  }
  for (const auto& id : given_up) remove_active_sensor(backend, id);
}

void report_failed_start(const SensorId& sensor, StartedBy started_by, const VeskError& error) {
  if (started_by == StartedBy::Serial) {
    VLOG_ERROR("Failed to connect: {}", util::dbg(error));
  } else {
    VLOG_ERROR("Failed to connect: {}, with error: {}", util::dbg(sensor.instance_id), util::dbg(error));
  }
}

void remove_active_sensor(VeskBackend& backend, std::string_view instance_id) {
  std::erase_if(backend.active_sensors, [&](const ActiveSensor& s) { return s.sensor_id.instance_id == instance_id; });
}

void remove_vanished_sensor(VeskBackend& backend, std::string_view instance_id) {
  std::erase_if(backend.vanished_sensors, [&](const SensorId& s) { return s.instance_id == instance_id; });
}

void remove_cleaned_up_sensors(VeskBackend& backend, const std::vector<SensorId>& cleaned_up) {
  std::erase_if(backend.active_sensors, [&](const ActiveSensor& s) {
    return std::any_of(cleaned_up.begin(), cleaned_up.end(),
                       [&](const SensorId& c) { return c.instance_id == s.sensor_id.instance_id; });
  });
}

}  // namespace vesk_core::vesk
