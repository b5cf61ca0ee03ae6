/*
 * Runs the EKG sensor in one of two modes, each a fixed set of sensors, and keeps the selected one
 * as a mask in EkgState. ekg_judge_mode works out the mask and period a request would lead to, and
 * ekg_apply_mode carries that out; ekg_set_mode does both in turn. The mode is judged before the
 * period, and a refused period does not undo an accepted mode.
 */
#include "sensors/zerezedi/devices/ekg.h"

#include <algorithm>
#include <array>

#include "log/log.h"

namespace vesk_core::sensors::zerezedi::devices {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::zerezedi::devices::ekg";

// mask and sensors give the same set twice and have to agree: bit n stands for sensor n, so 0x26
// (binary 100110) is sensors 1, 2 and 5, and 0x38 (binary 111000) is 3, 4 and 5.
struct EkgMode {
  std::string_view name;
  std::uint8_t mask;
  std::array<std::uint8_t, 3> sensors;
  bool is_default;
};
constexpr std::array<EkgMode, 2> kModes{{
    {"EKG", kEkgModeMask, {1, 2, 5}, true},
    {"EMG", kEmgModeMask, {3, 4, 5}, false},
}};

std::string label(const ZRDevice& device) { return "ZeRezedi EKG (" + device.sensor_id().serial_number + ")"; }
}  // namespace

wire::Result<void> ekg_init(EkgState& state, ZRDevice& device) {
  VLOG_INFO("Initialising ZeRezedi EKG: '{}'", device.handle().get_sensor_id().serial_number);
  if (auto enabled = device.enable_sensors(state.mask); !enabled) return enabled;
  // Equal to the ZRX-EKG default in kTypes, which is not read here, so a new default has to be put
  // in both places.
  return device.set_sample_period(5'000);
}

ModeJudgement ekg_judge_mode(const EkgState& state, const ZRDevice& device, std::optional<std::uint32_t> period_us,
                             const std::optional<std::string>& mode) {
  ModeJudgement judged{{device.enabled_sensor_mask(), device.measurement_period_us()}, false, std::nullopt};
  const std::string l = label(device);
  // Without a mode the current one stays: a start never switches EMG back to EKG.
  std::uint8_t wanted = state.mask;
  std::string_view wanted_name = state.mask == kEmgModeMask ? "EMG" : "EKG";
  if (mode) {
    const auto known = std::find_if(kModes.begin(), kModes.end(), [&](const EkgMode& m) { return m.name == *mode; });
    if (known == kModes.end()) {
      VLOG_WARN("{} does not support mode: {}", l, *mode);
      judged.refusal = wire::VeskError::ZeRezediError(wire::zerezedi::ZeRezediErrorKind::UnsupportedMode(*mode));
      return judged;
    }
    wanted = known->mask;
    wanted_name = known->name;
  }
  // Both have to match: with the mode selected but other sensors enabled, the request goes on to
  // restore the mode's mask.
  if (wanted == state.mask && device.enabled_sensor_mask() == wanted) {
    VLOG_DEBUG("{} already in desired mode", l);
  } else {
    VLOG_INFO("{} switching to {} mode", l, wanted_name);
    // A refused mode leaves the sensors of the current one, which may be sampling.
    if (auto allowed = device.check_sensors(wanted); !allowed) {
      judged.refusal = allowed.error();
      return judged;
    }
    judged.setting.sensor_mask = wanted;
  }
  if (!period_us) return judged;
  if (*period_us == device.measurement_period_us()) {
    VLOG_DEBUG("{} sampling period unchanged", l);
    return judged;
  }
  // Without an enabled sensor there are no limits, and no period fits them.
  const std::optional<PeriodLimits> limits = device.period_limits(judged.setting.sensor_mask);
  // The limits are those of the mode being switched to, not of the one now enabled. On refusal the
  // new mask stays in the setting, so the switch still takes place.
  if (!limits || *period_us < limits->lower || *period_us > limits->upper) {
    VLOG_WARN("{} does not support sampling period: {} us", l, *period_us);
    judged.refusal = wire::VeskError::InvalidParameters();
    return judged;
  }
  judged.setting.period_us = *period_us;
  judged.send_period = true;
  return judged;
}

wire::Result<void> ekg_apply_mode(EkgState& state, ZRDevice& device, const ModeJudgement& judged, bool send_period) {
  const std::uint32_t mask = judged.setting.sensor_mask;
  // After an early refusal the mask is just what the device has enabled, which may belong to
  // neither mode; such a mask is left alone, and so is state.mask.
  if ((mask == kEkgModeMask || mask == kEmgModeMask) && (mask != device.enabled_sensor_mask() || mask != state.mask)) {
    if (auto enabled = device.enable_sensors(mask); !enabled) return enabled;
    state.mask = static_cast<std::uint8_t>(mask);  // only once the device took it
  }
  // Sent after the sensors are switched, because the period was judged against the limits of the
  // new mask.
  if (send_period) return device.set_sample_period(judged.setting.period_us);
  return {};
}

wire::Result<void> ekg_set_mode(EkgState& state, ZRDevice& device, std::optional<std::uint32_t> period_us,
                                std::optional<std::string> mode) {
  const ModeJudgement judged = ekg_judge_mode(state, device, period_us, mode);
  if (auto applied = ekg_apply_mode(state, device, judged, judged.send_period); !applied) return applied;
  if (judged.refusal) return wire::fail(*judged.refusal);
  return {};
}

std::vector<wire::zerezedi::ZRMode> ekg_modes(const EkgState& state, const ZRDevice& device) {
  const std::vector<wire::zerezedi::ZRSensor> present = device.sensors();
  std::vector<wire::zerezedi::ZRMode> modes;
  for (const EkgMode& m : kModes) {
    // The current mode is told from state.mask. A device with sensors 1, 2 and 3 lists two under
    // EKG and one under EMG; a mode with none of its sensors present is listed with an empty set.
    wire::zerezedi::ZRMode mode{std::string(m.name), state.mask == m.mask, m.is_default, {}};
    std::copy_if(present.begin(), present.end(), std::back_inserter(mode.sensors), [&](const wire::zerezedi::ZRSensor& s) {
      return std::find(m.sensors.begin(), m.sensors.end(), s.sensor_number) != m.sensors.end();
    });
    modes.push_back(std::move(mode));
  }
  return modes;
}

}  // namespace vesk_core::sensors::zerezedi::devices
