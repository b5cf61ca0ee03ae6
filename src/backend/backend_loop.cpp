// run_backend: commands first, then one look at every sensor and at the registrations
// still waiting for an identity, the periodic status pass, the removals of the cycle and
// a short pause that a command ends early.
#include <algorithm>
#include <chrono>
#include <exception>

#include "backend/backend.h"
#include "backend/not_started.h"
#include "backend/registration.h"
#include "backend/routing.h"
#include "backend/scanning.h"
#include "backend/sensor_leaving.h"
#include "backend/sensor_threads.h"
#include "log/log.h"
#include "util/exception_text.h"
#include "wire/command.h"
#include "wire/qo/usb_ids.h"

namespace vesk_core::backend {

namespace {
constexpr std::string_view log_target = "vesk_core::backend";

constexpr std::uint32_t kStatusPassMs = 2000;
constexpr std::uint32_t kSilenceLimitMs = 5000;
constexpr auto kPauseWithClients = std::chrono::milliseconds(20);
constexpr auto kPauseWithoutClients = std::chrono::milliseconds(200);

std::uint32_t millis_since(util::Instant from, util::Instant now) {
  return util::whole_millis_u32(util::saturating_elapsed(from, now));
}

// While the loop handles commands it reads no replies and sends no status checks, so
// that time is not held against the sensors: their silence does not grow meanwhile.
void discount_backend_stall(VeskBackend& backend, util::Instant started, util::Instant ended) {
  for (auto& sensor : backend.sensors.active()) {
    const auto from = std::max(started, sensor.last_response);
    if (ended > from) sensor.last_response += ended - from;
  }
}

// Of a start's serial numbers, those the barrier waits for: the Qo sensors that are
// connected. Another family's sensor, or a serial no sensor has, never arrives there.
std::vector<std::string> connected_qo_serials(const VeskBackend& backend, const std::vector<std::string>& serials) {
  std::vector<std::string> expected;
  for (const auto& serial : serials) {
    const auto active = backend.sensors.active();
    const bool qo = std::any_of(active.begin(), active.end(), [&](const ActiveSensor& s) {
      return s.is_registered() && s.sensor_id.vendor_id == wire::qo::kQoVendorId &&
             s.sensor_id.serial_number == serial;
    });
    if (qo) expected.push_back(serial);
  }
  return expected;
}

// Takes the replies the threads have left and removes those whose thread has ended;
// whether a listed one was among them.
bool remove_ended_threads(VeskBackend& backend);

// A StartSampling's serials: the sensors that have them now await their start; one no
// sensor has is reported at once, as its start cannot happen. A StopSampling ends every
// wait.
void note_start_requests(VeskBackend& backend, const wire::Command& command) {
  if (std::holds_alternative<wire::command::StopSampling>(command)) {
    for (auto& sensor : backend.sensors.active()) sensor.pending_start.reset();
    return;
  }
  const auto* start = std::get_if<wire::command::StartSampling>(&command);
  if (!start) return;
  for (std::string_view serial : wire::addressed_serials(command)) {
    bool found = false;
    for (auto& sensor : backend.sensors.active()) {
      if (sensor.sensor_id.serial_number != serial) continue;
      sensor.pending_start = start->start_id;
      found = true;
    }
    if (!found) {
      (void)backend.backend_responses.send(
          backend_response::SensorNotStarted{std::string(serial), std::string(kNoSuchSensor), start->start_id});
    }
  }
}

// The sensor has answered the start `id`: it owes that start nothing more.
void note_answered(ActiveSensor& sensor, StartId id) {
  if (sensor.pending_start == id) sensor.pending_start.reset();
}

// The sensor threads that have not ended, each by its sensor's serial number once
// known, else by its instance id.
std::vector<std::string> running_sensor_names(VeskBackend& backend, SensorThreadScope& scope) {
  backend.sensors.refresh_identities();
  std::vector<std::string> names;
  for (std::string& id : scope.running()) {
    const ActiveSensor* sensor = backend.sensors.find_active(id);
    const bool known = sensor && !sensor->sensor_id.serial_number.empty();
    names.push_back(known ? sensor->sensor_id.serial_number : std::move(id));
  }
  return names;
}

class CommandHandling {
 public:
  CommandHandling(VeskBackend& backend, const UiEventProxy& ui_events, SensorThreadScope& scope)
      : b_(backend), ui_(ui_events), scope_(scope) {}

