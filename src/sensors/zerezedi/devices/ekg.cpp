#include "sensors/zerezedi/devices/ekg.h"

#include <algorithm>
#include <array>

#include "log/log.h"

namespace vesk_core::sensors::zerezedi::devices {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::zerezedi::devices::ekg";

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

std::string label(ZRDevice& device) {
  return "ZeRezedi EKG (" + device.handle().get_sensor_id().serial_number + ")";
}
}  // namespace

wire::Result<void> ekg_init(EkgState& state, ZRDevice& device) {
  VLOG_INFO("Initialising ZeRezedi EKG: '{}'", device.handle().get_sensor_id().serial_number);
  if (auto enabled = device.enable_sensors(state.mask); !enabled) return enabled;
  return device.set_sample_period(5'000);
}

wire::Result<void> ekg_set_mode(EkgState& state, ZRDevice& device, std::optional<std::uint32_t> period_us,
                                std::optional<std::string> mode) {
  const std::string l = label(device);
  // Without a mode the current one stays: a start never switches EMG back to EKG.
  std::uint8_t wanted = state.mask;
  std::string_view wanted_name = state.mask == kEmgModeMask ? "EMG" : "EKG";
  if (mode) {
    const auto known = std::find_if(kModes.begin(), kModes.end(), [&](const EkgMode& m) { return m.name == *mode; });
    if (known == kModes.end()) {
      VLOG_WARN("{} does not support mode: {}", l, *mode);
      return wire::fail(wire::VeskError::ZeRezediError(wire::zerezedi::ZeRezediErrorKind::UnsupportedMode(std::move(*mode))));
    }
    wanted = known->mask;
    wanted_name = known->name;
  }
  if (wanted == state.mask && device.enabled_sensor_mask() == wanted) {
    VLOG_DEBUG("{} already in desired mode", l);
  } else {
    VLOG_INFO("{} switching to {} mode", l, wanted_name);
    const std::uint32_t before = device.enabled_sensor_mask();
    if (auto enabled = device.enable_sensors(wanted); !enabled) {
      // A refused mode leaves the sensors of the current one, which may be sampling.
      (void)device.enable_sensors(before);
      return enabled;
    }
    state.mask = wanted;  // only once the device took it
  }
  if (!period_us) return {};
  if (*period_us == device.measurement_period_us()) {
    VLOG_DEBUG("{} sampling period unchanged", l);
    return {};
  }
  // Without an enabled sensor there are no limits, and no period fits them.
  const std::optional<PeriodLimits> limits = device.period_limits();
  if (!limits || *period_us < limits->lower || *period_us > limits->upper) {
    VLOG_WARN("{} does not support sampling period: {} us", l, *period_us);
    return wire::fail(wire::VeskError::InvalidParameters());
  }
  return device.set_sample_period(*period_us);
}

std::vector<wire::zerezedi::ZRMode> ekg_modes(const EkgState& state, const ZRDevice& device) {
  const std::vector<wire::zerezedi::ZRSensor> present = device.sensors();
  std::vector<wire::zerezedi::ZRMode> modes;
  for (const EkgMode& m : kModes) {
    wire::zerezedi::ZRMode mode{std::string(m.name), state.mask == m.mask, m.is_default, {}};
    std::copy_if(present.begin(), present.end(), std::back_inserter(mode.sensors), [&](const wire::zerezedi::ZRSensor& s) {
      return std::find(m.sensors.begin(), m.sensors.end(), s.sensor_number) != m.sensors.end();
    });
    modes.push_back(std::move(mode));
  }
  return modes;
}

}  // namespace vesk_core::sensors::zerezedi::devices
