#include "backend/registration.h"

#include <string>
#include <vector>

#include "backend/routing.h"
#include "backend/sensor_leaving.h"
#include "log/log.h"
#include "wire/command.h"

namespace vesk_core::backend {

namespace {
constexpr std::string_view log_target = "vesk_core::backend";

// How long a started thread has to learn its sensor's identity.
constexpr util::Duration kIdentityWaitLimit = 31 * kIdentityPoll;

// The identity is known: the entry becomes a listed sensor, and every client hears of it.
wire::Result<void> complete_registration(VeskBackend& backend, ActiveSensor& entry) {
  entry.sensor_id.update_sensor_info();  // the facts the thread has learned, for its start reports
  entry.identity_deadline.reset();
  entry.last_response = backend.clock().now();
  return send_devices_info(backend);
}

}  // namespace

wire::Result<void> register_sensor(VeskBackend& backend, SensorId sensor, util::Sender<SensorMessage> sensor_commands,
                                   util::Receiver<SensorResponse> sensor_responses, StartedBy started_by) {
  const auto now = backend.clock().now();
  const bool waits = sensor.is_incomplete();
  const std::string id = sensor.instance_id;
  std::optional<util::Instant> deadline;
  if (waits) deadline = now + kIdentityWaitLimit;
  if (!backend.sensors.register_active(ActiveSensor{std::move(sensor_commands), std::move(sensor_responses),
                                                    std::move(sensor), now, 0, deadline, started_by})) {
    // Its channels are released with the refused entry: the second thread ends.
    VLOG_WARN("Sensor already connected: {}", util::dbg(id));
    return {};
  }
  if (!waits) return complete_registration(backend, backend.sensors.newest());
  return {};
}

void check_registrations(VeskBackend& backend) {
  const auto now = backend.clock().now();
  std::vector<std::string> given_up;
  for (auto& entry : backend.sensors.active()) {
    if (entry.is_registered()) {
      // Listed while held, it is listed again once its thread learned who it is.
      if (entry.sensor_id.has_learned()) {
        if (auto announced = complete_registration(backend, entry); !announced) {
          VLOG_WARN("Failed to send devices info: {}", util::dbg(announced.error()));
        }
      }
      continue;
    }
    // A sensor its thread holds while its device cannot be opened is listed meanwhile.
    if (!entry.sensor_id.is_incomplete() || entry.sensor_id.is_held()) {
      if (auto announced = complete_registration(backend, entry); !announced) {
        report_failed_start(entry.sensor_id, entry.started_by, announced.error());
      }
      continue;
    }
    // A thread that has ended will not learn it either.
    if (now < *entry.identity_deadline && entry.sensor_commands.is_connected()) continue;
    // The thread goes on until it sees the close request or its closed channel.
    (void)entry.sensor_commands.send(wire::Command{wire::command::CloseDevice{entry.sensor_id.instance_id}});
    backend.sensors.hold_back(entry.sensor_id, now + kPendingDelay);
    // Not a sensor the scans keep: offered again once its delay is over.
    backend.sensors.hide(entry.sensor_id.instance_id);
    report_failed_start(entry.sensor_id, entry.started_by, wire::VeskError::SensorNotReadyToConnect());
    given_up.push_back(entry.sensor_id.instance_id);
  }
  for (const auto& id : given_up) remove_sensor(backend, id);
}

void report_failed_start(const SensorId& sensor, StartedBy started_by, const wire::VeskError& error) {
  if (started_by == StartedBy::Serial) {
    VLOG_ERROR("Failed to connect: {}", util::dbg(error));
  } else {
    VLOG_ERROR("Failed to connect: {}, with error: {}", util::dbg(sensor.instance_id), util::dbg(error));
  }
}

}  // namespace vesk_core::backend