  // An error ends the loop.
  wire::Result<void> operator()(backend_command::ForwardToSensors& c) {
    VLOG_DEBUG("Forwarding: {}", c.command.get());
    note_start_requests(b_, c.command.get());
    if (auto sent = forward_to_sensors(b_, c.command); !sent) {
      VLOG_ERROR("Can not forward command: {} to sensors, failure: {}", c.command.get(), util::dbg(sent.error()));
    }
    return {};
  }
  wire::Result<void> operator()(backend_command::ForwardToSensor& c) {
    VLOG_TRACE("Forwarding: {} to: {}", c.command.get(), c.instance_id);
    if (auto sent = forward_to_sensor(b_, c.instance_id, c.command); !sent) {
      VLOG_ERROR("Can not forward command: {} to: {}, failure: {}", c.command.get(), c.instance_id, util::dbg(sent.error()));
      process_disconnection(b_, c.instance_id);
    }
    return {};
  }
  wire::Result<void> operator()(backend_command::ScanningEnable& c) {
    if (auto switched = set_scanning(b_, c.on); !switched) {
      VLOG_ERROR("Failed to {} scanning: {}", c.on ? "ENABLE" : "DISABLE", util::dbg(switched.error()));
    }
    return {};
  }
  // The clients or the command handler are gone: the loop ends, without an error.
  wire::Result<void> operator()(backend_command::GetDevicesInfo&) {
    // Asked for on the news of a thread's end, the list names no sensor whose thread is over.
    (void)remove_ended_threads(b_);
    if (auto sent = send_devices_info(b_); !sent) {
      VLOG_ERROR("Failed to send devices info: {}", util::dbg(sent.error()));
      ended_ = true;
    }
    return {};
  }
  wire::Result<void> operator()(backend_command::GetInstanceIds&) {
    if (auto sent = b_.backend_responses.send(backend_response::SensorInstances{b_.sensors.listed_ids()}); !sent) {
      VLOG_ERROR("Failed to get a list of sensor instance ids: {}", util::dbg(sent.error()));
      ended_ = true;
    }
    return {};
  }
  wire::Result<void> operator()(backend_command::ConnectNewSensors&) { return connect_new_sensors(b_, ui_, scope_); }
  wire::Result<void> operator()(backend_command::ConnectBySerial& c) {
    return connect_by_serial(b_, c.instance_id, ui_, scope_);
  }
  wire::Result<void> operator()(backend_command::ConnectSensor& c) {
    VLOG_WARN("Backend is ignoring: {}", util::dbg(BackendCommand{c}));
    return {};
  }
  wire::Result<void> operator()(backend_command::CloseAllDevices&) {
    return forward_to_sensors(b_, wire::Command{wire::command::CloseDevices{}});
  }
  wire::Result<void> operator()(backend_command::GetSensorThreads&) {
    // The ended threads' entries go first, with the lines that tell of their end.
    (void)remove_ended_threads(b_);
    if (auto sent = b_.backend_responses.send(backend_response::SensorThreads{running_sensor_names(b_, scope_)});
        !sent) {
      ended_ = true;
    }
    return {};
  }
  wire::Result<void> operator()(backend_command::ClientConnected&) {
    if (!b_.clients_connected) {
      VLOG_DEBUG("Clients are connected, so backend is now active");
      b_.clients_connected = true;
    }
    return {};
  }
  wire::Result<void> operator()(backend_command::ClientDisconnected&) {
    if (b_.clients_connected) {
      VLOG_DEBUG("No clients are connected, so backend is sleeping");
      b_.clients_connected = false;
    }
    return {};
  }
  wire::Result<void> operator()(backend_command::DetectDriverStatus&) {
    const auto state = b_.env.driver_status->detect_driver_installed(*b_.env.usb_device_access);
    if (auto sent = b_.backend_responses.send(backend_response::DriverStatus{state}); !sent) {
      return wire::fail(wire::from_send_error(sent.error()));
    }
    return {};
  }
  wire::Result<void> operator()(backend_command::StartNewSofBarrier& c) {
    if (auto opened = b_.sof_barrier.start_new_generation(connected_qo_serials(b_, c.serial_numbers)); !opened) {
      VLOG_ERROR("Failed to start new USB SOF barrier session for sensors {}, error: {}", util::dbg(c.serial_numbers),
                 util::dbg(opened.error()));
    }
    return {};
  }

