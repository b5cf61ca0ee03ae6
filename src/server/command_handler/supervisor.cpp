// Start-up of the CommandHandler thread, and the supervision of its TICKER and BACKEND
// threads while the command loop runs.
//
// The end: once the supervisor has returned, the sensors are told to stop and close
// while the backend still listens; then the handler lets go of its channel ends, which
// ends both threads (TICKER at its next send, BACKEND when its commands channel is
// closed), and the scope waits for them.
#include <exception>
#include <system_error>
#include <utility>

#include "log/log.h"
#include "server/command_handler/command_handler.h"
#include "util/exception_text.h"
#include "wire/command.h"

namespace vesk_core::server::command_handler {

namespace {

constexpr std::string_view log_target = "vesk_core::server::command_handler";

namespace bc = backend::backend_command;

using util::exception_text;

// A starter that throws counts as one that failed.
wire::Result<BackendPtr> build_backend(const BackendStarter& start, BackendEnds ends) {
  try {
    return start(std::move(ends));
  } catch (...) {
    return wire::fail(wire::VeskError::BackendFailed(exception_text(std::current_exception())));
  }
}

util::ThreadScope::Handle spawn_or_stop(util::ThreadScope& scope, std::string_view label, std::function<void()> body) {
  try {
    return scope.spawn(std::move(body));
  } catch (const std::system_error& e) {
    auto text = fmt::format("Cannot start the {} thread: {}", label, e.what());
    VLOG_ERROR("{}", text);
    throw FatalStop(text);
  }
}

util::ThreadScope::Handle spawn_ticker(util::ThreadScope& scope, util::Sender<util::Instant> poll_ticks, const util::Clock& clock) {
  return spawn_or_stop(scope, "TICKER", [tx = std::move(poll_ticks), &clock]() mutable {
    device_polling_loop(std::move(tx), clock);
  });
}

// The current BACKEND thread, and the backend it hands back when its loop has ended.
struct BackendThread {
  util::ThreadScope::Handle handle;
  std::shared_ptr<BackendPtr> ended;
};

BackendThread spawn_backend(util::ThreadScope& scope, BackendPtr backend, const UiEventProxy& ui_events) {
  // std::function needs a copyable body; the backend travels in a shared cell.
  auto cell = std::make_shared<BackendPtr>(std::move(backend));
  auto ended = std::make_shared<BackendPtr>();
  auto handle = spawn_or_stop(scope, "BACKEND", [cell, ended, ui_events] {
    *ended = backend_event_loop(std::move(*cell), ui_events);
  });
  return {std::move(handle), std::move(ended)};
}

}  // namespace

bool run_command_handler(util::Receiver<wire::Command> client_commands, util::Sender<wire::ServerEvent> server_events,
                         UiEventProxy ui_events, backend::VeskSettings settings) {
  return run_command_handler(std::move(client_commands), std::move(server_events), std::move(ui_events), settings,
                             HandlerEnvironment{});
}

bool run_command_handler(util::Receiver<wire::Command> client_commands, util::Sender<wire::ServerEvent> server_events,
                         UiEventProxy ui_events, backend::VeskSettings settings, HandlerEnvironment env) {
  env = complete_environment(std::move(env));
  // Declared first, so that on any early exit the channel ends below are gone (which
  // ends the threads) before the scope waits for its threads.
  util::ThreadScope scope;

  auto [ticks_tx, ticks_rx] = util::channel<util::Instant>();
  auto [disconnects_tx, disconnects_rx] = util::channel<std::string>();
  auto [commands_tx, commands_rx] = util::channel<backend::BackendCommand>();
  auto [responses_tx, responses_rx] = util::channel<backend::BackendResponse>();

  auto backend = build_backend(env.start_backend,
                               BackendEnds{server_events, disconnects_tx, std::move(commands_rx), responses_tx});
  if (!backend) {
    VLOG_ERROR("Failed to set up the backend sensor APIs: {}", util::dbg(backend.error()));
    throw FatalStop("Failed to start DaZO sensor-driver backend");
  }

  CommandHandler handler =
      new_command_handler(std::move(client_commands), std::move(server_events), ui_events, std::move(disconnects_rx),
                          std::move(commands_tx), std::move(responses_rx), settings, std::move(env));
  handler.held_sensor_disconnects = std::move(disconnects_tx);
  handler.held_backend_responses = std::move(responses_tx);

  if (auto sent = handler.backend_commands.send(bc::ConnectNewSensors{}); !sent) {
    VLOG_ERROR("Failed to connect sensors on start-up: '{}'", sent.error());
  }
  if (auto posted = handler.ui_events.post(UiEvent::HandlerInit()); !posted) {
    VLOG_ERROR("GUI problems: {}", util::dbg(posted.error()));
    finish_command_handler(handler);
    return true;  // the backend is dropped without having run
  }
  if (auto sent = handler.backend_commands.send(bc::ScanningEnable{true}); !sent) {
    VLOG_ERROR("Backend problems: {}", sent.error());
  }
  if (auto sent = handler.backend_commands.send(bc::DetectDriverStatus{}); !sent) {
    VLOG_ERROR("Failed to detect driver status on start-up: '{}'", sent.error());
  }

  const bool result = supervise_threads(scope, std::move(ticks_tx), std::move(*backend), ui_events, ticks_rx, handler);

  finish_command_handler(handler);
  handler.backend_commands = {};
  ticks_rx = {};
  scope.join();
  if (auto failure = scope.failure_text(); !failure.empty()) throw FatalStop(failure);
  return result;
}

bool supervise_threads(util::ThreadScope& scope, util::Sender<util::Instant> poll_ticks_tx, BackendPtr backend,
                       const UiEventProxy& ui_events, util::Receiver<util::Instant>& poll_ticks,
                       CommandHandler& handler) {
  VLOG_INFO("CommandHandler: STARTING ...");
  const util::Clock& ticker_clock = *handler.env.ticker_clock;
  // A copy of the current TICKER's sending end: its channel stays open until a new
  // TICKER replaces it, so the command loop never sees it closed when a TICKER ends.
  util::Sender<util::Instant> held_ticks = poll_ticks_tx;
  auto ticker = spawn_ticker(scope, std::move(poll_ticks_tx), ticker_clock);
  auto backend_thread = spawn_backend(scope, std::move(backend), ui_events);
  VLOG_DEBUG("Starting command-handler");

  for (;;) {
    if (ticker.is_finished()) {
      VLOG_WARN("Respawning TICKER thread");
      auto [tx, rx] = util::channel<util::Instant>();
      poll_ticks = std::move(rx);
      held_ticks = tx;
      ticker = spawn_ticker(scope, std::move(tx), ticker_clock);
    }
    if (backend_thread.handle.is_finished()) {
      VLOG_WARN("Respawning BACKEND thread (after {} ms)", kBackendRespawnDelayMs.count());
      handler.clock().sleep(kBackendRespawnDelayMs);
      // Released only now: until here its channels stayed open, so no pass could fail
      // on them while the thread was ending.
      backend_thread.ended->reset();
      auto fresh = set_up_backend_apis(handler);
      if (!fresh) {
        VLOG_INFO("CommandHandler: TERMINATING ...");
        return true;
      }
      backend_thread = spawn_backend(scope, std::move(*fresh), ui_events);
    }

    wire::Result<void> pass;
    try {
      pass = process_next_command(handler, poll_ticks);
    } catch (...) {
      // An exception ends the command loop as an error does.
      pass = wire::fail(wire::VeskError::UnknownOrOther(exception_text(std::current_exception())));
    }
    if (!pass) {
      VLOG_ERROR("Command handler failed: {}", util::dbg(pass.error()));
      handler.clock().sleep(kFailedLoopPause);
      return false;
    }
    if (handler.exited) {
      await_end_after_exit(handler);
      return true;
    }
  }
}

void await_end_after_exit(CommandHandler& handler) {
  // The tray ends the process; until then nothing is taken, nothing logged after the
  // exit's last line, and no tick reaches the backend, which would open sensors.
  while (handler.client_commands.recv()) {
  }
}

void device_polling_loop(util::Sender<util::Instant> poll_ticks, const util::Clock& clock) {
  try {
    util::Duration pause = kTickPeriod;
    for (;;) {
      const util::Instant t = clock.now();
      clock.sleep(pause);
      if (auto sent = poll_ticks.send(t); !sent) {
        VLOG_ERROR("Device-polling failed: {}", sent.error());
        break;
      }
      // Two successive periods together last about two ticks.
      const util::Duration elapsed = util::saturating_elapsed(t, clock.now());
      pause = elapsed >= 2 * kTickPeriod ? util::Duration(kTickPeriod)
                                         : std::min<util::Duration>(kTickPeriod, 2 * kTickPeriod - elapsed);
    }
  } catch (...) {
    VLOG_ERROR("Device-polling failed: {}", exception_text(std::current_exception()));
  }
  VLOG_WARN("Device-polling thread has terminated");
}

BackendPtr backend_event_loop(BackendPtr backend, UiEventProxy ui_events) {
  try {
    if (auto scanning = backend->set_scanning(true); !scanning) {
      VLOG_ERROR("Cannot ENABLE scanning: {}", util::dbg(scanning.error()));
    }
    if (auto ended = backend->run(ui_events); !ended) {
      VLOG_ERROR("Backend failed with error: {}", util::dbg(ended.error()));
    }
  } catch (...) {
    VLOG_ERROR("Backend failed with error: {}",
               util::dbg(wire::VeskError::BackendFailed(exception_text(std::current_exception()))));
  }
  VLOG_WARN("Backend event-handler loop has terminated");
  return backend;
}

wire::Result<BackendPtr> set_up_backend_apis(CommandHandler& h) {
  auto [disconnects_tx, disconnects_rx] = util::channel<std::string>();
  auto [commands_tx, commands_rx] = util::channel<backend::BackendCommand>();
  auto [responses_tx, responses_rx] = util::channel<backend::BackendResponse>();
  auto backend = build_backend(h.env.start_backend,
                               BackendEnds{h.server_events, disconnects_tx, std::move(commands_rx), responses_tx});
  if (!backend) {
    VLOG_ERROR("Failed to set up the backend sensor APIs: {}", util::dbg(backend.error()));
    return backend;
  }
  h.sensor_disconnects = std::move(disconnects_rx);
  h.backend_commands = std::move(commands_tx);
  h.backend_responses = std::move(responses_rx);
  h.held_sensor_disconnects = std::move(disconnects_tx);
  h.held_backend_responses = std::move(responses_tx);
  return backend;
}

}  // namespace vesk_core::server::command_handler
