// A client thread's work: write the client's queued events, pass its commands on to the
// command handler, and when it leaves ask for sampling to stop if it was the last.
#pragma once

#include <memory>

#include "platform/tcp_socket.h"
#include "server/websocket_server/client_connection.h"
#include "server/websocket_server/server_state.h"
#include "util/channel.h"
#include "wire/command_fwd.h"

namespace vesk_core::server::websocket_server {

// Returns when the client is finished, having removed its entry from `state`.
void handle_client(const util::Sender<wire::Command>& commands, util::Receiver<OutgoingMessage>& queue,
                   ClientConnection& connection, const platform::SocketAddress& address,
                   ServerState& state, ClientBacklog& backlog);

// Logs the client's arrival, runs handle_client, then drops the connection.
void client_thread_main(util::Sender<wire::Command> commands, util::Receiver<OutgoingMessage> queue,
                        std::unique_ptr<ClientConnection> connection, platform::SocketAddress address,
                        ServerState& state, std::shared_ptr<ClientBacklog> backlog);

}  // namespace vesk_core::server::websocket_server
