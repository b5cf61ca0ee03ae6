#include "server/websocket_server/close_clients.h"

#include "log/log.h"

namespace vesk_core::server::websocket_server {

namespace {

constexpr std::string_view log_target = "vesk_core::server::websocket_server";
constexpr util::Duration kCloseClientsStep = std::chrono::milliseconds(5);

}  // namespace

void close_clients(ServerState& state, const util::Sender<wire::ServerEvent>& events, util::Duration bound) {
  const util::Clock& clock = state.clock();
  const util::Instant deadline = clock.now() + bound;
  // Nothing is logged before the queues end: it would be one more event to wait for.
  while (!events.all_taken() && clock.now() < deadline) clock.sleep(kCloseClientsStep);
  state.end_client_queues();
  while (state.active_client_count() > 0 && clock.now() < deadline) clock.sleep(kCloseClientsStep);
  // At Debug: a client busy elsewhere is no fault of the service, and the exit's record
  // stays the log's last.
  if (const std::size_t left = state.active_client_count(); left > 0) {
    VLOG_DEBUG("Client connections not closed within {} ms, dropped with the process: {}",
              std::chrono::duration_cast<std::chrono::milliseconds>(bound).count(), left);
  }
}

}  // namespace vesk_core::server::websocket_server
