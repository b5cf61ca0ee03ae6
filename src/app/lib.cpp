/*
 * Brings the service up on the main thread and keeps that thread in the tray loop while two
 * threads do the work. Commands from clients and from the tray enter one channel, which the
 * command handler thread drains; its events go through a second channel to the server thread. Both
 * threads share one ServerState, held in a stack frame that is not left before the process ends.
 * Channel ends are moved to their thread, so copies needed elsewhere are taken first.
 */
#include "app/lib.h"

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/backend_contexts.h"
#include "log/log.h"
#include "platform/desktop.h"
#include "platform/process_exit.h"
#include "pryx/pryx_client.h"
#include "save_diagnostics/diagnostics_reporter.h"
#include "server/command_handler/command_handler.h"
#include "server/command_handler/sensor_backend.h"
#include "server/host_names.h"
#include "server/tls/browser_trust.h"
#include "server/websocket_server/close_clients.h"
#include "server/websocket_server/server.h"
#include "server/websocket_server/server_state.h"
#include "tray/tray_app.h"
#include "wire/command.h"

namespace vesk_core {

namespace {

constexpr std::string_view log_target = "vesk_core";

template <class Body>
std::thread spawn_thread(Body&& body) {
  // Catches a failure to create the thread, not one in the body: an exception leaving the body on
  // the new thread calls std::terminate.
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error& error) {
    stop_program(fmt::format("failed to spawn thread: {}", error.what()));
  }
}

struct ServiceThreads {
  // A view, not a copy: the array behind it must stay alive as long as the server thread and the
  // tray use it.
  std::span<const std::uint16_t> ports;
  util::Sender<wire::ServerEvent> server_events_tx;
  util::Receiver<wire::ServerEvent> server_events_rx;
  util::Sender<wire::Command> client_commands_tx;
  util::Receiver<wire::Command> client_commands_rx;
  util::Sender<wire::Command> tray_commands_tx;
  UiEventProxy handler_ui_events;
  UiEventProxy server_ui_events;
  backend::VeskSettings settings;
};

[[noreturn]] void run_service_threads(ServiceThreads threads, platform::Desktop& desktop) {
  // The server's clients and statistics; the command handler reads its client count.
  // This function never returns, so the state outlives both threads.
  server::websocket_server::ServerState server_state;
  // Every normal end, whichever thread ends the process, closes the clients first: a
  // second at most, after the tray's end (its scheduled exit bounds the handler's alone).
  set_end_step([&server_state, events = threads.server_events_tx] {
    server::websocket_server::close_clients(server_state, events);
  });

  // The end step above has to copy the event sender before this move, or it would hold a
  // moved-from one.
  std::thread command_thread = spawn_thread(
      [commands = std::move(threads.client_commands_rx), events = std::move(threads.server_events_tx),
       ui_events = std::move(threads.handler_ui_events), settings = threads.settings, &server_state]() mutable {
        command_loop_thread_main(std::move(commands), std::move(events), std::move(ui_events), settings,
                                 server_state);
      });

  std::thread server_thread = spawn_thread(
      [ports = threads.ports, commands = std::move(threads.client_commands_tx),
       events = std::move(threads.server_events_rx), ui_events = std::move(threads.server_ui_events),
       &server_state]() mutable {
        server::websocket_server::start_server(ports, server_state, std::move(commands), std::move(events),
                                               std::move(ui_events));
      });

  tray::TrayEnvironment environment;
  environment.icons = desktop.icons.get();
  environment.save_diagnostics = [&desktop] { save_diagnostics::launch_diagnostics_reporter(*desktop.shell); };
  environment.server = {server::kLocalHostName, threads.ports};
  // Holds the main thread until the tray's loop ends. Returning afterwards, instead of ending the
  // process, would destroy two joinable std::thread objects, which calls std::terminate.
  const int status = tray::run_tray_app(*desktop.loop, std::move(threads.tray_commands_tx), std::move(environment));
  // The service threads are never joined: ending the process ends them.
  end_process(status);
}

}  // namespace

void command_loop_thread_main(util::Receiver<wire::Command> client_commands,
                              util::Sender<wire::ServerEvent> server_events, UiEventProxy ui_events,
                              backend::VeskSettings settings, const server::websocket_server::ServerState& server_state) {
  // Handlers are tried in order, so FatalStop stands before the general one: it ends the whole
  // program, while another std::exception is logged and ends just this thread, with the tray and
  // the server thread running on.
  try {
    server::command_handler::HandlerEnvironment env;
    env.start_backend = server::command_handler::sensor_backend_starter(system_context_factory());
    env.active_client_count = [&server_state] { return server_state.active_client_count(); };
    env.statuses_written = [&server_state](std::uint64_t statuses) { return server_state.statuses_written(statuses); };
    const bool stopped_for_other_reason = server::command_handler::run_command_handler(
        std::move(client_commands), std::move(server_events), std::move(ui_events), settings, std::move(env));
    if (!stopped_for_other_reason) VLOG_INFO("Exiting command loop...");
  } catch (const server::command_handler::FatalStop& stop) {
    stop_program(stop.what());
  } catch (const std::exception& error) {
    VLOG_ERROR("Command handler thread failed: {}", error.what());
  }
}

void pryx_restart_thread_main() {
  // A failed restart is logged and nothing more; the service runs on.
  if (auto restarted = pryx::restart_pryx_dataservice(); !restarted) {
    VLOG_ERROR("Failed to check and restart PRYX: {}", restarted.error());
  }
}

void check_pryx_companion() {
  // The query runs on the calling thread, so start-up waits for it; a missing answer counts as
  // nothing to restart.
  const auto info = pryx::get_pryx_app_info();
  if (!info || !pryx::pryx_restart_needed(*info)) return;
  spawn_thread(pryx_restart_thread_main).detach();
}

void run_service(std::span<const std::uint16_t> ports, util::Sender<wire::ServerEvent> server_events_tx,
                 util::Receiver<wire::ServerEvent> server_events_rx, backend::VeskSettings settings) {
  platform::Desktop desktop = platform::open_desktop();
  UiEventProxy ui_events = desktop.loop->proxy();

  auto [client_commands_tx, client_commands_rx] = util::channel<wire::Command>();
  // Copied before the original is moved away below. Two senders on one channel put client and tray
  // commands into one queue for the handler.
  util::Sender<wire::Command> tray_commands_tx = client_commands_tx;

  check_pryx_companion();
  // Off the start-up path: clients may connect while the browsers' databases change.
  spawn_thread(server::tls::trust_local_authority_in_browsers).detach();

  VLOG_DEBUG("Settings: {}", util::dbg(settings));
  // Done before the service threads start, so a failure stops the program before the command
  // handler runs.
  if (!backend::store_vesk_settings(settings)) {
    stop_program(fmt::format("Cannot store Vesk settings: {}", util::dbg(settings)));
  }

  run_service_threads({ports, std::move(server_events_tx), std::move(server_events_rx), std::move(client_commands_tx),
                       std::move(client_commands_rx), std::move(tray_commands_tx), ui_events, ui_events, settings},
                      desktop);
}

}  // namespace vesk_core
