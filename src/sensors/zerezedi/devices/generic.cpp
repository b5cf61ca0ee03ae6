/*
 * Starts a sensor from its row in the type table, and a sensor of unknown type from the Generic
 * row.
 */
#include "sensors/zerezedi/devices/generic.h"

#include "log/log.h"

namespace vesk_core::sensors::zerezedi::devices {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::zerezedi::devices::generic";
}  // namespace

wire::Result<void> default_init(const ZeRezediDeviceType& type, ZRDevice& device) {
  if (auto mask = device.get_default_sensor_mask(); !mask) return mask;
  apply_slot_override(type.slot_override, device.sensor_slots());
  return device.set_sample_period(type.default_period_us);
}

wire::Result<void> generic_init(ZRDevice& device) {
  VLOG_WARN("Unimplented for: {}, using generic driver", util::dbg(device.handle().get_sensor_id()));
  // No other prefix begins an empty name, so this gives the Generic row: 50'000 µs and no slot
  // override.
  return default_init(choose_device_type(""), device);
}

}  // namespace vesk_core::sensors::zerezedi::devices
