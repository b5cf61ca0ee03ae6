// The CommandHandler thread: the dispatcher that answers the service-level commands and
// forwards sensor commands to the backend, and the start-up and supervision of the
// TICKER (device polling) and BACKEND (backend loop) threads around it.
//
//   run_command_handler(client_commands_rx, server_events_tx, ui_events, settings)
//
// runs on the tray's CommandHandler thread until the command loop ends; false when it
// ended on an error. A broken start-up invariant (no backend at start-up, a thread that
// cannot start) throws FatalStop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/driver_status.h"
#include "backend/messages.h"
#include "backend/settings.h"
#include "backend/start_time.h"
#include "log/record_pace.h"
#include "platform/system_update_page.h"
#include "platform/ui_event.h"
#include "platform/usb_device_access.h"
#include "server/command_handler/supervised_backend.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/thread_scope.h"
#include "wire/command.h"
#include "wire/command_fwd.h"
#include "wire/error.h"
#include "wire/events.h"

namespace vesk_core::server::command_handler {

inline constexpr std::chrono::milliseconds kBackendRespawnDelayMs{1500};
inline constexpr std::chrono::seconds kTickPeriod{1};
inline constexpr std::uint32_t kIdleRefreshMs = 5000;
inline constexpr std::chrono::milliseconds kConnectedPassPause{10};
inline constexpr std::chrono::milliseconds kUnconnectedPassPause{100};
inline constexpr std::chrono::milliseconds kExitPause{300};
// How long an exit waits at most, from its start, for every sensor thread to stop its
// sampler, close its device and end: a thread may be waiting up to 1.2 s for a start's
// reply, and stops the sampler only after that.
inline constexpr std::chrono::seconds kExitSensorLimit{3};
// How long an exit waits, after its pause, at most for the clients to write its status.
inline constexpr std::chrono::seconds kExitWriteLimit{2};
inline constexpr std::chrono::milliseconds kExitWriteStep{10};
// The longest an exit takes before it tells the tray: the tray's own scheduled exit
// must come later.
inline constexpr util::Duration kLongestExit = kExitSensorLimit + kExitWriteLimit + 2 * kExitWriteStep;
inline constexpr std::chrono::milliseconds kFailedLoopPause{200};
// How long a start waits for a requested sensor's start record before it counts the
// sensor as not started: this, plus the longest sample period the start asks for (a
// sensor may report its start with its first samples).
inline constexpr std::chrono::seconds kStartReportBound{5};

// The bytes of log lines each of the two kinds of record of sensors that did not start
// may take a minute, for all clients together.
inline constexpr logger::PaceLimits kNotStartedRecordBytes{128 * 1024, std::chrono::minutes(1)};

// One sensor of a StartSampling and how far it has got: Untimed samples, but its start
// record was lost, so its start time is unknown.
struct RequestedSensor {
  enum class State : std::uint8_t { Pending, Started, Failed, Untimed };
  backend::StartTime record;  // the serial number and period asked for, then its start
  State state = State::Pending;
  std::string reason;  // why it did not start (Failed)
  bool operator==(const RequestedSensor&) const = default;
};

// One StartSampling. Once no sensor is pending it is settled: the offsets of those that
// started have gone out, one Error naming those that did not, and one naming those that
// sample without a start time. A sensor belongs to the latest start that names it: a
// later start takes it out. Only answers naming the start's id count for it.
struct SyncStart {
  backend::StartId id = 0;
  util::Instant requested_at{};
  util::Duration bound{};  // from requested_at, for the start records
  std::vector<RequestedSensor> sensors;  // in request order, each serial once
  bool settled = false;
  // The instant its first offsets are measured from: a stream started anew later is
  // placed from it.
  std::optional<util::Instant> origin;
};

// The command handler's thread must stop: the text says why.
class FatalStop : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the handler uses of the rest of the process; tests substitute each. Empty or
// null members mean the process's own.
struct HandlerEnvironment {
  const util::Clock* clock = nullptr;         // instants and the dispatcher's pauses
  const util::Clock* ticker_clock = nullptr;  // the TICKER thread's pauses
  BackendStarter start_backend;               // the sensor backend
  std::function<std::size_t()> active_client_count;  // the server's connected clients (none when empty)
  // Whether the server's clients have been sent this many statuses and have written them
  // (always, when empty).
  std::function<bool(std::uint64_t)> statuses_written;
  backend::DriverStatus* driver_status = nullptr;
  const platform::UsbDeviceAccess* usb_device_access = nullptr;
  const platform::SystemUpdatePage* system_update_page = nullptr;
};

// Fills every empty member with the process's own.
HandlerEnvironment complete_environment(HandlerEnvironment env);

struct CommandHandler {
  util::Sender<backend::BackendCommand> backend_commands;
  util::Receiver<backend::BackendResponse> backend_responses;
  util::Receiver<wire::Command> client_commands;
  util::Sender<wire::ServerEvent> server_events;
  UiEventProxy ui_events;
  util::Receiver<std::string> sensor_disconnects;

