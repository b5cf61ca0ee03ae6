/*
 * Turns the start records of several sensors into offsets in microseconds and in samples.
 * start_offsets settles the cases that need no comparison and passes the others to place_starts,
 * which aligns the Qo readings, merges starts by hub and frame, finds the earliest and latest
 * start and measures each record against them. The functions work on their own copies of the
 * records and share no state between calls.
 */
#include "backend/time_sync.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <ranges>
#include <utility>

#include "log/log.h"
#include "wire/qo/sync_time.h"

namespace vesk_core::backend {

using wire::TimeOffset;

namespace {

constexpr std::string_view log_target = "vesk_core::backend::time_sync";

// Whole microseconds of a duration that is not negative.
std::uint64_t micros(util::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Whole sample periods in `d`, rounded to the nearest (halves up), at most the largest
// 32-bit number. A period of 0 can come from a client's request; it counts like an
// absent one.
std::uint32_t periods(util::Duration d, std::optional<std::uint32_t> period_us) {
  if (!period_us || *period_us == 0) return 0;
  const std::uint64_t p = *period_us;
  // Adding half a period before dividing does the rounding: with a period of 1000, 2600 us gives
  // 3100 / 1000 = 3 and 2499 us gives 2999 / 1000 = 2.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>((micros(d) + p / 2) / p, UINT32_MAX));
}

// The list must not be empty. The first record is checked against itself too, so a hub or frame
// missing there also gives false.
bool same_frame_of_one_hub(const std::vector<StartTime>& records) {
  const StartTime& first = records.front();
  return std::ranges::all_of(records, [&](const StartTime& r) {
    return r.usb_root_hub && r.sof_start_frame && r.usb_root_hub == first.usb_root_hub &&
           r.sof_start_frame == first.sof_start_frame;
  });
}

// Places every Qo sensor's start on the host clock from its frame-counter reading.
void align_qo_starts(std::vector<StartTime>& records) {
  std::vector<wire::qo::QoSyncWithHub> readings;
  for (const StartTime& r : records) {
    if (r.qo_sync_info && r.usb_root_hub) readings.emplace_back(*r.qo_sync_info, *r.usb_root_hub);
  }
  VLOG_TRACE("Qo Sensors: '{}'", util::dbg(readings));
  const std::vector<util::Instant> instants = wire::qo::align_sync_instants(readings);
  if (VLOG_TRACE_ENABLED()) {
    const std::vector<util::Instant> last_first(instants.rbegin(), instants.rend());
    VLOG_TRACE("Qo Sensor start-times: {}", util::dbg(last_first));
  }
  std::size_t next = 0;
  for (StartTime& r : records) {
    // Instants are consumed in the order the readings were gathered, so this condition must stay
    // the same as the one in the first loop.
    if (r.qo_sync_info && r.usb_root_hub) r.start_time = instants[next++];
  }
}

}  // namespace

namespace {

// Every record's offset from the earliest start; `quiet` leaves out the trace and error
// records (the origin of a start whose offsets need no alignment).
StartOffsets place_starts(std::vector<StartTime> records, const util::Clock& clock,
                          std::optional<util::Instant> origin, bool quiet) {
  if (quiet) {
    std::vector<wire::qo::QoSyncWithHub> readings;
    for (const StartTime& r : records) {
      if (r.qo_sync_info && r.usb_root_hub) readings.emplace_back(*r.qo_sync_info, *r.usb_root_hub);
    }
    const std::vector<util::Instant> instants = wire::qo::align_sync_instants(readings);
    std::size_t next = 0;
    for (StartTime& r : records) {
      if (r.qo_sync_info && r.usb_root_hub) r.start_time = instants[next++];
    }
  } else {
    align_qo_starts(records);
  }

  // Sensors that started on the same frame of the same hub share the earliest start.
  std::map<std::pair<std::uint8_t, std::uint16_t>, util::Instant> frame_starts;
  for (const StartTime& r : records) {
    if (!r.usb_root_hub || !r.start_time || !r.sof_start_frame) continue;
    const auto key = std::make_pair(*r.usb_root_hub, *r.sof_start_frame);
    const auto [it, inserted] = frame_starts.try_emplace(key, *r.start_time);
    // Where records of one frame carry different instants, the smallest stands for them all.
    if (!inserted) it->second = std::min(it->second, *r.start_time);
  }
  const auto effective_start = [&](const StartTime& r) -> std::optional<util::Instant> {
    if (r.usb_root_hub && r.sof_start_frame) {
      const auto it = frame_starts.find(std::make_pair(*r.usb_root_hub, *r.sof_start_frame));
      if (it != frame_starts.end()) return it->second;
      // No record of this frame had a start, or the key would exist.
      return std::nullopt;
    }
    return r.start_time;
  };

  std::vector<std::optional<util::Instant>> starts;
  std::optional<util::Instant> latest;
  // Beginning with the present means that starts lying after it are measured from now, not from
  // the first of them.
  util::Instant earliest = clock.now();
  if (origin) earliest = std::min(earliest, *origin);
  std::optional<util::Instant> earliest_qo;
  for (const StartTime& r : records) {
    const std::optional<util::Instant> s = effective_start(r);
    starts.push_back(s);
    if (!s) {
      if (!quiet) VLOG_ERROR("No start-time for: '{}'", util::dbg(r));
      continue;
    }
    latest = latest ? std::max(*latest, *s) : *s;
    earliest = std::min(earliest, *s);
    if (r.sof_start_frame) earliest_qo = earliest_qo ? std::min(*earliest_qo, *s) : *s;
  }
  // True when something started after the earliest record that has a frame number; that record's
  // start then becomes the reference for the sample counts.
  const bool against_qo = earliest_qo && latest && *earliest_qo < *latest;

  StartOffsets placed;
  if (latest) placed.origin = earliest;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!starts[i]) continue;
    const StartTime& r = records[i];
    const util::Instant s = *starts[i];
    // The difference cannot be negative, as earliest is at or before each known start; micros
    // depends on that.
    TimeOffset o{r.sensor_id, micros(s - earliest), 0, 0};
    if (against_qo) {
      const util::Instant ref = *earliest_qo;
      if (s > ref) {
        // Example with periods of 1000 us: the reference starts at 5 ms, another sensor at 15 ms
        // and one without a frame number at 0. The second gets pad_samples_n 10, the third
        // samples_n 5, and the reference keeps zeros. Their offsets are 5000, 15000 and 0 us.
        o.pad_samples_n = periods(s - ref, r.sample_period_us);
      } else if (!r.sof_start_frame) {
        o.samples_n = periods(ref - s, r.sample_period_us);
      }
    } else {
      // Without such a reference the latest start is the common point: starts at 0 and 4 ms with a
      // period of 1000 us give samples_n 4 and 0.
      o.samples_n = periods(*latest - s, r.sample_period_us);
    }
    placed.offsets.push_back(std::move(o));
  }
  return placed;
}

}  // namespace

