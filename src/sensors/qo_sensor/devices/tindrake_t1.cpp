/*
 * Hands out a pointer to a built-in image that is shared, parsed on first request and never null.
 */
#include "sensors/qo_sensor/devices/tindrake_t1.h"

#include "sensors/qo_sensor/firmware_consts.h"

namespace vesk_core::sensors::qo_sensor::devices {

const FirmwareImage* TindrakeT1::included_firmware() const {
  return &built_in_firmware(BuiltInFirmware::STIMULATOR_FIRMWARE);
}

}  // namespace vesk_core::sensors::qo_sensor::devices
