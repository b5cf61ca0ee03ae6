#include "device_sync/sof_targets.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace vesk_core::device_sync {

namespace {

constexpr std::int64_t kFrames = 2048;  // the USB frame counter is 11 bits wide

// The hub's frame counter now, as this sensor's reading tells it (not yet reduced).
std::int64_t current_frame(const wire::qo::QoSync& sync, util::Instant now) {
  const util::Instant reply = sync.usbsync_at + std::chrono::microseconds(sync.elapsed_us);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(util::saturating_elapsed(reply, now));
  return static_cast<std::int64_t>(sync.sof_count) + elapsed.count();
}

// `frame` moved by whole counter periods to lie within half a period of `reference`.
std::int64_t unwrap_against(std::int64_t frame, std::int64_t reference) {
  std::int64_t offset = ((frame - reference) % kFrames + kFrames) % kFrames;
  if (offset >= kFrames / 2) offset -= kFrames;
  return reference + offset;
}

// The frame at which this sensor can start at the earliest, unwrapped near `reference`.
std::int64_t frame_needed(const SofArrival& arrival, std::int64_t reference, util::Instant now) {
  return unwrap_against(current_frame(arrival.qo_sync, now), reference) +
         preparation_frames(arrival.sampler_prepare_us) + kStartMarginFrames;
}

}  // namespace

void fmt_debug(util::DebugWriter& w, const SofArrival& v) {
  w.record("SofArrival")
      .field("qo_sync", v.qo_sync)
      .field("sampler_prepare_us", v.sampler_prepare_us)
      .field("usb_root_hub", v.usb_root_hub)
      .finish();
}

std::uint32_t preparation_frames(std::uint32_t sampler_prepare_us) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(sampler_prepare_us) + 999) / 1000);
}

SofTargets compute_sof_targets(const std::map<std::string, SofArrival, std::less<>>& arrivals,
                               const util::Clock& clock) {
  std::map<std::uint8_t, std::vector<const SofArrival*>> hubs;
  for (const auto& [id, arrival] : arrivals) {
    // Sensors on unknown hubs have unrelated counters: no common target for them.
    if (arrival.usb_root_hub == wire::qo::kUnknownRootHub) continue;
    hubs[arrival.usb_root_hub].push_back(&arrival);
  }

  SofTargets targets;
  for (const auto& [hub, members] : hubs) {
    const util::Instant now = clock.now();
    const std::int64_t reference = current_frame(members.front()->qo_sync, now);
    std::optional<std::int64_t> latest;
    for (const SofArrival* member : members) {
      const std::int64_t need = frame_needed(*member, reference, now);
      latest = std::max(latest.value_or(need), need);
    }
    targets[hub] = static_cast<std::uint16_t>(*latest & (kFrames - 1));
  }
  return targets;
}

std::uint16_t own_sof_target(const SofArrival& arrival, const util::Clock& clock) {
  const util::Instant now = clock.now();
  return static_cast<std::uint16_t>(frame_needed(arrival, current_frame(arrival.qo_sync, now), now) & (kFrames - 1));
}

}  // namespace vesk_core::device_sync
