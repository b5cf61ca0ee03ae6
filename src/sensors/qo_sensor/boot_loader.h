// What a Qo sensor's firmware versions tell: which firmware answered, what they are,
// and their comparison with the model's built-in image. The device's exchanges that
// read them and update through the boot loader are QoDevice's (qo_device.cpp,
// qo_device_boot_loader.cpp); the update itself is the sensor record's
// (QoSensor::check_for_firmware_update).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "sensors/qo_sensor/devices/device_type.h"
#include "sensors/qo_sensor/firmware_image.h"
#include "util/debug_text.h"
#include "wire/error.h"
#include "wire/qo/sensor_info.h"

namespace vesk_core::sensors::qo_sensor {

class QoDevice;

// Attempts per update packet before the update is given up.
inline constexpr int kUpdatePacketAttempts = 3;
// How long the mock update of test_fw_updates pretends to take.
inline constexpr std::chrono::milliseconds kMockUpdateTime{1500};

// Which firmware answered, and the sensor's type text.
struct BootLoaderState {
  bool boot_loader_running = false;  // answered in boot-loader mode
  std::string device_human_name;     // the reply to "?dev/type" or "*t"

  bool operator==(const BootLoaderState&) const = default;
};

void fmt_debug(util::DebugWriter& w, const BootLoaderState& state);

enum class FirmwareUpdateNeed : std::uint8_t {
  NotRequired = 0,    // the image's version, or updates switched off
  Application = 1,    // the application differs from the image of its variant
  Bootloader = 2,     // produced by nothing here; updated like UpdateTest
  NoneAvailable = 3,  // no image for the model, or only for another variant
  UpdateTest = 4,     // test_fw_updates is on
};

std::string_view kind_name(FirmwareUpdateNeed need);
void fmt_debug(util::DebugWriter& w, FirmwareUpdateNeed need);

// What QoDevice::read_versions finds.
struct DeviceVersions {
  BootLoaderState state;
  wire::qo::QoSensorInfo info;  // device_static_info left empty

  bool operator==(const DeviceVersions&) const = default;
};

// A "?dev/variant" or "*c" answer: the hardware variant, a decimal u8.
wire::Result<std::uint8_t> parse_hardware_variant(std::string_view text);

// Compares the application firmware of `info` with the built-in image of `type`.
FirmwareUpdateNeed check_firmware_version(const QoDevice& device, const devices::QoDeviceType& type,
                                          const wire::qo::QoSensorInfo& info);

}  // namespace vesk_core::sensors::qo_sensor

template <>
struct fmt::formatter<vesk_core::sensors::qo_sensor::BootLoaderState>
    : vesk_core::util::DisplayAsDebug<vesk_core::sensors::qo_sensor::BootLoaderState> {};
template <>
struct fmt::formatter<vesk_core::sensors::qo_sensor::FirmwareUpdateNeed>
    : vesk_core::util::DisplayAsDebug<vesk_core::sensors::qo_sensor::FirmwareUpdateNeed> {};
