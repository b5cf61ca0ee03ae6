// The service after start-up checks: the tray's event loop, the command channel,
// the companion check, the settings, the service threads, then the tray itself on
// the main thread until the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "backend/settings.h"
#include "platform/ui_event.h"
#include "util/channel.h"
#include "wire/command_fwd.h"
#include "wire/events.h"

namespace vesk_core {

namespace server::websocket_server {
class ServerState;
}

// On the main thread. Ends the process when the tray's loop ends.
[[noreturn]] void run_service(std::span<const std::uint16_t> ports, util::Sender<wire::ServerEvent> server_events_tx,
                              util::Receiver<wire::ServerEvent> server_events_rx, backend::VeskSettings settings);

// Body of the CommandHandler thread: runs the command handler until it ends, with the
// server's count of connected clients and what they have written.
void command_loop_thread_main(util::Receiver<wire::Command> client_commands,
                              util::Sender<wire::ServerEvent> server_events, UiEventProxy ui_events,
                              backend::VeskSettings settings, const server::websocket_server::ServerState& server_state);

// Asks the local companion service for its state and restarts it on a detached
// thread when it does not yet know this application.
void check_pryx_companion();

// Body of the companion restart thread.
void pryx_restart_thread_main();

}  // namespace vesk_core
