/*
 * Accepts connections on one thread and serves each on another. The accepting side checks the peer
 * and takes a ticket for the handshake from the shared PendingHandshakes; the connection's thread
 * runs the handshake, gives the ticket back, registers the client and stays in its message loop
 * until the client ends. Taking a ticket may shut down the oldest handshake, whose thread learns
 * of it when it returns its own ticket. The threads hold `state` by reference and are detached by
 * default, so it must outlive them all.
 */
#include "server/websocket_server/accept_loop.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "platform/open_file_limit.h"
#include "server/tls/cert_chain_provider.h"
#include "server/websocket_server/client_loop.h"
#include "server/websocket_server/event_hub.h"

namespace vesk_core::server::websocket_server {

namespace {

constexpr std::string_view log_target = "vesk_core::server::websocket_server";

using namespace std::chrono_literals;

// The watch of one handshake, ended however the handshake ends.
class PendingTicket {
 public:
  explicit PendingTicket(std::shared_ptr<PendingHandshakes> pending) : pending_(std::move(pending)) {}
  PendingTicket(const PendingTicket&) = delete;
  PendingTicket& operator=(const PendingTicket&) = delete;
  ~PendingTicket() { finish(); }
  bool start(int socket_fd) {
    ticket_ = pending_->add(socket_fd);
    return ticket_.has_value();
  }
  // Whether the handshake was shut down for a newer one.
  bool finish() {
    // The ticket is emptied before the call, so it is given back once; later calls, the
    // destructor's among them, repeat the remembered answer.
    if (ticket_) dropped_ = pending_->finish(*std::exchange(ticket_, std::nullopt));
    return dropped_;
  }

 private:
  std::shared_ptr<PendingHandshakes> pending_;
  std::optional<std::uint64_t> ticket_;
  bool dropped_ = false;
};

void serve_connection(platform::TcpStream socket, const platform::SocketAddress& address,
                      const util::Sender<wire::Command>& commands, ServerState& state, PendingTicket& ticket,
                      const AcceptOptions& options) {
  auto config = options.build_tls_config();
  if (!config) {
    const std::string reason = util::debug_string(config.error());
    if (options.tls_failures->first_time(reason)) {
      VLOG_WARN("Failed to build TLS config: {}", reason);
    } else {
      VLOG_DEBUG("Failed to build TLS config: {}", reason);
    }
    return;
  }
  options.tls_failures->succeeded();
  auto connection = accept_tls_websocket(std::move(socket), *config, options.handshake);
  // Asked before the result is looked at: a handshake shut down for a newer one fails with a
  // misleading error, and one shut down just after it succeeded has a dead socket. From here on
  // the connection no longer counts as pending.
  if (ticket.finish()) {
    VLOG_WARN("From incoming connection: {}, handshake error: ended for a newer connection ({} handshakes pending)",
              address, options.max_pending_handshakes);
    return;
  }
  if (!connection) {
    if (connection.error().stage == HandshakeError::Stage::TlsConnection) {
      VLOG_WARN("From incoming connection: {}, tls server connection error: {}", address, connection.error().text);
    } else {
      VLOG_WARN("From incoming connection: {}, handshake error: {}", address, connection.error().text);
    }
    return;
  }
  auto [sender, receiver] = util::channel<OutgoingMessage>();
  // One object for both the client's entry in `state` and this thread's loop, which subtracts what
  // it has taken and sent.
  auto backlog = std::make_shared<ClientBacklog>();
  // The entry holds the queue's only sender: the queue ends when the entry lets it go.
  state.push_client({std::move(sender), address, backlog});
  client_thread_main(commands, std::move(receiver), std::move(*connection), address, state, std::move(backlog));
}

void start_connection(platform::TcpStream socket, const util::Sender<wire::Command>& commands, ServerState& state,
                      const std::shared_ptr<PendingHandshakes>& pending,
                      const std::shared_ptr<const AcceptOptions>& options) {
  auto address = socket.peer_address();
  if (!address) {
    VLOG_ERROR("Failed to get the socket address, with error: {}", util::dbg(address.error()));
    return;
  }
  auto local = socket.local_address();
  if (!local) {
    VLOG_ERROR("Failed to get the socket address, with error: {}", util::dbg(local.error()));
    return;
  }
  // Before any line of its own: a refused peer is told by the check's paced Warn alone.
  if (!options->peer_owners->admit(*local, *address, state.clock().now())) return;
  VLOG_INFO("Received CONNECT event, from addr: {}", *address);
  if (auto nodelay = socket.set_nodelay(true); !nodelay) {
    VLOG_WARN("Failed to set the 'NODELAY' flag for stream: {}", nodelay.error());
  } else {
    VLOG_DEBUG("Set stream 'NODELAY' property");
  }
  // Started on the accepting thread, so tickets follow the order of acceptance and a thread not
  // yet running counts too. Held by shared pointer, like the stream below, because std::function
  // needs a closure it can copy.
  auto watch = std::make_shared<PendingTicket>(pending);
  if (!watch->start(socket.fd())) {
    VLOG_ERROR("Unable to watch the handshake of the connection from {}, closing it", *address);
    return;
  }
  auto stream = std::make_shared<platform::TcpStream>(std::move(socket));
  try {
    options->spawn([stream, watch, address = *address, commands, &state, options] {
      // An exception that left a thread's function would end the whole process.
      try {
        serve_connection(std::move(*stream), address, commands, state, *watch, *options);
      } catch (const std::bad_alloc&) {
        VLOG_ERROR("Out of memory while serving the connection from {}, closing it", address);
      }
    });
  } catch (const std::system_error& error) {
    // The connection is dropped with the thread's closure.
    VLOG_ERROR("Unable to start a thread for the connection from {}: {}", *address, error.what());
  }
}

}  // namespace

AcceptOptions default_accept_options() {
  AcceptOptions options;
  options.build_tls_config = [] { return tls::build_tls_config(); };
  options.spawn = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  return options;
}

bool TlsFailureLog::first_time(const std::string& reason) {
  std::lock_guard lock(mutex_);
  // Only the latest reason is kept: A, A, B, A is logged three times. An empty `last_` equals no
  // text, so the first failure is news.
  if (last_ == reason) return false;
  last_ = reason;
  return true;
}

void TlsFailureLog::succeeded() {
  std::lock_guard lock(mutex_);
  last_.reset();
}

PendingHandshakes::~PendingHandshakes() {
  // Closes the duplicates without a shutdown, which leaves the connections themselves open.
  for (const Entry& entry : pending_) ::close(entry.watch_fd);
}

std::optional<std::uint64_t> PendingHandshakes::add(int socket_fd) {
  std::lock_guard lock(mutex_);
  // With no capacity the test below would hold for an empty queue, and front() would have nothing
  // to return.
  if (capacity_ == 0) return std::nullopt;
  // Reserved first: once the duplicate exists, nothing may fail before it is kept.
  dropped_.reserve(dropped_.size() + 1);
  if (pending_.size() >= capacity_) {
    // With a capacity of 64, the 65th pending handshake ends the first. The shutdown acts on the
    // connection itself, through whichever descriptor, so the oldest handshake cannot go on; the
    // close gives up only the duplicate, which frees a descriptor for the one made below.
    const Entry oldest = pending_.front();
    pending_.pop_front();
    ::shutdown(oldest.watch_fd, SHUT_RDWR);
    ::close(oldest.watch_fd);
    dropped_.push_back(oldest.ticket);
  }
  const int watch_fd = ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0);
  if (watch_fd < 0) return std::nullopt;
  try {
    pending_.push_back({next_ticket_, watch_fd});
  } catch (const std::bad_alloc&) {
    ::close(watch_fd);
    throw;
  }
  return next_ticket_++;
}

