// The starts of StartSampling requests: each one's start records and failures, the
// offsets of the sensors that started and the one Error naming those that did not.
#include <algorithm>
#include <string>
#include <utility>

#include "backend/not_started.h"
#include "backend/time_sync.h"
#include "log/log.h"
#include "log/record_pace.h"
#include "server/command_handler/command_handler.h"
#include "util/capped_text.h"
#include "util/try.h"
#include "wire/command.h"

namespace vesk_core::server::command_handler {

namespace {

constexpr std::string_view log_target = "vesk_core::server::command_handler";

using State = RequestedSensor::State;

RequestedSensor* find_sensor(SyncStart& start, std::string_view sensor_id) {
  auto it = std::find_if(start.sensors.begin(), start.sensors.end(),
                         [&](const RequestedSensor& s) { return s.record.sensor_id == sensor_id; });
  return it == start.sensors.end() ? nullptr : &*it;
}

// The start `id`, when it still waits for or counts the sensor; else the answer is of a
// start that has ended (a StopSampling, its sensors all gone) or that the sensor left for
// a later one, and is dropped.
RequestedSensor* answered_sensor(CommandHandler& h, backend::StartId id, std::string_view sensor_id,
                                 SyncStart** start = nullptr) {
  for (SyncStart& s : h.starts) {
    if (s.id != id) continue;
    RequestedSensor* sensor = find_sensor(s, sensor_id);
    if (sensor && start) *start = &s;
    return sensor;
  }
  return nullptr;
}

// An id this handler gave to a StartSampling.
bool known_start(const CommandHandler& h, backend::StartId id) { return id != 0 && id <= h.last_start_id; }

std::vector<backend::StartTime> started_records(const SyncStart& start) {
  std::vector<backend::StartTime> records;
  for (const RequestedSensor& s : start.sensors) {
    if (s.state == State::Started) records.push_back(s.record);
  }
  return records;
}

wire::Result<void> send_offsets(CommandHandler& h, SyncStart& start) {
  const std::vector<backend::StartTime> records = started_records(start);
  if (records.empty()) return {};
  auto placed = backend::start_offsets(records, h.clock(), start.origin);
  if (!start.origin) start.origin = placed.origin;
  auto offsets = std::move(placed.offsets);
  VLOG_INFO("Start time offsets: {}", util::dbg(offsets));
  if (auto sent = h.server_events.send(wire::ServerEvent::ok(wire::event::StartTimeOffsets{std::move(offsets)}));
      !sent) {
    auto text = fmt::format("Failed to send time-offsets: {}", sent.error());
    VLOG_ERROR("{}", text);
    return wire::fail(wire::VeskError::BackendFailed(std::move(text)));
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> sensors_in(const SyncStart& start, State state) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const RequestedSensor& s : start.sensors) {
    if (s.state == state) out.emplace_back(s.record.sensor_id, s.reason);
  }
  return out;
}

wire::Result<void> send_error(CommandHandler& h, std::string text) {
  logger::write_paced(h.not_started_starts, logger::Level::Warn, log_target, h.clock().now(),
                      [&] { return backend::not_started_record(text); });
  if (!h.server_events.send(wire::ServerEvent::error(wire::event::Error{std::move(text)}))) {
    return wire::fail(wire::VeskError::WebsocketError());
  }
  return {};
}

// Once no sensor of the start is pending: the offsets of those that started, then one
// Error naming each that did not and why, and one naming each that samples with no
// start time.
wire::Result<void> settle(CommandHandler& h, SyncStart& start) {
  start.settled = true;
  if (auto sent = send_offsets(h, start); !sent) return sent;
  if (auto failed = sensors_in(start, State::Failed); !failed.empty()) {
    if (auto sent = send_error(h, backend::not_started_text(failed)); !sent) return sent;
  }
  if (auto untimed = sensors_in(start, State::Untimed); !untimed.empty()) {
    if (auto sent = send_error(h, backend::start_time_unknown_text(untimed)); !sent) return sent;
  }
  return {};
}

bool all_started(const SyncStart& start) {
  return std::all_of(start.sensors.begin(), start.sensors.end(),
                     [](const RequestedSensor& s) { return s.state == State::Started; });
}

bool none_pending(const SyncStart& start) {
  return std::none_of(start.sensors.begin(), start.sensors.end(),
                      [](const RequestedSensor& s) { return s.state == State::Pending; });
}

wire::Result<void> settle_if_complete(CommandHandler& h, SyncStart& start) {
  if (start.settled || !none_pending(start)) return {};
  return settle(h, start);
}

// Starts no sensor belongs to any more are forgotten.
void drop_empty_starts(CommandHandler& h) {
  std::erase_if(h.starts, [](const SyncStart& s) { return s.sensors.empty(); });
}

// A pending sensor of the start `id` that will give no start record: `state` says why.
wire::Result<void> record_without_start_time(CommandHandler& h, backend::StartId id, const std::string& sensor_id,
                                             State state, std::string_view reason) {
  SyncStart* start = nullptr;
  RequestedSensor* sensor = answered_sensor(h, id, sensor_id, &start);
  const std::string_view what = state == State::Failed ? "did not start" : "samples with no start time";
  if (!sensor || sensor->state != State::Pending) {
    VLOG_DEBUG("Sensor {} {}, with no start {} waiting for it: {}", sensor_id, what, id, reason);
    return {};
  }
  logger::write_paced(h.not_started_sensors, logger::Level::Info, log_target, h.clock().now(), [&] {
    return fmt::format("Sensor {} {}: {}", util::escape_debug_capped(sensor_id), what, reason);
  });
  sensor->state = state;
  sensor->reason = std::string(reason);
  return settle_if_complete(h, *start);
}

}  // namespace

wire::Result<void> open_sync_start(CommandHandler& h, backend::StartId id,
                                   const std::vector<wire::SensorStartCommand>& sensors) {
  SyncStart start;
  start.id = id;
  start.requested_at = h.clock().now();
  std::uint32_t longest_period_us = 0;
  for (const auto& sensor : sensors) {
    longest_period_us = std::max(longest_period_us, sensor.sample_period_us);
    if (find_sensor(start, sensor.serial_number)) continue;  // named twice: one start
    RequestedSensor requested;
    requested.record.sensor_id = sensor.serial_number;
    requested.record.sample_period_us = sensor.sample_period_us;
    start.sensors.push_back(std::move(requested));
  }
  start.bound = kStartReportBound + std::chrono::microseconds(longest_period_us);
  // Its sensors leave the earlier starts; one still waiting may now have all it needs.
  for (SyncStart& earlier : h.starts) {
    std::erase_if(earlier.sensors,
                  [&](const RequestedSensor& s) { return find_sensor(start, s.record.sensor_id) != nullptr; });
  }
  for (SyncStart& earlier : h.starts) {
    if (earlier.sensors.empty()) continue;
    if (auto settled = settle_if_complete(h, earlier); !settled) return settled;
  }
  drop_empty_starts(h);
  h.starts.push_back(std::move(start));
  return {};
}

wire::Result<bool> record_sensor_start(CommandHandler& h, backend::StartId id, backend::StartTime record) {
  VLOG_DEBUG("Received: {} for start {}", util::dbg(record), id);
  SyncStart* start = nullptr;
  RequestedSensor* found = answered_sensor(h, id, record.sensor_id, &start);
  if (!found) {
    if (known_start(h, id)) {
      VLOG_DEBUG("Start record of {} for start {}, which has ended or which it left: dropped", record.sensor_id, id);
    } else {
      VLOG_WARN("Unexpected sampling-start event: {}", util::dbg_pretty(record));
    }
    return false;
  }
  VLOG_TRACE("Sensor started: '{}'", util::dbg(record));
  RequestedSensor& sensor = *found;
  // A sensor that started again for the same start (its stream restarted after a loss,
  // a mode or period change) has a new start: the offsets of its start go out anew.
  if (sensor.state == State::Started) VLOG_INFO("Sensor {} restarted sampling", record.sensor_id);
  if (sensor.state == State::Failed || sensor.state == State::Untimed) {
    VLOG_INFO("Sensor {} started after all", record.sensor_id);
  }
  // The period the sensor samples at, where it says; else the one requested.
  if (record.sample_period_us.value_or(0) != 0) sensor.record.sample_period_us = record.sample_period_us;
  sensor.record.start_time = record.start_time;
  sensor.record.qo_sync_info = record.qo_sync_info;
  sensor.record.sof_start_frame = record.sof_start_frame;
  sensor.record.usb_root_hub = record.usb_root_hub;
  sensor.state = State::Started;
  sensor.reason.clear();

  if (start->settled) {
    VESK_TRY(send_offsets(h, *start));
    return all_started(*start);
  }
  if (!none_pending(*start)) return false;
  VESK_TRY(settle(h, *start));
  return all_started(*start);
}

wire::Result<void> record_sensor_not_started(CommandHandler& h, backend::StartId id, const std::string& sensor_id,
                                             const std::string& reason) {
  return record_without_start_time(h, id, sensor_id, State::Failed, reason);
}

wire::Result<void> record_start_time_lost(CommandHandler& h, backend::StartId id, const std::string& sensor_id) {
  return record_without_start_time(h, id, sensor_id, State::Untimed, backend::kStartRecordLost);
}

wire::Result<void> settle_overdue_starts(CommandHandler& h) {
  const util::Instant now = h.clock().now();
  for (SyncStart& start : h.starts) {
    if (start.settled || now - start.requested_at < start.bound) continue;
    for (RequestedSensor& s : start.sensors) {
      if (s.state != State::Pending) continue;
      s.state = State::Failed;
      s.reason = backend::not_started_within(start.bound);
    }
    if (auto settled = settle(h, start); !settled) return settled;
  }
  return {};
}

}  // namespace vesk_core::server::command_handler
