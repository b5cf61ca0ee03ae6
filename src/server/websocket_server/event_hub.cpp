#include "server/websocket_server/event_hub.h"

#include "logger/log.h"

namespace vesk_core::server::websocket_server {

namespace {

constexpr std::string_view log_target = "vesk_core::server::websocket_server";

// Counts the samples of sample events and fills in the server's part of a status.
void complete_and_count(OkEvent& event, ServerState& state) {
  if (auto* status = std::get_if<VeskStatus>(&event)) {
    const StatusCounters counters = state.status_counters();
    status->events_transmitted = counters.events_transmitted;
    status->sample_bytes_sent = counters.samples_sent * 4;
    status->clients_connected = static_cast<std::uint32_t>(counters.clients_connected);
  } else if (const auto* text_samples = std::get_if<event::TimeSeriesData>(&event)) {
    if (text_samples->samples.empty()) return;
    std::uint64_t count = 0;
    for (const Samples& block : text_samples->samples) count += block.values.size();
    state.record_samples_sent(count);
  } else if (const auto* binary_samples = std::get_if<event::BinTimeSeriesData>(&event)) {
    if (binary_samples->samples.empty()) return;
    std::uint64_t count = 0;
    for (const I16Samples& block : binary_samples->samples) count += block.bytes.size() / 2;
    state.record_samples_sent(count);
  }
}

bool is_log(const ServerEvent& event) {
  const OkEvent* ok = event.ok_event();
  return ok != nullptr && std::holds_alternative<event::Log>(*ok);
}

}  // namespace

void hub_event(ServerEvent event, ServerState& state) {
  state.count_event();
  if (OkEvent* ok = event.ok_event()) complete_and_count(*ok, state);
  if (!is_log(event) && VLOG_TRACE_ENABLED()) VLOG_TRACE("Event: {}", util::dbg(event));
  auto bytes = encode_event(event);
  if (!bytes) {
    VLOG_ERROR("Unable to encode event {}", bytes.error());
    return;
  }
  state.broadcast_message(OutgoingMessage::binary_message(std::move(*bytes)));
}

void event_hub_loop(util::Receiver<ServerEvent> events, ServerState& state) {
  for (;;) {
    auto event = events.recv();
    if (!event) return;
    hub_event(std::move(*event), state);
  }
}

}  // namespace vesk_core::server::websocket_server
