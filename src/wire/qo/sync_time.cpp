/*
 * Places USB frame-counter readings of several sensors on the host clock. sync_instants estimates
 * each reading's moment from the host clock alone; align_sync_instants starts from those estimates
 * and re-places later readings on a known hub by the frame difference to that hub's first one.
 * frame_difference joins the coarse host time with the 11-bit counters, and instant_at_uptime
 * carries a single reading forward. Inputs that do not fit are not thrown as errors: a step is
 * skipped or a fallback value is returned.
 */
#include "wire/qo/sync_time.h"

#include <chrono>
#include <map>

#include "log/log.h"

namespace vesk_core {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor::sync_time";

constexpr std::int64_t kFrames = 2048;  // the USB frame counter is 11 bits wide

std::int64_t whole_micros(util::Duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// a - b taken modulo 2048 and read as a signed 11-bit number.
std::int64_t signed_11_bit_difference(std::uint16_t a, std::uint16_t b) {
  // The second modulo is needed because % keeps the sign of the dividend. For a = 5 and b = 2040
  // the remainder is -2035, which becomes 13; swapped, 2035 is read as -13. Results run from -1024
  // to 1023.
  std::int64_t m = ((static_cast<std::int64_t>(a) - b) % kFrames + kFrames) % kFrames;
  return m >= kFrames / 2 ? m - kFrames : m;
}

}  // namespace

namespace wire::qo {

void fmt_debug(util::DebugWriter& w, const QoSync& v) {
  w.record("QoSync")
      .field("usbsync_at", v.usbsync_at)
      .field("elapsed_us", v.elapsed_us)
      .field("uptime_us", v.uptime_us)
      .field("sof_count", v.sof_count)
      .finish();
}

std::vector<util::Instant> sync_instants(const std::vector<QoSyncWithHub>& readings) {
  std::vector<util::Instant> instants;
  instants.reserve(readings.size());
  for (const auto& [sync, hub] : readings) {
    instants.push_back(sync.usbsync_at + std::chrono::microseconds(sync.elapsed_us / 2));
  }
  return instants;
}

std::vector<util::Instant> align_sync_instants(const std::vector<QoSyncWithHub>& readings) {
  std::vector<util::Instant> instants = sync_instants(readings);
  std::map<std::uint8_t, std::size_t> reference_of_hub;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    // Counters of sensors on unknown hubs are unrelated: each keeps its own instant.
    if (readings[i].second == kUnknownRootHub) continue;
    // try_emplace stores i only if the hub has no entry yet; otherwise it returns the entry of the
    // hub's first reading.
    const auto [it, first_on_hub] = reference_of_hub.try_emplace(readings[i].second, i);
    if (first_on_hub) continue;
    const std::size_t ref = it->second;
    const std::int64_t frames = QoSync::frame_difference(readings[i].first, readings[ref].first);
    instants[i] = instants[ref] + std::chrono::milliseconds(frames);
  }
  return instants;
}

void QoSync::instant_at_uptime(std::uint64_t new_uptime_us) {
  // The subtraction below is unsigned and would wrap for an earlier up-time.
  if (new_uptime_us < uptime_us) {
    VLOG_ERROR("Previous uptime ({} us) is later than the new uptime: {} us", uptime_us, new_uptime_us);
    return;
  }
  if (uptime_step_too_large(uptime_us, new_uptime_us)) {
    VLOG_ERROR("New uptime ({} us) is more than a day after the previous one: {} us", new_uptime_us, uptime_us);
    return;
  }
  const std::uint64_t d = new_uptime_us - uptime_us;
  usbsync_at += std::chrono::microseconds(static_cast<std::int64_t>(d));
  // One frame lasts 1 ms and a started one is dropped: 2,500,700 us on from count 100 gives 2600,
  // which wraps to 552.
  sof_count = static_cast<std::uint16_t>((sof_count + d / 1000) % 2048);
  uptime_us = new_uptime_us;
}

std::int64_t QoSync::frame_difference(const QoSync& a, const QoSync& b) {
  // Swapping the readings keeps dt at zero or above for the steps below.
  if (a.usbsync_at < b.usbsync_at) return -frame_difference(b, a);
  const std::int64_t dt = whole_micros(a.usbsync_at - b.usbsync_at);
  // Rounds the host gap to the nearest multiple of 2048 frames. With dt = 3,000,000 us, 3000 +
  // 1024 masks to 2048; counters 1002 and 50 then give r = 3000.
  const std::int64_t base = (dt / 1000 + 1024) & ~(kFrames - 1);
  const std::int64_t r = base + a.sof_count - b.sof_count;
  // Each counter was read somewhere within its round trip, so the true gap may be shorter by b's
  // trip or longer by a's; 500 us is half a frame of slack.
  const std::int64_t low = (dt - b.elapsed_us - 500) / 1000;
  const std::int64_t high = (dt + a.elapsed_us + 500) / 1000;
  if (low <= r && r <= high) return r;
  // The rounding can be one wrap off: for a gap of 100 ms and counters 30 and 1978, r is -1948,
  // and adding 2048 gives 100.
  if (r < low && r + kFrames < high) return r + kFrames;
  if (r > high && r - kFrames > low) return r - kFrames;
  if (base > 0) {
    VLOG_ERROR("Failed to compute time difference, invalid inputs? (A: {}, B: {})", util::dbg(a),
               util::dbg(b));
  }
  // The counters alone decide here. For gaps under 1024 ms, where base is 0, this happens without
  // a log entry.
  return signed_11_bit_difference(a.sof_count, b.sof_count);
}

}  // namespace wire::qo

}  // namespace vesk_core
