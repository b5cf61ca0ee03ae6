// record_sensor_start: the start records of one synchronised start, and the offsets
// sent once every requested sensor has started.
#include <algorithm>
#include <string>
#include <utility>

#include "log/log.h"
#include "server/command_handler/command_handler.h"
#include "vesk/time_sync.h"

namespace vesk_core::server::command_handler {

namespace {

constexpr std::string_view log_target = "vesk_core::server::command_handler";

bool has_started(const vesk::StartTime& entry) { return entry.start_time || entry.qo_sync_info; }

bool all_started(const std::vector<vesk::StartTime>& entries) {
  return std::all_of(entries.begin(), entries.end(), has_started);
}

}  // namespace

wire::Result<bool> record_sensor_start(CommandHandler& h, vesk::StartTime start) {
  VLOG_DEBUG("Received: {}", util::dbg(start));
  auto entry = std::find_if(h.start_times.begin(), h.start_times.end(),
                            [&](const vesk::StartTime& e) { return e.sensor_id == start.sensor_id; });
  if (h.start_times.empty()) {
    VLOG_WARN("Unexpected sampling-start event: {}", util::dbg_pretty(start));
  } else if (entry == h.start_times.end() && all_started(h.start_times)) {
    auto text = "All requested sensors have already started sampling: " + fmt::format("{}", util::dbg(h.start_times));
    VLOG_ERROR("{}", text);
    return wire::fail(wire::VeskError::SensorStartTimeError(std::move(text)));
  }
  VLOG_TRACE("Sensor started: '{}'", util::dbg(start));

  if (entry != h.start_times.end()) {
    // A sensor that started again (its stream restarted after a mode or period change)
    // has a new start: the offsets are sent anew with it.
    if (has_started(*entry)) VLOG_INFO("Sensor {} restarted sampling", start.sensor_id);
    // The period the sensor samples at, where it says; else the one requested.
    if (start.sample_period_us.value_or(0) != 0) entry->sample_period_us = start.sample_period_us;
    entry->start_time = start.start_time;
    entry->qo_sync_info = start.qo_sync_info;
    entry->sof_start_frame = start.sof_start_frame;
    entry->usb_root_hub = start.usb_root_hub;
  }

  if (!all_started(h.start_times)) return false;
  auto offsets = vesk::compute_start_time_offsets(h.start_times, h.clock());
  VLOG_INFO("Start time offsets: {}", util::dbg(offsets));
  if (auto sent = h.server_events.send(wire::ServerEvent::ok(wire::event::StartTimeOffsets{std::move(offsets)})); !sent) {
    auto text = fmt::format("Failed to send time-offsets: {}", sent.error());
    VLOG_ERROR("{}", text);
    return wire::fail(wire::VeskError::BackendFailed(std::move(text)));
  }
  return true;
}

}  // namespace vesk_core::server::command_handler
