// The body of the WebSocket server thread: bind the client server and serve clients
// until the process ends; or tell the tray why it could not be bound.
#pragma once

#include <cstdint>
#include <span>

#include "platform/tcp_socket.h"
#include "server/command.h"
#include "server/events.h"
#include "server/websocket_server/listener.h"
#include "ui_event.h"
#include "util/channel.h"

namespace vesk_core::server::websocket_server {

// Returns only when no port of `ports` can be bound (after a HandlerError post).
void start_server(std::span<const std::uint16_t> ports, util::Sender<Command> client_commands,
                  util::Receiver<ServerEvent> server_events, UiEventProxy ui_events);

// Serves clients on `listener` for ever.
void run_server(platform::TcpListener listener, util::Sender<Command> client_commands,
                util::Receiver<ServerEvent> server_events);

}  // namespace vesk_core::server::websocket_server
