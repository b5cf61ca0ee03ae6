/*
 * Runs each sensor's handler on a thread of its own and ties that thread to the backend by two
 * channels. start_sensor_thread makes the channels, gives one end of each to the thread and hands
 * the other ends to register_sensor. When the handler ends, run_device_thread sends the instance
 * id on sensor_disconnects to make the end known.
 */
#include "backend/sensor_threads.h"

#include <exception>

#include "backend/registration.h"
#include "log/log.h"

namespace vesk_core::backend {

namespace {
constexpr std::string_view log_target = "vesk_core::backend";
}  // namespace

void SensorThreadScope::forget_ended() {
  // Drops the name and handle of ended threads; join_all works on scope_, not on this list.
  std::erase_if(running_, [](const Named& t) { return t.handle.is_finished(); });
}

std::vector<std::string> SensorThreadScope::running() {
  forget_ended();
  std::vector<std::string> names;
  names.reserve(running_.size());
  for (const Named& t : running_) names.push_back(t.name);
  return names;
}

void run_device_thread(util::Receiver<SensorMessage> sensor_commands, util::Sender<SensorResponse> sensor_responses,
                       util::Sender<wire::ServerEvent> server_events, util::Sender<std::string> sensor_disconnects,
                       std::string instance_id, SensorHandlerBody handler) {
  // Nothing may leave a thread body: an escaping exception ends the process.
  try {
    try {
      handler->run(std::move(sensor_commands), std::move(sensor_responses), std::move(server_events));
    } catch (const std::exception& e) {
      VLOG_ERROR("Sensor handler for {} failed: {}", util::dbg(instance_id), e.what());
    } catch (...) {
      VLOG_ERROR("Sensor handler for {} failed", util::dbg(instance_id));
    }
    // The handler is destroyed before the end is reported, so whoever receives the id finds the
    // handler already gone.
    handler.reset();
    VLOG_INFO("Device finished (id: {})", util::dbg(instance_id));
    if (auto sent = sensor_disconnects.send(instance_id); !sent) {
      VLOG_ERROR("Failed to send disconnect message: {}", util::dbg(sent.error()));
    }
  } catch (...) {
  }
}

SensorThreadStart start_sensor_thread(VeskBackend& backend, SensorThreadScope& scope, SensorId sensor,
                                      SensorHandlerBody handler, StartedBy started_by) {
  // A second thread of one device: its handler is released unrun.
  if (backend.sensors.is_active(sensor.instance_id)) {
    VLOG_WARN("Sensor already connected: {}", util::dbg(sensor.instance_id));
    // A duplicate counts as success in both layers, so the caller cannot tell it from a
    // registration by the result.
    return wire::Result<void>{};
  }
  auto [commands_tx, commands_rx] = util::channel<SensorMessage>();
  auto [responses_tx, responses_rx] = util::channel<SensorResponse>();
  // The id is copied, not moved, because the sensor is still needed for the registration below.
  auto started = scope.spawn(sensor.instance_id, [commands = std::move(commands_rx), responses = std::move(responses_tx),
                              events = backend.server_events, disconnects = backend.sensor_disconnects,
                              id = sensor.instance_id, handler = std::move(handler)]() mutable {
    run_device_thread(std::move(commands), std::move(responses), std::move(events), std::move(disconnects),
                      std::move(id), std::move(handler));
  });
  if (!started) {
    VLOG_ERROR("Cannot start the thread of sensor {}: {}", util::dbg(sensor.instance_id), started.error().error);
    return util::unexpected(std::move(started).error());
  }
  // The thread may already be running, or have ended, by the time it is registered.
  return register_sensor(backend, std::move(sensor), std::move(commands_tx), std::move(responses_rx), started_by);
}

}  // namespace vesk_core::backend
