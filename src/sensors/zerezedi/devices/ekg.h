// The EKG sensor: two modes, EKG (sensors 1, 2 and 5) and EMG (sensors 3, 4 and 5).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sensors/zerezedi/zr_device.h"
#include "wire/error.h"
#include "wire/zerezedi/modes_info.h"

namespace vesk_core::sensors::zerezedi::devices {

inline constexpr std::uint8_t kEkgModeMask = 0x26;
inline constexpr std::uint8_t kEmgModeMask = 0x38;

struct EkgState {
  std::uint8_t mask = kEkgModeMask;  // the sensor mask of the selected mode
};

// Enables the EKG mode's sensors and sets 5000 µs.
wire::Result<void> ekg_init(EkgState& state, ZRDevice& device);

// "EKG" or "EMG" switches to that mode; no mode keeps the current one. A period, when
// given, must lie within the enabled sensors' limits. Errors: UnsupportedMode (another
// mode name), InvalidParameters (a period outside the limits), the device's.
wire::Result<void> ekg_set_mode(EkgState& state, ZRDevice& device, std::optional<std::uint32_t> period_us,
                                std::optional<std::string> mode);

// What ekg_set_mode would do, with nothing sent; and taking that judgement.
ModeJudgement ekg_judge_mode(const EkgState& state, const ZRDevice& device, std::optional<std::uint32_t> period_us,
                             const std::optional<std::string>& mode);
wire::Result<void> ekg_apply_mode(EkgState& state, ZRDevice& device, const ModeJudgement& judged, bool send_period);

// Always both modes, "EKG" first, each with those of its sensors the device has.
std::vector<wire::zerezedi::ZRMode> ekg_modes(const EkgState& state, const ZRDevice& device);

}  // namespace vesk_core::sensors::zerezedi::devices
