/*
 * Decides whether a Qo sensor's application firmware needs an update, and holds the parsing and
 * text helpers around that decision. check_firmware_version asks the settings first, since they
 * can settle the answer without an image, then requires a built-in image for the model and the
 * hardware variant, and compares versions last. It returns only the need and starts no update
 * itself.
 */
#include "sensors/qo_sensor/boot_loader.h"

#include <utility>

#include "backend/settings.h"
#include "log/log.h"
#include "sensors/qo_sensor/firmware_consts.h"
#include "sensors/qo_sensor/qo_device.h"
#include "util/debug_text.h"
#include "util/parse_decimal.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor::boot_loader";

}  // namespace

// A text that does not parse becomes a SensorDataParseIntError that carries the parser's own
// error.
wire::Result<std::uint8_t> parse_hardware_variant(std::string_view text) {
  auto variant = util::parse_decimal_as<std::uint8_t>(text);
  if (!variant) return wire::fail(wire::VeskError::SensorDataParseIntError(std::move(variant).error()));
  return *variant;
}

void fmt_debug(util::DebugWriter& w, const BootLoaderState& state) {
  w.record("BootLoaderState")
      .field("boot_loader_running", state.boot_loader_running)
      .field("device_human_name", state.device_human_name)
      .finish();
}

std::string_view kind_name(FirmwareUpdateNeed need) {
  switch (need) {
    case FirmwareUpdateNeed::NotRequired: return "NotRequired";
    case FirmwareUpdateNeed::Application: return "Application";
    case FirmwareUpdateNeed::Bootloader: return "Bootloader";
    case FirmwareUpdateNeed::NoneAvailable: return "NoneAvailable";
    case FirmwareUpdateNeed::UpdateTest: return "UpdateTest";
  }
  // Reached only by a value that is no enumerator. The switch has no default, so compilers can
  // warn when a new enumerator lacks a name.
  return "Unknown";
}

void fmt_debug(util::DebugWriter& w, FirmwareUpdateNeed need) { w.raw(kind_name(need)); }

FirmwareUpdateNeed check_firmware_version(const QoDevice& device, const devices::QoDeviceType& type,
                                          const wire::qo::QoSensorInfo& info) {
  VLOG_DEBUG("Current firmware version: {} (for hardware variant: '{}')", info.firmware_version,
             info.hardware_variant);
  // Built-in values while nothing is stored: no test update, updates on.
  const backend::VeskSettings settings = backend::vesk_settings();
  // Tested first, so the test update wins even while fw_updates is off.
  if (settings.test_fw_updates) return FirmwareUpdateNeed::UpdateTest;
  if (!settings.fw_updates) return FirmwareUpdateNeed::NotRequired;

  const std::string label = device.sensor_label();
  const FirmwareImage* image = type.included_firmware();
  // A stand-in image is no image for a real sensor: it runs its own firmware.
  if (!image || !may_send_built_in_firmware(device.usb_product_string().value_or(""))) {
    VLOG_WARN("No included firmware for Qo Sensor ({}), with hardware revision: {}", label, info.hardware_variant);
    return FirmwareUpdateNeed::NoneAvailable;
  }
  VLOG_DEBUG("Qo Sensor application firmware image CRC32: {:08X}", image->crc32());
  // The variant is compared before the version: an image for variant 2 gives NoneAvailable on a
  // variant 3 sensor, whatever its version.
  if (image->header().variant_ver != info.hardware_variant) {
    VLOG_WARN("No included firmware for Qo Sensor ({}), with hardware revision: {}. Found firmware for hardware revision: {}",
              label, info.hardware_variant, image->header().variant_ver);
    return FirmwareUpdateNeed::NoneAvailable;
  }
  const wire::qo::FirmwareVersion image_version = image->version();
  // Only equality counts, so a sensor whose firmware is newer than the image also ends in
  // Application.
  if (image_version == info.firmware_version) return FirmwareUpdateNeed::NotRequired;
  VLOG_INFO("QoSensor ({}) firmware version mismatch. Updating from {} to {}", label, info.firmware_version,
            image_version);
  return FirmwareUpdateNeed::Application;
}

}  // namespace vesk_core::sensors::qo_sensor
