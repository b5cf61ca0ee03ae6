// The TLS and WebSocket server handshakes over an accepted socket, and the connection
// they yield. Every step is bounded by one deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/tcp_socket.h"
#include "server/tls/tls_config.h"
#include "server/websocket_server/client_connection.h"
#include "server/websocket_server/origin_policy.h"
#include "util/clock.h"
#include "util/expected.h"

namespace vesk_core::server::websocket_server {

// The largest message a client may send; a frame announcing more is refused at once.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

struct HandshakeOptions {
  util::Duration deadline = std::chrono::seconds(10);
  OriginPolicy origins = OriginPolicy::built_in();
  std::size_t max_message_bytes = kMaxMessageBytes;
};

struct HandshakeError {
  enum class Stage { TlsConnection, Handshake };
  Stage stage;
  std::string text;
};

// Takes the socket; on failure the socket is closed.
util::Expected<std::unique_ptr<ClientConnection>, HandshakeError> accept_tls_websocket(
    platform::TcpStream socket, const tls::TlsServerConfig& config, const HandshakeOptions& options);

}  // namespace vesk_core::server::websocket_server
