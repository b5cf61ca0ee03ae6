#include "server/websocket_server/accept_loop.h"

#include <system_error>
#include <thread>

#include "logger/log.h"
#include "server/tls/cert_chain_provider.h"
#include "server/websocket_server/client_loop.h"
#include "server/websocket_server/event_hub.h"

namespace vesk_core::server::websocket_server {

namespace {

constexpr std::string_view log_target = "vesk_core::server::websocket_server";

void serve_connection(platform::TcpStream socket, const platform::SocketAddress& address,
                      const util::Sender<Command>& commands, ServerState& state, const AcceptOptions& options) {
  auto config = options.build_tls_config();
  if (!config) {
    VLOG_WARN("Failed to build TLS config: {}", util::dbg(config.error()));
    return;
  }
  auto connection = accept_tls_websocket(std::move(socket), *config, options.handshake);
  if (!connection) {
    if (connection.error().stage == HandshakeError::Stage::TlsConnection) {
      VLOG_WARN("From incoming connection: {}, tls server connection error: {}", address, connection.error().text);
    } else {
      VLOG_WARN("From incoming connection: {}, handshake error: {}", address, connection.error().text);
    }
    return;
  }
  auto [sender, receiver] = util::channel<OutgoingMessage>();
  auto backlog = std::make_shared<ClientBacklog>();
  state.push_client({sender, address, backlog});
  client_thread_main(commands, std::move(receiver), std::move(*connection), address, state, std::move(backlog));
}

}  // namespace

AcceptOptions default_accept_options() {
  AcceptOptions options;
  options.build_tls_config = [] { return tls::build_tls_config(); };
  options.spawn = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  return options;
}

void accept_one(const platform::TcpListener& listener, const util::Sender<Command>& commands,
                ServerState& state, const std::shared_ptr<const AcceptOptions>& options) {
  auto socket = listener.accept();
  if (!socket) {
    VLOG_WARN("Failed to obtain websocket: {}", util::dbg(socket.error()));
    return;
  }
  auto address = socket->peer_address();
  if (!address) {
    VLOG_ERROR("Failed to get the socket address, with error: {}", util::dbg(address.error()));
    return;
  }
  VLOG_INFO("Received CONNECT event, from addr: {}", *address);
  if (auto nodelay = socket->set_nodelay(true); !nodelay) {
    VLOG_WARN("Failed to set the 'NODELAY' flag for stream: {}", nodelay.error());
  } else {
    VLOG_DEBUG("Set stream 'NODELAY' property");
  }
  auto stream = std::make_shared<platform::TcpStream>(std::move(*socket));
  try {
    options->spawn([stream, address = *address, commands, &state, options] {
      serve_connection(std::move(*stream), address, commands, state, *options);
    });
  } catch (const std::system_error& error) {
    // The connection is dropped with the thread's closure.
    VLOG_ERROR("Unable to start a thread for the connection from {}: {}", *address, error.what());
  }
}

void accept_connections(util::Receiver<ServerEvent> events, ServerState& state,
                        const platform::TcpListener& listener, const util::Sender<Command>& commands,
                        std::shared_ptr<const AcceptOptions> options) {
  auto hub_events = std::make_shared<util::Receiver<ServerEvent>>(std::move(events));
  try {
    options->spawn([hub_events, &state] { event_hub_loop(std::move(*hub_events), state); });
  } catch (const std::system_error& error) {
    VLOG_ERROR("Unable to start the event hub thread: {}", error.what());
    return;
  }
  for (;;) accept_one(listener, commands, state, options);
}

}  // namespace vesk_core::server::websocket_server
