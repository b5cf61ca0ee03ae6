// handle_command: the sweeps over the four input channels and what each item does.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "log/log.h"
#include "server/command_handler/command_handler.h"
#include "util/app_info.h"
#include "util/try.h"
#include "wire/command.h"

namespace vesk_core::server::command_handler {

// Success means only that the command was queued. What the backend makes of it comes back, if at
// all, through backend_responses. A failed send is turned into a VeskError, and a caller that
// passes it on ends handle_command.
wire::Result<void> to_backend(CommandHandler& h, backend::BackendCommand command) {
  if (auto sent = h.backend_commands.send(std::move(command)); !sent) {
    return wire::fail(wire::from_send_error(sent.error()));
  }
  return {};
}

namespace {

constexpr std::string_view log_target = "vesk_core::server::command_handler";

namespace bc = backend::backend_command;
namespace br = backend::backend_response;
using wire::Result;
using wire::VeskError;

// What the call does after a command: go on with the sweep, or end it (VeskExit).
enum class Next { Sweep, Return };

// Whatever the send's own error was, the caller sees a WebsocketError.
Result<void> to_clients(CommandHandler& h, wire::OkEvent event) {
  if (!h.server_events.send(wire::ServerEvent::ok(std::move(event)))) return wire::fail(VeskError::WebsocketError());
  return {};
}

wire::VeskStatus status_record(const CommandHandler& h) {
  wire::VeskStatus status;
  status.vesk_version = std::string(kAppVersion);
  status.commands_received = h.commands_received;
  // duration_cast truncates, so an uptime of 59.9 s is reported as 59.
  status.vesk_uptime_seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(util::saturating_elapsed(h.created_at, h.clock().now()))
          .count());
  status.devices_connected = h.devices_connected;
  status.device_disconnects = h.device_disconnects;
  status.device_restarts = h.device_restarts;
  return status;
}

// The status is counted only after a successful send. await_statuses_written waits for the clients
// to reach this count, so counting a status that never went out would make the exit wait for it in
// vain.
Result<void> send_status(CommandHandler& h) {
  if (auto sent = to_clients(h, status_record(h)); !sent) return sent;
  ++h.statuses_sent;
  return {};
}

// Until the clients have written the statuses sent, at most kExitWriteLimit: a client
// thread that has not run since would otherwise never write the exit's status.
void await_statuses_written(CommandHandler& h) {
  const util::Instant start = h.clock().now();
  // The written check comes before the time check, so statuses that are already out cost no sleep.
  // Running out of time is only logged, and the exit goes on.
  while (!h.env.statuses_written(h.statuses_sent)) {
    if (h.clock().now() - start >= kExitWriteLimit) {
      VLOG_WARN("Clients have not written the last status within {} ms",
                std::chrono::milliseconds(kExitWriteLimit).count());
      return;
    }
    h.clock().sleep(kExitWriteStep);
  }
}

// Runs no detection itself: it reports the state that env.driver_status holds at this moment.
Result<void> send_driver_status(CommandHandler& h) {
  return to_clients(h, wire::event::DriverStatus{h.env.driver_status->driver_install_state(),
                                           h.env.driver_status->windows_version()});
}

Result<void> handle_drivers(CommandHandler& h, wire::DriverCommand command) {
  switch (command) {
    case wire::DriverCommand::DriverStatus:
      return send_driver_status(h);
    case wire::DriverCommand::DetectInstalled: {
      // Detection runs on this thread, so the sweep waits for it. The tray gets the returned state
      // directly, while the clients get the state read back afterwards.
      const auto state = h.env.driver_status->detect_driver_installed(*h.env.usb_device_access);
      backend::post_driver_status_to_ui(h.ui_events, state);
      return send_driver_status(h);
    }
    case wire::DriverCommand::OpenWindowsUpdate:
      h.env.system_update_page->open();
      return {};
  }
  return {};
}

// `command` holds a StartSampling.
Result<void> start_sampling(CommandHandler& h, wire::Command command) {
  // From here on handle_tick treats the service as sampling and stops adding up idle time.
  h.sampling_started_at = h.clock().now();
  h.unattended_stop_sent = false;
  auto& start = std::get<wire::command::StartSampling>(command);
  // The backend's answers carry this id, and record_sensor_start uses it to find the start they
  // belong to. Ids count upwards, so known_start can take 1 to last_start_id as given out.
  start.start_id = ++h.last_start_id;
  // Opening appends the new start, which the trace below reads as h.starts.back(). It also takes
  // the named sensors out of earlier starts, which may settle one of those, so it can fail on a
  // send to the clients.
  if (auto opened = open_sync_start(h, start.start_id, start.sensors); !opened) return opened;
  const std::vector<std::string_view> addressed = wire::addressed_serials(command);
  // The views are copied into owned strings because the message goes to another thread and
  // outlives this call.
  std::vector<std::string> serial_numbers(addressed.begin(), addressed.end());
  // Queued ahead of the StartSampling itself. A failure here is only logged, and the forward below
  // still returns its own send error.
  if (auto sent = h.backend_commands.send(bc::StartNewSofBarrier{std::move(serial_numbers)}); !sent) {
    VLOG_ERROR("Failed to reset usb sof registry: {}", sent.error());
  }
  if (VLOG_TRACE_ENABLED()) {
    std::vector<backend::StartTime> records;
    for (const RequestedSensor& s : h.starts.back().sensors) records.push_back(s.record);
    VLOG_TRACE("Sensor start-times: '{}'", util::dbg(records));
  }
  return to_backend(h, bc::ForwardToSensors{std::move(command)});
}

// The sensor threads still running once they have all ended, or `deadline` has come:
// none, those the backend named last, or nullopt when it never answered. Other replies
// are dropped: the service is ending.
std::optional<std::vector<std::string>> await_sensor_threads(CommandHandler& h, util::Instant deadline) {
  // Stays nullopt until the first answer, so the caller can tell a silent backend from one that
  // has no threads left.
  std::optional<std::vector<std::string>> running;
  // One question at a time: the next goes out with the answer to the last.
  if (!h.backend_commands.send(bc::GetSensorThreads{})) return running;
  for (;;) {
    for (auto response = h.backend_responses.try_recv(); response; response = h.backend_responses.try_recv()) {
      if (auto* r = std::get_if<br::SensorThreads>(&*response)) {
        running = std::move(r->running);
        // An empty list ends the wait at once, and any other list triggers the next question.
        // Answers of A and B, then B, then none take three questions and return the empty list. If
        // the question cannot be sent, the last answer stands.
        if (running->empty() || !h.backend_commands.send(bc::GetSensorThreads{})) return running;
      }
    }
    // Checked only after the queue is drained, so a reply that is already waiting counts even when
    // the deadline has passed.
    if (h.clock().now() >= deadline) return running;
    h.clock().sleep(kExitWriteStep);
  }
}

// Stops and closes every sensor, waits until their threads have ended (at most until
// kExitSensorLimit after the exit began) and the clients have written the last status,
// then tells the tray, which ends the process.
Result<void> exit_service(CommandHandler& h) {
  // Taken before anything is sent, so the pause below uses up part of kExitSensorLimit instead of
  // adding to it.
  const util::Instant began = h.clock().now();
  // supervise_threads reads this after the pass and then stops handling input for good.
  h.exited = true;
  h.sampling_started_at.reset();
  // The order is stop, scanning off, close. If one of these sends fails, the function returns the
  // error before the last status and the tray's HandlerExit go out.
  VESK_TRY(to_backend(h, bc::ForwardToSensors{wire::Command{wire::command::StopSampling{}}}));
  VESK_TRY(to_backend(h, bc::ScanningEnable{false}));
  VESK_TRY(to_backend(h, bc::CloseAllDevices{}));
  (void)send_status(h);
  h.clock().sleep(kExitPause);
  const auto limit_ms = std::chrono::milliseconds(kExitSensorLimit).count();
  // No answer at all is logged as its own error. An empty list means that all threads ended, and
  // then nothing is logged.
  if (const auto running = await_sensor_threads(h, began + kExitSensorLimit); !running) {
    VLOG_ERROR("The backend has not told within {} ms whether its sensors have stopped", limit_ms);
  } else {
    for (const std::string& name : *running) {
      VLOG_ERROR("Sensor {} has not stopped and closed within {} ms; it may go on sampling", name, limit_ms);
    }
  }
  await_statuses_written(h);
  // The tray ends the process once it has the exit: the last line is logged first.
  VLOG_INFO("Vesk exiting ...");
  (void)h.ui_events.post(UiEvent::HandlerExit());
  return {};
}

// The command is counted before it is handled, so the status sent for a CheckStatus includes that
// CheckStatus.
Result<Next> handle_client_command(CommandHandler& h, wire::Command cmd) {
  VLOG_DEBUG("Received message in command handler: {}", wire::fmt_command(cmd));
  ++h.commands_received;
  // Each client command restarts the idle count, so the refresh in handle_tick needs a stretch
  // without commands.
  h.idle_ms = 0;
  // Passes an error on and turns success into Sweep. VeskExit is the one command that yields
  // Return.
  auto done = [](Result<void> r) -> Result<Next> {
    if (!r) return wire::fail(std::move(r).error());
    return Next::Sweep;
  };
  if (auto* c = std::get_if<wire::command::Connect>(&cmd)) return done(to_backend(h, bc::ConnectBySerial{c->serial_number}));
  if (std::holds_alternative<wire::command::StartSampling>(cmd)) return done(start_sampling(h, std::move(cmd)));
  if (std::holds_alternative<wire::command::StopSampling>(cmd)) {
    h.sampling_started_at.reset();
    // Answers that still arrive for these starts then find no match and are dropped, so no offsets
    // or errors go out for them.
    h.starts.clear();
    return done(to_backend(h, bc::ForwardToSensors{std::move(cmd)}));
  }
  if (std::holds_alternative<wire::command::DevicesInfo>(cmd)) return done(to_backend(h, bc::GetDevicesInfo{}));
  if (std::holds_alternative<wire::command::CheckStatus>(cmd)) {
    // A CheckStatus is answered from two sides: it is forwarded to the sensors, and the service
    // adds its own record.
    VESK_TRY(to_backend(h, bc::ForwardToSensors{std::move(cmd)}));
    return done(send_status(h));
  }
  if (std::holds_alternative<wire::command::VeskExit>(cmd)) {
    VESK_TRY(exit_service(h));
    return Next::Return;
  }
  if (auto* c = std::get_if<wire::command::Drivers>(&cmd)) return done(handle_drivers(h, c->command));
  if (std::holds_alternative<wire::command::VeskVersion>(cmd)) {
    return done(to_clients(h, wire::event::VeskVersion{std::string(kAppVersion)}));
  }
  // Everything else is for the sensors.
  return done(to_backend(h, bc::ForwardToSensors{std::move(cmd)}));
}

Result<void> handle_sensor_disconnect(CommandHandler& h, const std::string& sensor_id) {
  VLOG_INFO("Sensor {} DISCONNECTED", sensor_id);
  ++h.device_disconnects;
  // The same request that a client's DevicesInfo makes, here sent without a client asking.
  return to_backend(h, bc::GetDevicesInfo{});
}

// Responses without a branch here, such as a SensorThreads that arrives outside exit_service, are
// ignored.
Result<void> handle_backend_response(CommandHandler& h, backend::BackendResponse response) {
  if (std::holds_alternative<br::SensorInstances>(response)) {
    VLOG_ERROR("Rx: {}", util::dbg(response));
  } else if (auto* r = std::get_if<br::RestartedSensor>(&response)) {
    VLOG_INFO("Sensor {} RESTARTED", r->sensor);
    ++h.device_restarts;
  } else if (auto* r = std::get_if<br::Ack>(&response)) {
    // With no sensors left, the state is cleared as for a StopSampling. A second Ack with zero
    // sensors changes nothing, since sampling_started_at is already empty.
    if (r->num_sensors == 0 && h.sampling_started_at) {
      VLOG_INFO("No devices left, sampling will stop");
      h.sampling_started_at.reset();
      h.starts.clear();
    }
  } else if (auto* r = std::get_if<br::SensorStarted>(&response)) {
    // The result is false when the record was dropped, when sensors are still pending, or when one
    // of them failed or has no start time.
    VESK_TRY_BIND(auto all_started, record_sensor_start(h, r->start_id, std::move(r->start)));
    if (all_started) VLOG_DEBUG("All sensors have started sampling");
  } else if (auto* r = std::get_if<br::SensorNotStarted>(&response)) {
    // Marks the sensor Failed, whereas a lost start time marks it Untimed. Either one can be the
    // last answer the start waits for and so settle it.
    return record_sensor_not_started(h, r->start_id, r->sensor_id, r->reason);
  } else if (auto* r = std::get_if<br::SensorStartTimeLost>(&response)) {
    return record_start_time_lost(h, r->start_id, r->sensor_id);
  } else if (auto* r = std::get_if<br::DriverStatus>(&response)) {
    backend::post_driver_status_to_ui(h.ui_events, r->state);
  }
  return {};
}

Result<void> handle_tick(CommandHandler& h, util::Instant tick) {
  if (!h.ui_events.post(UiEvent::HandlerTick())) {
    return wire::fail(VeskError::VeskUiEventLoopError("Tried to wake up a closed `EventLoop`"));
  }
  // The TICKER stamps a tick before its sleep, so this covers the whole period plus the time in
  // the queue. A tick stamped at 0 ms and handled at 1005 ms gives 1005.
  const std::uint32_t elapsed_ms = util::whole_millis_u32(util::saturating_elapsed(tick, h.clock().now()));
  VLOG_TRACE("polling for devices ...  (elapsed: {})", elapsed_ms);
  // Sent on every tick, sampling or not. A failure is logged and the tick carries on.
  if (auto sent = h.backend_commands.send(bc::ConnectNewSensors{}); !sent) {
    VLOG_ERROR("Failed to connect new sensors: {}", sent.error());
  }
  if (h.sampling_started_at) {
    VLOG_DEBUG("sampling ...");
    return {};
  }
  // If kIdleRefreshMs were 5000 and each tick added 1000, the fifth idle tick would reach the
  // limit, reset the sum and ask the sensors for DevicesInfo.
  h.idle_ms += elapsed_ms;
  if (h.idle_ms >= kIdleRefreshMs) {
    h.idle_ms = 0;
    return to_backend(h, bc::ForwardToSensors{wire::Command{wire::command::DevicesInfo{}}});
  }
  return {};
}

}  // namespace

