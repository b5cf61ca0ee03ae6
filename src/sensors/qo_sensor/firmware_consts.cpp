/*
 * Maps each built-in firmware to its file name and embedded bytes, and turns those bytes into a
 * parsed image on demand. A request picks the firmware's slot, parses under that slot's once-flag,
 * and returns a reference into the slot. Slots are static, so the reference stays valid after the
 * call and callers need not copy the image.
 */
#include "sensors/qo_sensor/firmware_consts.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "platform/process_exit.h"
#include "sensors/qo_sensor/embedded_firmware.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

// FirmwareImage has no default constructor, so the optional stays empty until the parse fills it.
struct ImageSlot {
  std::once_flag once;
  std::optional<FirmwareImage> image;
};

ImageSlot& slot(BuiltInFirmware firmware) {
  // The enumerator's value is the index: a new enumerator must also go into kAllBuiltInFirmware,
  // or its index runs past the array.
  static ImageSlot slots[std::size(kAllBuiltInFirmware)];
  return slots[static_cast<std::size_t>(firmware)];
}

}  // namespace

std::string_view firmware_file_name(BuiltInFirmware firmware) {
  switch (firmware) {
    case BuiltInFirmware::QoBioPotential: return "QoBioPotentialSensor.tbnx";
    case BuiltInFirmware::BioPotentialV2: return "KVBioPotentialSensorV2.tbnx";
    case BuiltInFirmware::Force500gV2: return "KVForce500gSensorV2.tbnx";
    case BuiltInFirmware::GalvanicSkinResponse: return "KVGalvanicSkinResponse.tbnx";
    case BuiltInFirmware::Stimulator: return "KVStimulator.tbnx";
  }
  return {};
}

std::span<const std::uint8_t> firmware_file_bytes(BuiltInFirmware firmware) {
  switch (firmware) {
    case BuiltInFirmware::QoBioPotential: return embedded_firmware::kQoBioPotentialFile;
    case BuiltInFirmware::BioPotentialV2: return embedded_firmware::kBioPotentialV2File;
    case BuiltInFirmware::Force500gV2: return embedded_firmware::kForce500gV2File;
    case BuiltInFirmware::GalvanicSkinResponse: return embedded_firmware::kGalvanicSkinResponseFile;
    case BuiltInFirmware::Stimulator: return embedded_firmware::kStimulatorFile;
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
  // The image is written only inside call_once, so this read needs no lock.
  return *s.image;
}

bool firmware_is_stand_in() { return embedded_firmware::kFilesAreStandIns; }

bool may_send_built_in_firmware(std::string_view usb_product_string) {
  return !firmware_is_stand_in() || usb_product_string == kSimulatedQoProductName;
}

}  // namespace vesk_core::sensors::qo_sensor
