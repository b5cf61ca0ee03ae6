#include "server/websocket_server/event_hub.h"

#include <vector>

#include "log/log.h"

namespace vesk_core::server::websocket_server {

namespace {

constexpr std::string_view log_target = "vesk_core::server::websocket_server";

// Events taken off the channel at most before their messages go to the clients.
constexpr std::size_t kMaxBatch = 64;

// The status counts every sample it counts as four bytes, whatever its encoding (a byte
// of a text sample's values, a 16-bit sample of BinTimeSeriesData; the binary sample
// frames are not counted): "sample_bytes_sent" is this times the samples counted.
constexpr std::uint64_t kStatusBytesPerSample = 4;

// Counts the samples of sample events and fills in the server's part of a status.
void complete_and_count(wire::OkEvent& event, ServerState& state, util::Instant now) {
  if (auto* status = std::get_if<wire::VeskStatus>(&event)) {
    const StatusCounters counters = state.status_counters();
    status->events_transmitted = counters.events_transmitted;
    status->sample_bytes_sent = counters.samples_sent * kStatusBytesPerSample;
    status->clients_connected = static_cast<std::uint32_t>(counters.clients_connected);
  } else if (const auto* line = std::get_if<wire::event::EncodedTimeSeriesData>(&event)) {
    state.record_samples_sent(line->values().size(), now);
  } else if (const auto* text_samples = std::get_if<wire::event::TimeSeriesData>(&event)) {
    if (text_samples->samples.empty()) return;
    std::uint64_t count = 0;
    for (const wire::Samples& block : text_samples->samples) count += block.values.size();
    state.record_samples_sent(count, now);
  } else if (const auto* binary_samples = std::get_if<wire::event::BinTimeSeriesData>(&event)) {
    if (binary_samples->samples.empty()) return;
    std::uint64_t count = 0;
    for (const wire::I16Samples& block : binary_samples->samples) count += block.bytes.size() / 2;
    state.record_samples_sent(count, now);
  }
}

bool is_status(const wire::ServerEvent& event) {
  const wire::OkEvent* ok = event.ok_event();
  return ok != nullptr && std::holds_alternative<wire::VeskStatus>(*ok);
}

bool is_log(const wire::ServerEvent& event) {
  const wire::OkEvent* ok = event.ok_event();
  return ok != nullptr && std::holds_alternative<wire::event::Log>(*ok);
}

// Counts and completes one event; its message is added to `out` (none when it cannot
// be encoded).
void take_event(wire::ServerEvent& event, ServerState& state, util::Instant now, std::vector<OutgoingMessage>& out) {
  state.count_event();
  if (wire::OkEvent* ok = event.ok_event()) complete_and_count(*ok, state, now);
  if (!is_log(event) && VLOG_TRACE_ENABLED()) VLOG_TRACE("Event: {}", util::dbg(event));
  auto bytes = encode_event_shared(event);
  if (!bytes) {
    VLOG_ERROR("Unable to encode event {}", bytes.error());
    return;
  }
  out.push_back(OutgoingMessage::binary_message(std::move(*bytes)));
}

}  // namespace

void hub_event(wire::ServerEvent event, ServerState& state) {
  thread_local std::vector<OutgoingMessage> message;
  const bool status = is_status(event);
  take_event(event, state, state.clock().now(), message);
  state.broadcast_messages(message);
  message.clear();
  if (status) state.count_statuses_handed_on(1);
}

void event_hub_loop(util::Receiver<wire::ServerEvent> events, ServerState& state) {
  std::vector<OutgoingMessage> messages;
  messages.reserve(kMaxBatch);
  std::uint64_t statuses = 0;  // among `messages`
  auto hand_on = [&] {
    state.broadcast_messages(messages);
    messages.clear();
    if (statuses > 0) state.count_statuses_handed_on(statuses);
    statuses = 0;
  };
  // Runs on this thread, or on a sensor's that delivers its samples itself; never on
  // two at once. The events queued meanwhile go out together: one clock read and one
  // hold of the client list for all of them.
  events.serve(
      [&](std::vector<wire::ServerEvent>& taken) {
        const util::Instant now = state.clock().now();
        for (wire::ServerEvent& next : taken) {
          // A status counts the clients as the messages before it left them.
          if (is_status(next)) {
            hand_on();
            ++statuses;
          }
          take_event(next, state, now, messages);
        }
        hand_on();
      },
      kMaxBatch);
}

}  // namespace vesk_core::server::websocket_server
