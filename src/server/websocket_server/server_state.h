// The state the event hub and the client threads share: the list of connected clients
// and the server's statistics (ServerStats, counted without a lock).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/tcp_socket.h"
#include "clocks/real_clock.h"
#include "server/websocket_server/client_connection.h"
#include "util/channel.h"
#include "util/clock.h"

namespace vesk_core::server::websocket_server {

// A client that has this much waiting in its queue is not reading; it is disconnected.
inline constexpr std::size_t kMaxQueuedBytesPerClient = 64 * 1024 * 1024;

// What a client has waiting in its queue, and whether it was dropped for that.
struct ClientBacklog {
  std::atomic<std::size_t> queued_bytes{0};
  // Queued and not yet written and flushed to the connection: taken messages too.
  std::atomic<std::size_t> unwritten_bytes{0};
  std::atomic<bool> overflowed{false};
};

struct ClientEntry {
  util::Sender<OutgoingMessage> queue;
  platform::SocketAddress address;
  std::shared_ptr<ClientBacklog> backlog = std::make_shared<ClientBacklog>();
};

struct ServerStats {
  std::optional<util::Instant> last_sample_time;
  std::uint64_t samples_sent = 0;
  std::uint32_t events_transmitted = 0;
};

// What a status event reports of the server.
struct StatusCounters {
  std::uint32_t events_transmitted;
  std::uint64_t samples_sent;
  std::size_t clients_connected;
};

class ServerState {
 public:
  explicit ServerState(const util::Clock& clock = clocks::real_clock(),
                       std::size_t max_queued_bytes = kMaxQueuedBytesPerClient);
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  const util::Clock& clock() const { return clock_; }

  // Once the clients' queues have ended, the entry's queue ends at once instead.
  void push_client(ClientEntry entry);
  // Removes every entry with this address.
  void remove_client(const platform::SocketAddress& address);
  std::size_t active_client_count() const;
  // Gives every client a copy; drops the clients whose queue is gone or overfull.
  // Nothing once the clients' queues have ended.
  void broadcast_message(const OutgoingMessage& message);
  // The same for each message in order, under one hold of the client list.
  void broadcast_messages(std::span<const OutgoingMessage> messages);

  // Samples sent now, or at `now` read by the caller.
  void record_samples_sent(std::uint64_t count);
  void record_samples_sent(std::uint64_t count, util::Instant now);
  void count_event();
  // The counters with the client count of this moment. Exact for the event hub, which
  // alone counts events and samples.
  StatusCounters status_counters() const;
  std::optional<util::Instant> last_sample_time() const;
  ServerStats stats() const;

  // The hub has queued this many more status events for the clients.
  void count_statuses_handed_on(std::uint64_t count);
  // Whether `statuses` status events have been queued for the clients and every client
  // has written and flushed all that was queued for it: what an exit waits for.
  bool statuses_written(std::uint64_t statuses) const;

  // The service ends: every client's queue ends after what it holds (its entry's
  // sender goes), and nothing more is queued. Each client then writes what is left and
  // closes its connection; its entry stays until it has.
  void end_client_queues();
  bool client_queues_ended() const;

 private:
  // Queues the messages in order, up to the one that would overfill the client's queue;
  // false when the client is to be dropped.
  bool send_to_client(std::span<const OutgoingMessage> messages, const ClientEntry& entry) const;

  // The steady clock's count of the last sample, or kNoSample.
  static constexpr util::Duration::rep kNoSample = std::numeric_limits<util::Duration::rep>::min();

  const util::Clock& clock_;
  const std::size_t max_queued_bytes_;
  std::atomic<std::uint64_t> samples_sent_{0};
  std::atomic<std::uint32_t> events_transmitted_{0};
  std::atomic<util::Duration::rep> last_sample_ns_{kNoSample};
  std::atomic<std::uint64_t> statuses_handed_on_{0};
  mutable std::mutex clients_mutex_;
  std::vector<ClientEntry> clients_;
  bool queues_ended_ = false;  // guarded by clients_mutex_
};

}  // namespace vesk_core::server::websocket_server
