// The Qo firmware images built into the program (kAllBuiltInFirmware), each parsed once,
// on first use.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "sensors/qo_sensor/firmware_image.h"

namespace vesk_core::sensors::qo_sensor {

enum class BuiltInFirmware : std::uint8_t {
  QoBioPotential,
  BioPotentialV2,
  Force500gV2,
  GalvanicSkinResponse,
  Stimulator,
};

inline constexpr BuiltInFirmware kAllBuiltInFirmware[] = {
    BuiltInFirmware::QoBioPotential,   BuiltInFirmware::BioPotentialV2,
    BuiltInFirmware::Force500gV2,      BuiltInFirmware::GalvanicSkinResponse,
    BuiltInFirmware::Stimulator,
};

// "QoBioPotentialSensor.tbnx", "KVBioPotentialSensorV2.tbnx", ...
std::string_view firmware_file_name(BuiltInFirmware firmware);
// The file's bytes as built in.
std::span<const std::uint8_t> firmware_file_bytes(BuiltInFirmware firmware);

// The parsed image, shared and read-only. Threads asking at the same time wait for one
// parse. An image that does not parse stops the program ("Invalid firmware: <file>").
const FirmwareImage& built_in_firmware(BuiltInFirmware firmware);

// The USB product string of a simulated Qo sensor.
inline constexpr std::string_view kSimulatedQoProductName = "Vesk simulated Qo sensor";

// True when this build carries generated stand-in images instead of sensor firmware
// (the default build; a folder of real images is given with VESK_QO_FIRMWARE_DIR).
bool firmware_is_stand_in();

// Whether the build has an image for a sensor with this USB product string. Real
// images may go to any sensor; stand-ins only to a simulated sensor, whose product
// string is exactly kSimulatedQoProductName. For any other sensor a build of
// stand-ins has no image: the version check finds none available (a Warn), so the
// sensor runs and samples with its own firmware and is never offered an update; one
// found in its boot loader is shown with one error and left so (nothing is sent to
// it, and it is not restarted). The update step asks again before it sends an image
// and fails the update, sending nothing, on false.
bool may_send_built_in_firmware(std::string_view usb_product_string);

}  // namespace vesk_core::sensors::qo_sensor
