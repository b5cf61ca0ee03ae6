// The handler's life outside the sweeps: building it, one pass of the command loop with
// the client count and its pause, and the finish.
#include "server/command_handler/command_handler.h"

#include <utility>

#include "log/log.h"
#include "clocks/real_clock.h"
#include "server/command_handler/sensor_backend.h"
#include "util/try.h"
#include "wire/command.h"

namespace vesk_core::server::command_handler {

namespace {

constexpr std::string_view log_target = "vesk_core::server::command_handler";

namespace bc = backend::backend_command;

// The pause between passes, ended early by a client's command.
void pause(CommandHandler& h, util::Duration duration) { h.client_commands.wait_for(duration, h.clock()); }

}  // namespace

HandlerEnvironment complete_environment(HandlerEnvironment env) {
  if (!env.clock) env.clock = &clocks::real_clock();
  if (!env.ticker_clock) env.ticker_clock = &clocks::real_clock();
  // Without transports unless the caller gives them (the service does, in lib.cpp).
  if (!env.start_backend) env.start_backend = sensor_backend_starter({});
  // Without a server (the service gives its own, in lib.cpp) nobody is connected.
  if (!env.active_client_count) env.active_client_count = [] { return std::size_t{0}; };
  if (!env.statuses_written) env.statuses_written = [](std::uint64_t) { return true; };
  if (!env.driver_status) env.driver_status = &backend::driver_status();
  if (!env.usb_device_access) env.usb_device_access = &platform::system_usb_device_access();
  if (!env.system_update_page) env.system_update_page = &platform::system_update_page();
  return env;
}

CommandHandler new_command_handler(util::Receiver<wire::Command> client_commands,
                                   util::Sender<wire::ServerEvent> server_events, UiEventProxy ui_events,
                                   util::Receiver<std::string> sensor_disconnects,
                                   util::Sender<backend::BackendCommand> backend_commands,
                                   util::Receiver<backend::BackendResponse> backend_responses,
                                   const backend::VeskSettings& settings, HandlerEnvironment env) {
  VLOG_INFO("Vesk settings: {}", util::dbg(settings));
  // Normally the tray has stored them already; then this changes nothing.
  (void)backend::store_vesk_settings(settings);
  if (!backend::vesk_settings().fw_updates) VLOG_WARN("Firmware updates have been DISABLED");

  CommandHandler h;
  h.backend_commands = std::move(backend_commands);
  h.backend_responses = std::move(backend_responses);
  h.client_commands = std::move(client_commands);
  h.server_events = std::move(server_events);
  h.ui_events = std::move(ui_events);
  h.sensor_disconnects = std::move(sensor_disconnects);
  h.env = complete_environment(std::move(env));
  h.created_at = h.clock().now();
  return h;
}

wire::Result<void> process_next_command(CommandHandler& h, util::Receiver<util::Instant>& poll_ticks) {
  if (auto handled = handle_command(h, poll_ticks); !handled) {
    VLOG_ERROR("Unhandled error: {}, exiting ...", util::dbg(handled.error()));
    return handled;
  }
  // The exit has closed the sensors: a client that came or went with it is not told to
  // the backend, and the supervisor ends the loop without a pause.
  if (h.exited) return {};

  const auto n = static_cast<std::uint32_t>(h.env.active_client_count());
  if (h.client_count > 0 && n == 0) {
    VESK_TRY(to_backend(h, bc::ClientDisconnected{}));
    h.client_count = 0;
  } else if (h.client_count < n) {
    VESK_TRY(to_backend(h, bc::ClientConnected{}));
    h.client_count = n;
    h.unattended_stop_sent = false;
    pause(h, kConnectedPassPause);
    return {};
  } else {
    h.client_count = n;
    if (n > 0) {
      h.unattended_stop_sent = false;
      pause(h, kConnectedPassPause);
      return {};
    }
  }

  // Nobody is connected: sampling is stopped once, not on every pass.
  if (h.sampling_started_at && !h.unattended_stop_sent) {
    VLOG_INFO("No connections, stopping sampling");
    VESK_TRY(to_backend(h, bc::ForwardToSensors{wire::Command{wire::command::StopSampling{}}}));
    h.unattended_stop_sent = true;
    h.starts.clear();
  }
  pause(h, kUnconnectedPassPause);
  return {};
}

void finish_command_handler(CommandHandler& h) {
  if (h.sampling_started_at) {
    if (auto sent = to_backend(h, bc::ForwardToSensors{wire::Command{wire::command::StopSampling{}}}); !sent) {
      VLOG_ERROR("Error during shutdown: {}", util::dbg(sent.error()));
    }
  }
  if (auto sent = to_backend(h, bc::ForwardToSensors{wire::Command{wire::command::CloseDevices{}}}); !sent) {
    VLOG_ERROR("Error during shutdown: {}", util::dbg(sent.error()));
  }
  VLOG_WARN("CommandHandler thread has terminated");
}

}  // namespace vesk_core::server::command_handler
