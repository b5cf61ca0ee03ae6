/*
 * Small calculations that keep no state: a prepare time parsed from a reply, a frame picked from a
 * barrier's result, and a deadline counted on from a frame-counter reading.
 */
#include "sensors/qo_sensor/start_frame.h"

#include "util/parse_decimal.h"
#include "util/trim.h"

namespace vesk_core::sensors::qo_sensor {

std::uint32_t sampler_prepare_time_us(const std::optional<std::string>& reply_text) {
  if (!reply_text) return device_sync::kDefaultSamplerPrepareUs;
  const auto value = util::parse_decimal_as<std::uint32_t>(util::trim_white_space(*reply_text));
  return value ? *value : device_sync::kDefaultSamplerPrepareUs;
}

std::optional<std::uint16_t> agreed_start_frame(const device_sync::SofWaitResult& result,
                                                const device_sync::SofArrival& arrival, const util::Clock& clock) {
  if (result.kind != device_sync::SofWaitResult::Kind::TargetSof) return std::nullopt;
  // Comes after the kind check, so a sensor on the unknown hub gets no target after a time-out or
  // an abort either.
  if (arrival.usb_root_hub == wire::qo::kUnknownRootHub) return device_sync::own_sof_target(arrival, clock);
  const auto it = result.targets.find(arrival.usb_root_hub);
  if (it == result.targets.end()) return std::nullopt;
  return it->second;
}

util::Duration start_record_wait(std::uint32_t sample_period_us) {
  return kStartRecordMargin + std::chrono::microseconds(sample_period_us);
}

util::Instant start_record_due(const wire::qo::QoSync& reading, std::uint16_t target,
                               std::uint32_t sample_period_us) {
  const util::Instant reply = reading.usbsync_at + std::chrono::microseconds(reading.elapsed_us);
  // Masking to 11 bits counts forward across the counter's wrap: from 2040 to target 5 gives 13
  // frames, hence 13 ms. Equal values give 0, not a full turn of 2048.
  const auto frames = static_cast<std::int64_t>((target - reading.sof_count) & 0x7FF);
  return reply + std::chrono::milliseconds(frames) + start_record_wait(sample_period_us);
}

}  // namespace vesk_core::sensors::qo_sensor