  // A command ended the loop without an error.
  bool ended() const { return ended_; }

 private:
  VeskBackend& b_;
  const UiEventProxy& ui_;
  SensorThreadScope& scope_;
  bool ended_ = false;
};

// A start report becomes SensorStarted (or SensorNotStarted, SensorStartTimeLost) for
// the command handler, with the start it answers; a lost handler is not worth a line.
void handle_response(VeskBackend& backend, ActiveSensor& sensor, const SensorResponse& response) {
  const SensorId& id = sensor.sensor_id;
  if (const auto* qo = std::get_if<sensor_response::StartedQo>(&response)) {
    note_answered(sensor, qo->start_id);
    (void)backend.backend_responses.send(backend_response::SensorStarted{
        StartTime{id.serial_number, qo->sample_period_us, std::nullopt, qo->usb_root_hub, qo->qo_sync_info,
                  qo->sof_start_frame},
        qo->start_id});
  } else if (const auto* at = std::get_if<sensor_response::StartedAt>(&response)) {
    note_answered(sensor, at->start_id);
    (void)backend.backend_responses.send(backend_response::SensorStarted{
        StartTime{id.serial_number, at->sample_period_us, at->start_time, std::nullopt, std::nullopt, std::nullopt},
        at->start_id});
  } else if (const auto* refused = std::get_if<sensor_response::SensorNotStarted>(&response)) {
    note_answered(sensor, refused->start_id);
    const std::string& serial = refused->sensor_id.empty() ? id.serial_number : refused->sensor_id;
    (void)backend.backend_responses.send(backend_response::SensorNotStarted{serial, refused->reason, refused->start_id});
  } else if (const auto* lost = std::get_if<sensor_response::StartTimeLost>(&response)) {
    note_answered(sensor, lost->start_id);
    (void)backend.backend_responses.send(backend_response::SensorStartTimeLost{id.serial_number, lost->start_id});
  } else if (!std::holds_alternative<sensor_response::Ack>(response)) {
    VLOG_WARN("Unhandled sensor-response message: {} for sensor: {}", util::dbg(response), util::dbg(id.instance_id));
  }
}

// At most `replies` replies per sensor; a closed reply channel means its thread has ended.
void poll_sensors(VeskBackend& backend, std::vector<std::string>& removals, std::size_t replies = 1) {
  for (auto& sensor : backend.sensors.active()) {
    if (!sensor.is_registered()) continue;  // its replies are read once it is listed
    for (std::size_t taken = 0; taken < replies; ++taken) {
      auto response = sensor.sensor_responses.try_recv();
      if (!response) {
        if (response.error() == util::TryRecvError::Empty) break;
        const std::string& id = sensor.sensor_id.instance_id;
        if (backend.sensors.is_vanished(id)) break;
        VLOG_WARN("Sensor handler for {} has terminated, with error: {}", util::dbg(id),
                  util::dbg(util::TryRecvError::Disconnected));
        removals.push_back(id);
        backend.sensors.mark_vanished(sensor.sensor_id);
        break;
      }
      sensor.last_response = backend.clock().now();
      handle_response(backend, sensor, *response);
    }
  }
}

// Whether a listed one was among them.
bool remove_sensors(VeskBackend& backend, const std::vector<std::string>& removals) {
  bool listed_removed = false;
  for (const auto& id : removals) {
    VLOG_DEBUG("Removing {} from the list of active sensors", util::dbg(id));
    listed_removed = remove_sensor(backend, id) || listed_removed;
  }
  return listed_removed;
}

bool remove_ended_threads(VeskBackend& backend) {
  std::vector<std::string> removals;
  // An ended thread's replies are few; a live one's are not read to their end here.
  constexpr std::size_t kRepliesTaken = 64;
  poll_sensors(backend, removals, kRepliesTaken);
  return remove_sensors(backend, removals);
}

void status_pass(VeskBackend& backend, std::vector<std::string>& removals) {
  const auto now = backend.clock().now();
  for (auto& sensor : backend.sensors.active()) {
    if (!sensor.is_registered()) continue;  // its thread is still learning who it is
    const std::string& id = sensor.sensor_id.instance_id;
    const auto silence = millis_since(sensor.last_response, now);
    if (silence > kSilenceLimitMs) {
      VLOG_ERROR("Sensor (Id: {}) has not responded for {} ms", id, silence);
      ++sensor.error_count;
    }
    if (sensor.error_count == 0) {
      if (auto sent = sensor.sensor_commands.send(sensor_message::StatusCheck{}); !sent) {
        VLOG_WARN("Failed to send status-check to {}, with error: {}", id, util::dbg(sent.error()));
        removals.push_back(id);
      }
      continue;
    }
    VLOG_WARN("Sensor (Id: {}) has too many errors {}", id, sensor.error_count);
    (void)sensor.sensor_commands.send(sensor_message::FailedStatusCheck{});
    removals.push_back(id);
  }
}

}  // namespace

void process_disconnection(VeskBackend& backend, std::string_view instance_id) {
  VLOG_INFO("Processing disconnection event (id: {})", instance_id);
  const auto ids = backend.sensors.listed_ids();
  if (backend.sensors.is_active(instance_id)) {
    VLOG_INFO("DISCONNECT: {}", util::dbg(instance_id));
    remove_sensor(backend, instance_id);
    backend.sensors.forget_vanished(instance_id);
  } else {
    VLOG_WARN("Failed to remove device instance: '{}', already deleted?", instance_id);
    VLOG_DEBUG("Current sensors: {}", util::dbg(ids));
  }
  if (auto sent = send_devices_info(backend); !sent) {
    VLOG_WARN("Sensor ({}) error during disconnection: {}", instance_id, util::dbg(sent.error()));
  }
}

wire::Result<void> run_backend(VeskBackend& backend, const UiEventProxy& ui_events, SensorThreadScope& scope) {
  VLOG_DEBUG("Not starting the BLE scanner");
  const util::Clock& clock = backend.clock();
  auto last_status_pass = clock.now();
  CommandHandling handle(backend, ui_events, scope);
  for (;;) {
    auto command = backend.backend_commands.try_recv();
    if (command) {
      const auto started = clock.now();
      auto handled = std::visit(handle, *command);
      discount_backend_stall(backend, started, clock.now());
      if (!handled || handle.ended()) return handled;
      continue;
    }
    if (command.error() == util::TryRecvError::Disconnected) {
      return wire::fail(wire::VeskError::BackendFailed(std::string(util::kRecvErrorText)));
    }

    std::vector<std::string> removals;
    poll_sensors(backend, removals);
    check_registrations(backend);
    const auto now = clock.now();
    if (millis_since(last_status_pass, now) >= kStatusPassMs) {
      last_status_pass = now;
      status_pass(backend, removals);
    }
    // A list sent on the loss's report may have been sent before the removal.
    if (remove_sensors(backend, removals)) send_devices_info_after_removal(backend);
    backend.unknown_serials.report_held_back(now);
    // A command (a StartSampling, say) is not held back by the pause.
    util::Duration pause = backend.clients_connected ? kPauseWithClients : kPauseWithoutClients;
    if (backend.sensors.registrations_waiting()) pause = std::min(pause, kIdentityPoll);
    backend.backend_commands.wait_for(pause, clock);
  }
}

wire::Result<void> run_backend(VeskBackend& backend, const UiEventProxy& ui_events) {
  SensorThreadScope scope;
  // Runs before the scope joins: closed command channels are what ends the handlers.
  struct CloseSensorChannels {
    VeskBackend& backend;
    ~CloseSensorChannels() { backend.sensors.close_all(); }
  } close_channels{backend};
  try {
    return run_backend(backend, ui_events, scope);
  } catch (...) {
    return wire::fail(wire::VeskError::BackendFailed(util::exception_text(std::current_exception())));
  }
}

}  // namespace vesk_core::backend
