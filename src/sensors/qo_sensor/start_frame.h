// The small decisions of a synchronised start: the sampler's prepare time, the frame
// agreed at the barrier, and the start a sensor falls back to on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "device_sync/usb_sof_barrier.h"

namespace vesk_core::sensors::qo_sensor {

// Frames ahead of a fresh counter reading when the barrier gives no target (1 ms each).
inline constexpr std::uint16_t kFallbackStartFrames = 5;

// The prepare reply's text, trimmed, as microseconds; 160000 when absent or no number.
std::uint32_t sampler_prepare_time_us(const std::optional<std::string>& reply_text);

// The frame agreed for the arrival's hub, or nothing (no target, a time-out or an
// abort). A sensor on the unknown hub, compared with no other, gets a target of its own
// once the sensors of the start have met.
std::optional<std::uint16_t> agreed_start_frame(const device_sync::SofWaitResult& result,
                                                const device_sync::SofArrival& arrival, const util::Clock& clock);

// kFallbackStartFrames after the counter reading, on the 11-bit counter.
std::uint16_t fallback_start_frame(std::uint16_t sof_count);

}  // namespace vesk_core::sensors::qo_sensor
