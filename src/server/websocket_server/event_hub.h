// The event hub: takes every event for clients, keeps the server's statistics,
// completes status events, encodes each event once and queues it for every client.
#pragma once

#include "server/websocket_server/server_state.h"
#include "util/channel.h"
#include "wire/events.h"

namespace vesk_core::server::websocket_server {

// Counts, completes, encodes and broadcasts one event.
void hub_event(wire::ServerEvent event, ServerState& state);

// Takes the events queued at once together (at most 64), on this thread or on that of
// a sender that delivers them itself (deliver_many). Returns when `events` has no sender
// left.
void event_hub_loop(util::Receiver<wire::ServerEvent> events, ServerState& state);

}  // namespace vesk_core::server::websocket_server
