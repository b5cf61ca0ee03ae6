// The stimulator's device type (KV-NUG): the only model with per-device state, its
// analog outputs. This holds its firmware image; the output operations come with the
// stimulator's analog-output support.
#pragma once

#include "sensors/qo_sensor/devices/device_type.h"

namespace vesk_core::sensors::qo_sensor::devices {

class TindrakeT1 : public QoDeviceType {
 public:
  std::string_view type_name() const override { return "TindrakeT1"; }
  const FirmwareImage* included_firmware() const override;
};

}  // namespace vesk_core::sensors::qo_sensor::devices
