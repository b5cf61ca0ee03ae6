/*
 * Keeps the client list under one mutex and the statistics in atomics, so counting never waits for
 * a broadcast. A broadcast holds the mutex while it queues copies for each client, and erases
 * those that fail. Bytes are counted in a backlog that entries share by pointer, which
 * statuses_written later reads to tell whether everything has gone out. After end_client_queues
 * the entries stay listed, but their senders are empty.
 */
#include "server/websocket_server/server_state.h"

#include <algorithm>

#include "log/log.h"

namespace vesk_core::server::websocket_server {

namespace {
constexpr std::string_view log_target = "vesk_core::server::websocket_server";
}  // namespace

ServerState::ServerState(const util::Clock& clock, std::size_t max_queued_bytes)
    : clock_(clock), max_queued_bytes_(max_queued_bytes) {}

void ServerState::push_client(ClientEntry entry) {
  std::lock_guard lock(clients_mutex_);
  // Tested under the lock that end_client_queues takes, so no client can slip in with a live
  // sender after the end.
  if (queues_ended_) entry.queue = {};
  clients_.push_back(std::move(entry));
}

void ServerState::remove_client(const platform::SocketAddress& address) {
  std::lock_guard lock(clients_mutex_);
  std::erase_if(clients_, [&](const ClientEntry& entry) { return entry.address == address; });
}

std::size_t ServerState::active_client_count() const {
  std::lock_guard lock(clients_mutex_);
  return clients_.size();
}

bool ServerState::send_to_client(std::span<const OutgoingMessage> messages, const ClientEntry& entry) const {
  ClientBacklog& backlog = *entry.backlog;
  // The messages that fit go to the queue together, one lock and one wake for them all.
  thread_local std::vector<OutgoingMessage> copies;
  copies.clear();
  std::size_t copied_bytes = 0;
  bool overflowed = false;
  for (const OutgoingMessage& message : messages) {
    // Reserves the bytes first and tests the earlier total. With a limit of 100 and 90 queued, a
    // message of 20 would make 110, so its 20 are taken back; the messages before it are still
    // sent, then the client is dropped.
    const std::size_t queued = backlog.queued_bytes.fetch_add(message.size());
    // A single message always fits into an empty queue.
    if (queued > 0 && queued + message.size() > max_queued_bytes_) {
      backlog.queued_bytes.fetch_sub(message.size());
      backlog.overflowed = true;
      VLOG_WARN("Client {} is not reading its events ({} bytes queued), disconnecting", entry.address, queued);
      overflowed = true;
      break;
    }
    copies.push_back(message);
    copied_bytes += message.size();
  }
  // Counted before the client can take them, so that its writes never count below zero.
  backlog.unwritten_bytes.fetch_add(copied_bytes);
  // Copies is empty when the first message already overflowed. The log line needs a failed send to
  // leave the messages in the vector.
  if (!copies.empty() && !entry.queue.send_many(copies)) {
    backlog.queued_bytes.fetch_sub(copied_bytes);
    backlog.unwritten_bytes.fetch_sub(copied_bytes);
    VLOG_WARN("Error on send: {} (addr: {})", util::dbg(util::SendError<OutgoingMessage>{std::move(copies.front())}),
              entry.address);
    copies.clear();
    return false;
  }
  // The vector outlives the call, so clearing it keeps its capacity but releases the messages.
  copies.clear();
  return !overflowed;
}

void ServerState::broadcast_message(const OutgoingMessage& message) { broadcast_messages({&message, 1}); }

void ServerState::broadcast_messages(std::span<const OutgoingMessage> messages) {
  if (messages.empty()) return;
  std::lock_guard lock(clients_mutex_);
  // Ended entries must not reach the erase below: statuses_written still has to see their
  // unwritten bytes.
  if (queues_ended_) return;
  std::erase_if(clients_, [&](const ClientEntry& entry) { return !send_to_client(messages, entry); });
}

void ServerState::record_samples_sent(std::uint64_t count) { record_samples_sent(count, clock_.now()); }

void ServerState::record_samples_sent(std::uint64_t count, util::Instant now) {
  samples_sent_.fetch_add(count, std::memory_order_relaxed);
  last_sample_ns_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

void ServerState::count_event() { events_transmitted_.fetch_add(1, std::memory_order_relaxed); }

StatusCounters ServerState::status_counters() const {
  return {events_transmitted_.load(std::memory_order_relaxed), samples_sent_.load(std::memory_order_relaxed),
          active_client_count()};
}

std::optional<util::Instant> ServerState::last_sample_time() const {
  const util::Duration::rep ns = last_sample_ns_.load(std::memory_order_relaxed);
  // The marker is the lowest value of the type, so a clock reading of zero still counts as a
  // sample.
  if (ns == kNoSample) return std::nullopt;
  return util::Instant(util::Duration(ns));
}

void ServerState::count_statuses_handed_on(std::uint64_t count) { statuses_handed_on_.fetch_add(count); }

bool ServerState::statuses_written(std::uint64_t statuses) const {
  // Reading this count first works only if the caller raises it after broadcasting; the bytes are
  // then already in the backlogs. With no clients left the answer is true.
  if (statuses_handed_on_.load() < statuses) return false;
  std::lock_guard lock(clients_mutex_);
  return std::all_of(clients_.begin(), clients_.end(),
                     [](const ClientEntry& entry) { return entry.backlog->unwritten_bytes.load() == 0; });
}

void ServerState::end_client_queues() {
  std::lock_guard lock(clients_mutex_);
  queues_ended_ = true;
  for (ClientEntry& entry : clients_) entry.queue = {};
}

bool ServerState::client_queues_ended() const {
  std::lock_guard lock(clients_mutex_);
  return queues_ended_;
}

ServerStats ServerState::stats() const {
  return {last_sample_time(), samples_sent_.load(std::memory_order_relaxed),
          events_transmitted_.load(std::memory_order_relaxed)};
}

}  // namespace vesk_core::server::websocket_server
