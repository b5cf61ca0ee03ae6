/*
 * Carries messages to the sensor threads over the command channel in each registry entry. A send
 * that fails becomes a Warn line and a SensorHasDisconnected error, while the entry itself stays
 * in the registry until it is removed elsewhere. The device-information round builds on this: the
 * list goes to the clients first, then the listed sensors are asked one by one through the
 * single-sensor path.
 */
#include "backend/routing.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "log/log.h"
#include "util/capped_text.h"
#include "wire/command.h"

namespace vesk_core::backend {

namespace {
constexpr std::string_view log_target = "vesk_core::backend";

// A send to this sensor's thread failed: the thread is gone. Its end is reported on
// sensor_disconnects by the thread itself, once: the loss is not reported again here.
wire::VeskError lost_sensor(const std::string& instance_id) {
  VLOG_WARN("Received: '{}', id: {}", util::kSendErrorText, instance_id);
  return wire::VeskError::SensorHasDisconnected(instance_id);
}

// A command naming a serial number that no active sensor has reaches no sensor: say so,
// or a client's typo looks like a sensor that ignores it.
void warn_unknown_serials(VeskBackend& backend, const SensorMessage& message) {
  const auto* box = std::get_if<wire::CommandBox>(&message);
  if (!box) return;
  const wire::Command& command = box->get();
  if (!std::holds_alternative<wire::command::StartSampling>(command) &&
      !std::holds_alternative<wire::command::ConfigureDevice>(command)) {
    return;
  }
  for (std::string_view serial_number : wire::addressed_serials(command)) {
    if (backend.sensors.find_active_by_serial(serial_number)) continue;
    // The pacing state lives in the backend, so it is shared by all unknown serial numbers and by
    // both commands; a long serial number is capped before it is logged.
    logger::write_paced(backend.unknown_serials, logger::Level::Warn, log_target, backend.clock().now(), [&] {
      return fmt::format("No sensor has the serial number {} named by {}",
                         util::dbg(util::CappedString{serial_number}), wire::command_name(command));
    });
  }
}

}  // namespace

wire::Result<void> forward_to_sensors(VeskBackend& backend, SensorMessage message) {
  warn_unknown_serials(backend, message);
  std::optional<wire::VeskError> first_lost;
  for (const auto& sensor : backend.sensors.active()) {
    // The message is not moved, because the next sensor needs it too. With A, B and C active and B
    // and C gone, A gets it, both losses are logged and the error names B.
    if (sensor.sensor_commands.send(message)) continue;
    auto lost = lost_sensor(sensor.sensor_id.instance_id);
    if (!first_lost) first_lost = std::move(lost);
  }
  if (first_lost) return wire::fail(std::move(*first_lost));
  return {};
}

wire::Result<void> forward_to_sensor(VeskBackend& backend, std::string_view instance_id, SensorMessage message) {
  const ActiveSensor* found = backend.sensors.find_active(instance_id);
  if (!found) return {};
  if (!found->sensor_commands.send(std::move(message))) {
    return wire::fail(lost_sensor(found->sensor_id.instance_id));
  }
  return {};
}

wire::Result<void> send_devices_info(VeskBackend& backend) {
  auto ids = backend.sensors.listed_ids();
  VLOG_DEBUG("Send devices info for: {}", util::dbg(ids));
  // The event is queued before any request goes out, and without an event channel no sensor is
  // asked.
  if (!backend.server_events.send(wire::ServerEvent::ok(wire::event::DevicesInfo{ids}))) {
    return wire::fail(wire::VeskError::WebsocketError());
  }
  for (const auto& id : ids) {
    auto requested = forward_to_sensor(backend, id, wire::Command{wire::command::DevicesInfo{}});
    if (requested) {
      VLOG_DEBUG("Requested device-info for: {}", id);
    } else if (requested.error().kind() == wire::VeskErrorKind::SensorHasDisconnected) {
      // A lost sensor does not fail the call: the list is already out, and the remaining sensors
      // still have to be asked.
      VLOG_WARN("Sensor has disconnected: {}", requested.error().text());
    } else {
      VLOG_ERROR("Request device-info failed: {}, error: {}", id, util::dbg(requested.error()));
    }
  }
  return {};
}

// Gives no result, so a closed event channel does not stop connect_new_sensors, which goes on to
// its candidates after a removal.
void send_devices_info_after_removal(VeskBackend& backend) {
  if (auto sent = send_devices_info(backend); !sent) {
    VLOG_WARN("Failed to send devices info: {}", util::dbg(sent.error()));
  }
}

}  // namespace vesk_core::backend
