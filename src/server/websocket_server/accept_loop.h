// Accepting client connections: a peer of another account is closed at once (see
// peer_owner_check.h); each accepted socket gets a thread of its own that
// runs the TLS and WebSocket handshakes (bounded by a deadline, so a silent peer holds
// up nobody), registers the client and serves it. Only so many handshakes run at once:
// a new connection beyond them ends the oldest, so that silent peers cannot lock real
// clients out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tcp_socket.h"
#include "server/tls/tls_config.h"
#include "server/websocket_server/peer_owner_check.h"
#include "server/websocket_server/server_state.h"
#include "server/websocket_server/tls_websocket.h"
#include "util/channel.h"
#include "wire/command_fwd.h"
#include "wire/error.h"
#include "wire/events.h"

namespace vesk_core::server::websocket_server {

inline constexpr std::size_t kMaxPendingHandshakes = 64;

// Why the TLS configuration cannot be built, logged once and not at every connection
// (a key that cannot be created refuses every client the same way); a new reason, or
// the same after a success, is logged again.
class TlsFailureLog {
 public:
  // Whether `reason` is news.
  bool first_time(const std::string& reason);
  void succeeded();

 private:
  std::mutex mutex_;
  std::optional<std::string> last_;
};

struct AcceptOptions {
  HandshakeOptions handshake;
  std::size_t max_pending_handshakes = kMaxPendingHandshakes;
  std::function<wire::Result<tls::TlsServerConfig>()> build_tls_config;  // default: the process's
  // Starts a detached thread; throws std::system_error when it cannot.
  std::function<void(std::function<void()>)> spawn;                      // default: std::thread
  std::shared_ptr<TlsFailureLog> tls_failures = std::make_shared<TlsFailureLog>();
  // Lets in only the peers of this process's own uid.
  std::shared_ptr<PeerOwnerCheck> peer_owners = PeerOwnerCheck::of_this_process();
};
AcceptOptions default_accept_options();

// The connections in their handshakes, oldest first. Each is watched through a
// descriptor of its own (a duplicate of the socket's), so that ending it never touches
// a descriptor number that was closed and given to another socket meanwhile.
class PendingHandshakes {
 public:
  explicit PendingHandshakes(std::size_t capacity) : capacity_(capacity) {}
  PendingHandshakes(const PendingHandshakes&) = delete;
  PendingHandshakes& operator=(const PendingHandshakes&) = delete;
  ~PendingHandshakes();

  // Watches the socket's handshake; when as many are pending already, the oldest is
  // shut down, so that its handshake fails at once. Nothing when the socket cannot be
  // watched (no descriptor left): the caller drops it.
  std::optional<std::uint64_t> add(int socket_fd);
  // The handshake is over; whether it was shut down for a newer one.
  bool finish(std::uint64_t ticket);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t ticket;
    int watch_fd;
  };
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Entry> pending_;
  std::vector<std::uint64_t> dropped_;  // shut down, not yet finished
  std::uint64_t next_ticket_ = 0;
};

// Takes the next connection and hands it to a thread of its own; returns once that
// thread runs (or the connection was dropped). False when the accept itself failed.
bool accept_one(const platform::TcpListener& listener, const util::Sender<wire::Command>& commands,
                ServerState& state, const std::shared_ptr<PendingHandshakes>& pending,
                const std::shared_ptr<const AcceptOptions>& options);

// How long to wait before the next accept after `failures` failed ones in a row: none
// after a success, then from 10 ms doubling up to 1 s, so that a lack of descriptors
// is not retried in a busy loop.
util::Duration accept_backoff(std::uint32_t failures);

// Raises the open file limit, starts the event hub, then accepts connections for ever.
// Returns only when the event hub thread cannot be started.
void accept_connections(util::Receiver<wire::ServerEvent> events, ServerState& state,
                        const platform::TcpListener& listener, const util::Sender<wire::Command>& commands,
                        std::shared_ptr<const AcceptOptions> options);

}  // namespace vesk_core::server::websocket_server