// A pass takes at most one command, one disconnect and one tick, so no channel starves another.
// With three commands and one tick waiting, the first pass takes a command and the tick, the next
// two a command each, and the fourth finds nothing and ends the loop. An error returns at once,
// and supervise_threads then ends the command loop.
Result<void> handle_command(CommandHandler& h, util::Receiver<util::Instant>& poll_ticks) {
  for (;;) {
    bool took_input = false;

    if (auto cmd = h.client_commands.try_recv()) {
      took_input = true;
      VESK_TRY_BIND(auto next, handle_client_command(h, std::move(*cmd)));
      // Leaves the other channels unread and skips the settling of overdue starts, as the service
      // is ending.
      if (next == Next::Return) return {};
    } else if (cmd.error() == util::TryRecvError::Disconnected) {
      VLOG_WARN("Disconnected from Websocket server, exiting ...");
      return wire::fail(VeskError::WebsocketServerError());
    }

    if (auto id = h.sensor_disconnects.try_recv()) {
      took_input = true;
      // The handler holds a sending end of this channel itself, so a BACKEND thread that ends does
      // not show up here as Disconnected.
      VESK_TRY(handle_sensor_disconnect(h, *id));
    } else if (id.error() == util::TryRecvError::Disconnected) {
      constexpr std::string_view text = "Disconnection-handler failed, exiting ...";
      VLOG_ERROR("{}", text);
      return wire::fail(VeskError::UnknownOrOther(std::string(text)));
    }

    // Every response waiting: a start's records never queue a pass each behind a backlog
    // (the refusals of a burst of starts, say). Responses alone do not keep the sweeps
    // going.
    for (;;) {
      auto response = h.backend_responses.try_recv();
      if (!response) {
        if (response.error() == util::TryRecvError::Disconnected) {
          return wire::fail(VeskError::BackendFailed(std::string(util::kRecvErrorText)));
        }
        break;
      }
      VESK_TRY(handle_backend_response(h, std::move(*response)));
    }

    if (auto tick = poll_ticks.try_recv()) {
      took_input = true;
      VESK_TRY(handle_tick(h, *tick));
    } else if (tick.error() == util::TryRecvError::Disconnected) {
      constexpr std::string_view text = "Sensor connect-handler failed, exiting ...";
      VLOG_ERROR("{}", text);
      return wire::fail(VeskError::UnknownOrOther(std::string(text)));
    }

    if (!took_input) break;
  }
  h.not_started_sensors.report_held_back(h.clock().now());
  h.not_started_starts.report_held_back(h.clock().now());
  // Comes after the responses are drained, so an answer that was already waiting counts before its
  // start is declared overdue.
  return settle_overdue_starts(h);
}

}  // namespace vesk_core::server::command_handler
