// The hooks of a device type, with the defaults for the types without code of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sensors/zerezedi/devices/device_types.h"
#include "sensors/zerezedi/devices/drop_counter.h"
#include "sensors/zerezedi/devices/ekg.h"
#include "sensors/zerezedi/zr_device.h"
#include "sensors/zerezedi/zr_measurement.h"
#include "util/clock.h"
#include "wire/error.h"
#include "wire/zerezedi/modes_info.h"

namespace vesk_core::sensors::zerezedi::devices {

// The state a type carries through the life of its task (none for most).
using DeviceTypeState = std::variant<std::monostate, DropCounterState, EkgState>;

DeviceTypeState initial_state(const ZeRezediDeviceType& type);

wire::Result<void> init(const ZeRezediDeviceType& type, DeviceTypeState& state, ZRDevice& device);
wire::Result<void> set_mode(const ZeRezediDeviceType& type, DeviceTypeState& state, ZRDevice& device,
                            std::optional<std::uint32_t> period_us, std::optional<std::string> mode);
// set_mode in two steps: what it would leave the device with (nothing sent), and
// taking that, with the period sent only when `send_period`.
ModeJudgement judge_mode(const ZeRezediDeviceType& type, const DeviceTypeState& state, const ZRDevice& device,
                         std::optional<std::uint32_t> period_us, const std::optional<std::string>& mode);
wire::Result<void> apply_mode(DeviceTypeState& state, ZRDevice& device, const ModeJudgement& judged, bool send_period);
std::vector<wire::zerezedi::ZRMode> modes(const ZeRezediDeviceType& type, const DeviceTypeState& state, const ZRDevice& device);
// `since` is used by the drop counter only.
wire::Result<ZeRezediSamples> read_samples(const ZeRezediDeviceType& type, DeviceTypeState& state,
                                           ZRDevice& device, util::Instant since, const util::Clock& clock);

}  // namespace vesk_core::sensors::zerezedi::devices
