/*
 * Starts the client server on the calling thread: it builds the accept options, tries the TLS
 * configuration once, binds a loopback port and enters the accept loop. The TLS check only
 * reports, so a failure there does not stop the binding. One shared options object passes through
 * the check and the loop, so a failure noted early is in the record the loop receives.
 */
#include "server/websocket_server/server.h"

#include <fmt/format.h>

#include "log/log.h"
#include "server/host_names.h"
#include "server/tls/cert_chain_provider.h"
#include "util/app_info.h"

namespace vesk_core::server::websocket_server {

namespace {
constexpr std::string_view log_target = "vesk_core::server::websocket_server";
}  // namespace

void start_server(std::span<const std::uint16_t> ports, ServerState& state,
                  util::Sender<wire::Command> client_commands, util::Receiver<wire::ServerEvent> server_events,
                  UiEventProxy ui_events) {
  auto options = std::make_shared<AcceptOptions>(default_accept_options());
  VLOG_INFO("Web pages allowed to connect: {}", options->handshake.origins.describe());
  // Reads the server's key (creating one on a fresh machine) before clients arrive.
  check_tls_config(*options, ui_events, stderr);
  auto listener = bind_server_listener(ports, kLocalHostName, platform::bind_loopback_listener, ui_events);
  // Both channel ends were taken by value, so they are destroyed with this return.
  if (!listener) return;
  run_server(std::move(*listener), state, std::move(client_commands), std::move(server_events), std::move(options));
}

void check_tls_config(const AcceptOptions& options, const UiEventProxy& ui_events, std::FILE* console) {
  auto config = options.build_tls_config();
  if (config) return;
  const std::string reason = util::debug_string(config.error());
  // Counted as the connections' report: they are refused without a line each.
  options.tls_failures->first_time(reason);
  VLOG_ERROR("Failed to build TLS config: {}; every client connection is refused", reason);
  fmt::print(console, "Error: {} refuses every client connection: it has no usable TLS key and certificate. {}\n",
             kAppName, config.error().text());
  // A console other than standard error may be buffered, and the line should show before the
  // accept loop starts.
  std::fflush(console);
  (void)ui_events.post(UiEvent::HandlerError(UiErrorKind::Other));
}

void run_server(platform::TcpListener listener, ServerState& state, util::Sender<wire::Command> client_commands,
                util::Receiver<wire::ServerEvent> server_events, std::shared_ptr<const AcceptOptions> options) {
  // This frame keeps the listener and a command sender until the loop returns.
  accept_connections(std::move(server_events), state, listener, client_commands, std::move(options));
}

}  // namespace vesk_core::server::websocket_server
