// The clients' part of the service's end: each client gets the events sent before the
// end, then a close frame with 1001 (going away), instead of a connection that drops.
#pragma once

#include <chrono>

#include "server/websocket_server/server_state.h"
#include "util/channel.h"
#include "util/clock.h"
#include "wire/events.h"

namespace vesk_core::server::websocket_server {

// How long the end waits at most for the clients, all together.
inline constexpr util::Duration kCloseClientsBound = std::chrono::seconds(1);

// Waits until the event hub has handed on every event sent on `events` before the call,
// then ends the clients' queues: each client writes what is left in its queue and
// closes. Returns once every client has finished, or `bound` after the call: a client
// that takes nothing, or a hub held up, keeps the end no longer (the process's end
// then drops the connection).
void close_clients(ServerState& state, const util::Sender<wire::ServerEvent>& events,
                   util::Duration bound = kCloseClientsBound);

}  // namespace vesk_core::server::websocket_server
