// The body of the WebSocket server thread: bind the client server and serve clients
// until the process ends; or tell the tray why it could not be bound. Without a usable
// TLS key it still listens, refuses every connection and says why (standard error, the
// tray, the log), so that the sensors and the tray go on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>

#include "platform/tcp_socket.h"
#include "platform/ui_event.h"
#include "server/websocket_server/accept_loop.h"
#include "server/websocket_server/listener.h"
#include "server/websocket_server/server_state.h"
#include "util/channel.h"
#include "wire/command_fwd.h"
#include "wire/events.h"

namespace vesk_core::server::websocket_server {

// Serves clients into `state`, the process's list of clients and statistics. Returns
// only when no port of `ports` can be bound (after a HandlerError post).
void start_server(std::span<const std::uint16_t> ports, ServerState& state,
                  util::Sender<wire::Command> client_commands, util::Receiver<wire::ServerEvent> server_events,
                  UiEventProxy ui_events);

// Checks that the TLS configuration can be built; when not, reports why once: an Error
// line, standard error (`console`) and HandlerError(Other) for the tray.
void check_tls_config(const AcceptOptions& options, const UiEventProxy& ui_events, std::FILE* console);

// Serves clients on `listener` for ever.
void run_server(platform::TcpListener listener, ServerState& state, util::Sender<wire::Command> client_commands,
                util::Receiver<wire::ServerEvent> server_events, std::shared_ptr<const AcceptOptions> options);

}  // namespace vesk_core::server::websocket_server
