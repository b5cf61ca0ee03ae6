// The small decisions of a synchronised start: the sampler's prepare time, the frame
// agreed at the barrier, and the start a sensor falls back to on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "device_sync/usb_sof_barrier.h"
#include "util/clock.h"
#include "wire/qo/sync_time.h"

namespace vesk_core::sensors::qo_sensor {

// How long after its start frame a sampler's start record may take to come, beside one
// sample period: a firmware may tell its start only with its first sample.
inline constexpr std::chrono::milliseconds kStartRecordMargin{200};
// Frames added to the target of a sensor started again alone after its start record did
// not come: a host slow enough to write the first start line too late for its frame
// gets 200 ms more, and the start has no other sensor to keep in step with.
inline constexpr std::uint16_t kRestartExtraFrames = 200;

// The prepare reply's text, trimmed, as microseconds; 160000 when absent or no number.
std::uint32_t sampler_prepare_time_us(const std::optional<std::string>& reply_text);

// The frame agreed for the arrival's hub, or nothing (no target, a time-out or an
// abort). A sensor on the unknown hub, compared with no other, gets a target of its own
// once the sensors of the start have met.
std::optional<std::uint16_t> agreed_start_frame(const device_sync::SofWaitResult& result,
                                                const device_sync::SofArrival& arrival, const util::Clock& clock);

// When the start record of a sampler told to start on `target` is due at the latest:
// the counter's first turn to the target after `reading` (one frame a millisecond),
// plus kStartRecordMargin and one sample period.
util::Instant start_record_due(const wire::qo::QoSync& reading, std::uint16_t target,
                               std::uint32_t sample_period_us);

// How long after its start frame the start record of a sampler with that period may come.
util::Duration start_record_wait(std::uint32_t sample_period_us);

}  // namespace vesk_core::sensors::qo_sensor
