// Accepting client connections: each accepted socket gets a thread of its own that
// runs the TLS and WebSocket handshakes (bounded by a deadline, so a silent peer holds
// up nobody), registers the client and serves it.
#pragma once

#include <functional>
#include <memory>

#include "platform/tcp_socket.h"
#include "server/command.h"
#include "server/events.h"
#include "server/tls/tls_config.h"
#include "server/websocket_server/server_state.h"
#include "server/websocket_server/tls_websocket.h"
#include "util/channel.h"
#include "vesk/error.h"

namespace vesk_core::server::websocket_server {

struct AcceptOptions {
  HandshakeOptions handshake;
  std::function<vesk::Result<tls::TlsServerConfig>()> build_tls_config;  // default: the process's
  // Starts a detached thread; throws std::system_error when it cannot.
  std::function<void(std::function<void()>)> spawn;                      // default: std::thread
};
AcceptOptions default_accept_options();

// Takes the next connection and hands it to a thread of its own; returns once that
// thread runs (or the connection was dropped).
void accept_one(const platform::TcpListener& listener, const util::Sender<Command>& commands,
                ServerState& state, const std::shared_ptr<const AcceptOptions>& options);

// Starts the event hub, then accepts connections for ever. Returns only when the event
// hub thread cannot be started.
void accept_connections(util::Receiver<ServerEvent> events, ServerState& state,
                        const platform::TcpListener& listener, const util::Sender<Command>& commands,
                        std::shared_ptr<const AcceptOptions> options);

}  // namespace vesk_core::server::websocket_server