  // The starts whose sensors still sample, oldest first.
  std::vector<SyncStart> starts;
  // The id of the latest StartSampling (none before the first).
  backend::StartId last_start_id = 0;
  util::Instant created_at{};
  std::optional<util::Instant> sampling_started_at;
  std::uint32_t idle_ms = 0;
  std::uint32_t commands_received = 0;
  std::uint32_t client_count = 0;
  std::uint32_t devices_connected = 0;
  std::uint32_t device_disconnects = 0;
  std::uint32_t device_restarts = 0;
  std::uint64_t statuses_sent = 0;
  // Sampling was stopped because nobody is connected; not repeated until clients come
  // back or sampling starts again.
  bool unattended_stop_sent = false;
  // VeskExit has been handled: the command loop takes nothing more.
  bool exited = false;
  // Copies of the current backend's sending ends (set by the supervision): its channels
  // stay open until a new backend replaces them, so a backend that ends is noticed by
  // its thread and replaced, never seen as a closed channel that ends the command loop.
  util::Sender<std::string> held_sensor_disconnects;
  util::Sender<backend::BackendResponse> held_backend_responses;
  // The records of sensors that did not start, one a sensor and one a start: a client
  // may name thousands of serial numbers no sensor has, start after start.
  logger::RecordPace not_started_sensors{kNotStartedRecordBytes, "vesk_core::server::command_handler",
                                         "sensors that did not start"};
  logger::RecordPace not_started_starts{kNotStartedRecordBytes, "vesk_core::server::command_handler",
                                        "starts whose sensors did not all start"};

  HandlerEnvironment env;

  const util::Clock& clock() const { return *env.clock; }
};

CommandHandler new_command_handler(util::Receiver<wire::Command> client_commands,
                                   util::Sender<wire::ServerEvent> server_events, UiEventProxy ui_events,
                                   util::Receiver<std::string> sensor_disconnects,
                                   util::Sender<backend::BackendCommand> backend_commands,
                                   util::Receiver<backend::BackendResponse> backend_responses,
                                   const backend::VeskSettings& settings, HandlerEnvironment env = {});

// Takes and handles everything that has arrived on the four input channels.
wire::Result<void> handle_command(CommandHandler& handler, util::Receiver<util::Instant>& poll_ticks);

// One pass of the command loop: handle_command, then the client count and the pause.
wire::Result<void> process_next_command(CommandHandler& handler, util::Receiver<util::Instant>& poll_ticks);

// Opens the start `id` of a StartSampling's sensors at `now` (a later start takes its
// sensors out of earlier ones, which may settle on that).
wire::Result<void> open_sync_start(CommandHandler& handler, backend::StartId id,
                                   const std::vector<wire::SensorStartCommand>& sensors);

// Takes one sensor's start record for the start `id`; true when offsets have gone out
// with it and every sensor of that start has started. A record of a start that has ended,
// or that the sensor has left for a later one, is dropped.
wire::Result<bool> record_sensor_start(CommandHandler& handler, backend::StartId id, backend::StartTime start);

// A requested sensor that will not start for the start `id`; that start may settle on it.
wire::Result<void> record_sensor_not_started(CommandHandler& handler, backend::StartId id, const std::string& sensor_id,
                                             const std::string& reason);

// A requested sensor that samples for the start `id` with no start time (its record was
// lost); that start may settle on it.
wire::Result<void> record_start_time_lost(CommandHandler& handler, backend::StartId id, const std::string& sensor_id);

// Settles the starts whose bound has passed, their missing sensors counted as failed.
wire::Result<void> settle_overdue_starts(CommandHandler& handler);

// Stops sampling (if it runs) and closes the sensors.
void finish_command_handler(CommandHandler& handler);

// Sends `command` to the backend; a closed channel is BackendFailed.
wire::Result<void> to_backend(CommandHandler& h, backend::BackendCommand command);

bool run_command_handler(util::Receiver<wire::Command> client_commands, util::Sender<wire::ServerEvent> server_events,
                         UiEventProxy ui_events, backend::VeskSettings settings);
bool run_command_handler(util::Receiver<wire::Command> client_commands, util::Sender<wire::ServerEvent> server_events,
                         UiEventProxy ui_events, backend::VeskSettings settings, HandlerEnvironment env);

// Keeps TICKER and BACKEND running while it runs the command loop, which ends after
// VeskExit as well (see await_end_after_exit); the result is run_command_handler's.
bool supervise_threads(util::ThreadScope& scope, util::Sender<util::Instant> poll_ticks_tx, BackendPtr backend,
                       const UiEventProxy& ui_events, util::Receiver<util::Instant>& poll_ticks,
                       CommandHandler& handler);

// After VeskExit: drops every client command until their channel closes (the server
// has ended), and handles nothing else.
void await_end_after_exit(CommandHandler& handler);

// TICKER: one instant on poll_ticks about every second, until the send fails.
void device_polling_loop(util::Sender<util::Instant> poll_ticks, const util::Clock& clock);

// BACKEND: scanning on, then the backend loop until it ends. The ended backend is
// handed back: the supervisor releases it once the handler no longer uses its channels.
BackendPtr backend_event_loop(BackendPtr backend, UiEventProxy ui_events);

// A new backend on new channels, whose ends replace the handler's.
wire::Result<BackendPtr> set_up_backend_apis(CommandHandler& handler);

}  // namespace vesk_core::server::command_handler
