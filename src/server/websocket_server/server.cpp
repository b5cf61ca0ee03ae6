#include "server/websocket_server/server.h"

#include "server/host_names.h"
#include "server/tls/cert_chain_provider.h"
#include "server/websocket_server/accept_loop.h"

namespace vesk_core::server::websocket_server {

void start_server(std::span<const std::uint16_t> ports, util::Sender<Command> client_commands,
                  util::Receiver<ServerEvent> server_events, UiEventProxy ui_events) {
  // Reads the server's key (creating one on a fresh machine) before clients arrive.
  tls::tls_provider();
  auto listener = bind_server_listener(ports, LOCAL_HOST_NAME, platform::bind_loopback_listener, ui_events);
  if (!listener) return;
  run_server(std::move(*listener), std::move(client_commands), std::move(server_events));
}

void run_server(platform::TcpListener listener, util::Sender<Command> client_commands,
                util::Receiver<ServerEvent> server_events) {
  accept_connections(std::move(server_events), server_state(), listener, client_commands,
                     std::make_shared<const AcceptOptions>(default_accept_options()));
}

}  // namespace vesk_core::server::websocket_server
