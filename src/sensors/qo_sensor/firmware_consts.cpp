#include "sensors/qo_sensor/firmware_consts.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "platform/process_exit.h"
#include "sensors/qo_sensor/embedded_firmware.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

struct ImageSlot {
  std::once_flag once;
  std::optional<FirmwareImage> image;
};

ImageSlot& slot(BuiltInFirmware firmware) {
  static ImageSlot slots[std::size(ALL_BUILT_IN_FIRMWARE)];
  return slots[static_cast<std::size_t>(firmware)];
}

}  // namespace

std::string_view firmware_file_name(BuiltInFirmware firmware) {
  switch (firmware) {
    case BuiltInFirmware::QO_BIO_POTENTIAL_FIRMWARE: return "QoBioPotentialSensor.tbnx";
    case BuiltInFirmware::BIO_POTENTIAL_V2_FIRMWARE: return "KVBioPotentialSensorV2.tbnx";
    case BuiltInFirmware::FORCE_500G_V2_FIRMWARE: return "KVForce500gSensorV2.tbnx";
    case BuiltInFirmware::GALVANIC_SKIN_RESPONSE_FIRMWARE: return "KVGalvanicSkinResponse.tbnx";
    case BuiltInFirmware::STIMULATOR_FIRMWARE: return "KVStimulator.tbnx";
  }
  return {};
}

std::span<const std::uint8_t> firmware_file_bytes(BuiltInFirmware firmware) {
  switch (firmware) {
    case BuiltInFirmware::QO_BIO_POTENTIAL_FIRMWARE: return embedded_firmware::QO_BIO_POTENTIAL_FILE;
    case BuiltInFirmware::BIO_POTENTIAL_V2_FIRMWARE: return embedded_firmware::BIO_POTENTIAL_V2_FILE;
    case BuiltInFirmware::FORCE_500G_V2_FIRMWARE: return embedded_firmware::FORCE_500G_V2_FILE;
    case BuiltInFirmware::GALVANIC_SKIN_RESPONSE_FIRMWARE: return embedded_firmware::GALVANIC_SKIN_RESPONSE_FILE;
    case BuiltInFirmware::STIMULATOR_FIRMWARE: return embedded_firmware::STIMULATOR_FILE;
  }
  return {};
}

const FirmwareImage& built_in_firmware(BuiltInFirmware firmware) {
  ImageSlot& s = slot(firmware);
  std::call_once(s.once, [&] {
    auto parsed = parse_firmware_file(firmware_file_bytes(firmware));
    if (!parsed) {
      stop_program(fmt::format("Invalid firmware: {}: {}", firmware_file_name(firmware), parsed.error()));
    }
    s.image.emplace(std::move(*parsed));
  });
  return *s.image;
}

bool firmware_is_stand_in() { return embedded_firmware::FILES_ARE_STAND_INS; }

bool may_send_built_in_firmware(std::string_view usb_product_string) {
  return !firmware_is_stand_in() || usb_product_string == SIMULATED_QO_PRODUCT_NAME;
}

}  // namespace vesk_core::sensors::qo_sensor