StartOffsets start_offsets(std::vector<StartTime> records, const util::Clock& clock,
                           std::optional<util::Instant> origin) {
  if (records.empty()) return {};
  // One record with neither a start nor a reading voids the whole request, not just its own
  // offset.
  if (std::ranges::any_of(records, [](const StartTime& r) { return !r.start_time && !r.qo_sync_info; })) {
    return {};
  }
  // With no earlier origin these starts have nothing to differ from, so the offsets are zero; the
  // origin is still worked out for later calls. Given an origin, even a lone sensor goes the full
  // way: restarted 2 s after it, offset_us is 2000000.
  if (!origin && (records.size() == 1 || same_frame_of_one_hub(records))) {
    StartOffsets zeros;
    zeros.origin = place_starts(records, clock, std::nullopt, true).origin;
    for (const StartTime& r : records) zeros.offsets.push_back(TimeOffset{r.sensor_id, 0, 0, 0});
    return zeros;
  }
  return place_starts(std::move(records), clock, origin, false);
}

std::vector<TimeOffset> compute_start_time_offsets(std::vector<StartTime> records, const util::Clock& clock,
                                                   std::optional<util::Instant> origin) {
  return start_offsets(std::move(records), clock, origin).offsets;
}

}  // namespace vesk_core::backend
