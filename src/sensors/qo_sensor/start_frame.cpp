#include "sensors/qo_sensor/start_frame.h"

#include <string_view>

#include "util/parse_decimal.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::uint32_t sampler_prepare_time_us(const std::optional<std::string>& reply_text) {
  if (!reply_text) return device_sync::kDefaultSamplerPrepareUs;
  const auto value = util::parse_decimal_as<std::uint32_t>(trim(*reply_text));
  return value ? *value : device_sync::kDefaultSamplerPrepareUs;
}

std::optional<std::uint16_t> agreed_start_frame(const device_sync::SofWaitResult& result,
                                                std::uint8_t usb_root_hub) {
  if (result.kind != device_sync::SofWaitResult::Kind::TargetSof) return std::nullopt;
  const auto it = result.targets.find(usb_root_hub);
  if (it == result.targets.end()) return std::nullopt;
  return it->second;
}

std::uint16_t fallback_start_frame(std::uint16_t sof_count) {
  return static_cast<std::uint16_t>((sof_count + kFallbackStartFrames) & 0x7FF);
}

}  // namespace vesk_core::sensors::qo_sensor
