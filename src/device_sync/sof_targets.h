// The start frame of each USB root hub for a synchronised start: every sensor on a
// hub must be able to start at that frame, after its own preparation time.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "util/clock.h"
#include "util/debug_text.h"
#include "wire/qo/sync_time.h"

namespace vesk_core::device_sync {

inline constexpr std::uint32_t kDefaultSamplerPrepareUs = 160000;
// Frames added to the latest need of a hub, for the start messages to reach every sensor.
inline constexpr std::int64_t kStartMarginFrames = 20;

// What one Qo sensor brings to the barrier.
struct SofArrival {
  wire::qo::QoSync qo_sync;
  std::uint32_t sampler_prepare_us = kDefaultSamplerPrepareUs;
  std::uint8_t usb_root_hub = wire::qo::kUnknownRootHub;

  bool operator==(const SofArrival&) const = default;
};
void fmt_debug(util::DebugWriter& w, const SofArrival& v);

// USB root-hub number to target frame (0 to 2047).
using SofTargets = std::map<std::uint8_t, std::uint16_t>;

// Frames a sampler needs to prepare: its prepare time in whole milliseconds, rounded up.
std::uint32_t preparation_frames(std::uint32_t sampler_prepare_us);

// One target per root hub: the latest frame that any of its sensors needs, each
// sensor's need being its frame counter now (the reading plus the milliseconds since
// its reply) plus its preparation frames plus the margin. The counters of one hub are
// compared modulo 2048 against the hub's first sensor, so readings taken on either
// side of the 2047 -> 0 wrap still agree. `clock` is read once per hub. Sensors on
// kUnknownRootHub get no target here: see own_sof_target.
SofTargets compute_sof_targets(const std::map<std::string, SofArrival, std::less<>>& arrivals,
                               const util::Clock& clock);

// The target of a sensor whose hub is not known, so whose counter is compared with no
// other: from its own reading alone, as the target of a hub with it as the only sensor.
std::uint16_t own_sof_target(const SofArrival& arrival, const util::Clock& clock);

}  // namespace vesk_core::device_sync
