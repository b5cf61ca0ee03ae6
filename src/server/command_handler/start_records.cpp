// The starts of StartSampling requests: each one's start records and failures, the
// offsets of the sensors that started and the one Error naming those that did not.
#include <algorithm>
#include <string>
#include <utility>

#include "log/log.h"
#include "log/record_pace.h"
#include "server/command_handler/command_handler.h"
#include "util/capped_text.h"
#include "vesk/not_started.h"
#include "vesk/time_sync.h"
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

// The latest start naming the sensor: the one it belongs to.
SyncStart* start_of(CommandHandler& h, std::string_view sensor_id) {
  for (auto it = h.starts.rbegin(); it != h.starts.rend(); ++it) {
    if (find_sensor(*it, sensor_id)) return &*it;
  }
  return nullptr;
}

std::vector<vesk::StartTime> started_records(const SyncStart& start) {
  std::vector<vesk::StartTime> records;
  for (const RequestedSensor& s : start.sensors) {
    if (s.state == State::Started) records.push_back(s.record);
  }
  return records;
}

wire::Result<void> send_offsets(CommandHandler& h, SyncStart& start) {
  const std::vector<vesk::StartTime> records = started_records(start);
  if (records.empty()) return {};
  auto placed = vesk::start_offsets(records, h.clock(), start.origin);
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

// Once no sensor of the start is pending: the offsets of those that started, then one
// Error naming each that did not and why.
wire::Result<void> settle(CommandHandler& h, SyncStart& start) {
  start.settled = true;
  if (auto sent = send_offsets(h, start); !sent) return sent;
  std::vector<std::pair<std::string, std::string>> failed;
  for (const RequestedSensor& s : start.sensors) {
    if (s.state == State::Failed) failed.emplace_back(s.record.sensor_id, s.reason);
  }
  if (failed.empty()) return {};
  std::string text = vesk::not_started_text(failed);
  logger::write_paced(h.not_started_starts, logger::Level::Warn, log_target, h.clock().now(),
                      [&] { return vesk::not_started_record(text); });
  if (!h.server_events.send(wire::ServerEvent::error(wire::event::Error{std::move(text)}))) {
    return wire::fail(wire::VeskError::WebsocketError());
  }
  return {};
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

}  // namespace

wire::Result<void> open_sync_start(CommandHandler& h, const std::vector<wire::SensorStartCommand>& sensors) {
  SyncStart start;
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

wire::Result<bool> record_sensor_start(CommandHandler& h, vesk::StartTime record) {
  VLOG_DEBUG("Received: {}", util::dbg(record));
  SyncStart* start = start_of(h, record.sensor_id);
  if (!start) {
    VLOG_WARN("Unexpected sampling-start event: {}", util::dbg_pretty(record));
    return false;
  }
  VLOG_TRACE("Sensor started: '{}'", util::dbg(record));
  RequestedSensor& sensor = *find_sensor(*start, record.sensor_id);
  // A sensor that started again (its stream restarted after a mode or period change)
  // has a new start: the offsets of its start go out anew with it.
  if (sensor.state == State::Started) VLOG_INFO("Sensor {} restarted sampling", record.sensor_id);
  if (sensor.state == State::Failed) VLOG_INFO("Sensor {} started after all", record.sensor_id);
  // The period the sensor samples at, where it says; else the one requested.
  if (record.sample_period_us.value_or(0) != 0) sensor.record.sample_period_us = record.sample_period_us;
  sensor.record.start_time = record.start_time;
  sensor.record.qo_sync_info = record.qo_sync_info;
  sensor.record.sof_start_frame = record.sof_start_frame;
  sensor.record.usb_root_hub = record.usb_root_hub;
  sensor.state = State::Started;
  sensor.reason.clear();

  if (start->settled) {
    if (auto sent = send_offsets(h, *start); !sent) return wire::fail(std::move(sent).error());
    return true;
  }
  if (!none_pending(*start)) return false;
  if (auto settled = settle(h, *start); !settled) return wire::fail(std::move(settled).error());
  return true;
}

wire::Result<void> record_sensor_not_started(CommandHandler& h, const std::string& sensor_id,
                                             const std::string& reason) {
  SyncStart* start = start_of(h, sensor_id);
  RequestedSensor* sensor = start ? find_sensor(*start, sensor_id) : nullptr;
  if (!sensor || sensor->state != State::Pending) {
    VLOG_DEBUG("Sensor {} not started, with no start waiting for it: {}", sensor_id, reason);
    return {};
  }
  logger::write_paced(h.not_started_sensors, logger::Level::Info, log_target, h.clock().now(), [&] {
    return fmt::format("Sensor {} did not start: {}", util::escape_debug_capped(sensor_id), reason);
  });
  sensor->state = State::Failed;
  sensor->reason = reason;
  return settle_if_complete(h, *start);
}

wire::Result<void> settle_overdue_starts(CommandHandler& h) {
  const util::Instant now = h.clock().now();
  for (SyncStart& start : h.starts) {
    if (start.settled || now - start.requested_at < start.bound) continue;
    for (RequestedSensor& s : start.sensors) {
      if (s.state != State::Pending) continue;
      s.state = State::Failed;
      s.reason = vesk::not_started_within(start.bound);
    }
    if (auto settled = settle(h, start); !settled) return settled;
  }
  return {};
}

}  // namespace vesk_core::server::command_handler