bool PendingHandshakes::finish(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  const auto entry = std::find_if(pending_.begin(), pending_.end(), [&](const Entry& e) { return e.ticket == ticket; });
  if (entry != pending_.end()) {
    ::close(entry->watch_fd);
    pending_.erase(entry);
    return false;
  }
  // A ticket no longer pending was dropped by add(); removing it here keeps the list from growing.
  // A ticket in neither list gives false.
  return std::erase(dropped_, ticket) > 0;
}

std::size_t PendingHandshakes::size() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

util::Duration accept_backoff(std::uint32_t failures) {
  if (failures == 0) return util::Duration::zero();
  // The first failure waits 10 ms, the fifth 160 ms, and from the eighth on the product, 1280 ms
  // or more, is cut to 1 s. The limit of 10 on the shift keeps it within 64 bits however long the
  // failures last.
  return std::min<util::Duration>(10ms * (1ull << std::min<std::uint32_t>(failures - 1, 10)), 1s);
}

bool accept_one(const platform::TcpListener& listener, const util::Sender<wire::Command>& commands,
                ServerState& state, const std::shared_ptr<PendingHandshakes>& pending,
                const std::shared_ptr<const AcceptOptions>& options) {
  auto socket = listener.accept();
  if (!socket) {
    VLOG_WARN("Failed to obtain websocket: {}", util::dbg(socket.error()));
    return false;
  }
  try {
    start_connection(std::move(*socket), commands, state, pending, options);
  } catch (const std::bad_alloc&) {
    // The socket went with the unwinding; the next connection may fare better.
    VLOG_ERROR("Out of memory while accepting a connection, closing it");
  }
  // True also when the connection was refused or dropped: such a one must not slow down the next
  // accept.
  return true;
}

void accept_connections(util::Receiver<wire::ServerEvent> events, ServerState& state,
                        const platform::TcpListener& listener, const util::Sender<wire::Command>& commands,
                        std::shared_ptr<const AcceptOptions> options) {
  if (auto limit = platform::raise_open_file_limit()) {
    VLOG_DEBUG("Open file limit: {} (hard limit {})", limit->soft, limit->hard);
  } else {
    VLOG_WARN("Unable to raise the open file limit: {}", platform::SocketError::os(limit.error()).text());
  }
  auto hub_events = std::make_shared<util::Receiver<wire::ServerEvent>>(std::move(events));
  try {
    // Started before the first accept; without it no connection is taken at all.
    options->spawn([hub_events, &state] { event_hub_loop(std::move(*hub_events), state); });
  } catch (const std::system_error& error) {
    VLOG_ERROR("Unable to start the event hub thread: {}", error.what());
    return;
  }
  auto pending = std::make_shared<PendingHandshakes>(options->max_pending_handshakes);
  std::uint32_t failures = 0;
  for (;;) {
    failures = accept_one(listener, commands, state, pending, options) ? 0 : failures + 1;
    if (failures > 0) state.clock().sleep(accept_backoff(failures));
  }
}

}  // namespace vesk_core::server::websocket_server
