#include "sensors/qo_sensor/boot_loader.h"

#include <chrono>
#include <optional>
#include <utility>

#include "log/log.h"
#include "sensors/qo_sensor/firmware_consts.h"
#include "sensors/qo_sensor/qo_device.h"
#include "util/byte_text.h"
#include "util/debug_text.h"
#include "util/parse_decimal.h"
#include "util/utf8.h"
#include "vesk/settings.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor::boot_loader";

using wire::fail;
using wire::Result;
using wire::VeskError;

using util::as_text;

Result<std::uint8_t> parse_variant(std::string_view text) {
  auto variant = util::parse_decimal_as<std::uint8_t>(text);
  if (!variant) return fail(VeskError::SensorDataParseIntError(std::move(variant).error()));
  return *variant;
}

// "*f 1000     0x1234\n": the CRC as "0x" and lower-case hex, right-aligned to 10.
std::string finish_line(const FirmwareImage& image) {
  return fmt::format("*f {} {:>10}\n", image.total_length(), fmt::format("0x{:x}", image.crc32()));
}

}  // namespace

Result<DeviceVersions> QoDevice::read_application_versions(std::string type_text) {
  auto version = comms_.send_inquiry("?dev/version\n");
  if (!version) return fail(std::move(version).error());
  // Neither is known to every sensor: one unanswered attempt makes them absent.
  auto pack_time = comms_.send_optional_inquiry("?dev/packtime\n");
  if (!pack_time) return fail(std::move(pack_time).error());
  DeviceVersions found;
  found.info.firmware_version =
      wire::qo::FWVersion::parse(*version, *pack_time ? std::optional<std::string_view>(**pack_time) : std::nullopt);
  auto boot_loader_version = comms_.send_inquiry("?dev/bootloaderversion\n");
  if (!boot_loader_version) return fail(std::move(boot_loader_version).error());
  found.info.bootloader_version = wire::qo::FWVersion::parse(*boot_loader_version, std::nullopt);
  auto variant_text = comms_.send_optional_inquiry("?dev/variant\n");
  if (!variant_text) return fail(std::move(variant_text).error());
  auto variant = parse_variant(*variant_text ? std::string_view(**variant_text) : std::string_view("0"));
  if (!variant) return fail(std::move(variant).error());
  found.info.hardware_variant = *variant;
  found.state = BootLoaderState{false, std::move(type_text)};
  return found;
}

Result<DeviceVersions> QoDevice::read_boot_loader_versions() {
  auto type_text = boot_loader_exchange("*t\n");
  if (!type_text) return fail(std::move(type_text).error());
  auto version = boot_loader_exchange("*v\n");
  if (!version) return fail(std::move(version).error());
  auto pack_time = boot_loader_exchange("*p\n");
  if (!pack_time) return fail(std::move(pack_time).error());
  DeviceVersions found;
  found.info.firmware_version = wire::qo::FWVersion::parse(*version, std::string_view(*pack_time));
  auto boot_loader_version = boot_loader_exchange("*i\n");
  if (!boot_loader_version) return fail(std::move(boot_loader_version).error());
  found.info.bootloader_version = wire::qo::FWVersion::parse(*boot_loader_version, std::nullopt);
  auto variant_text = boot_loader_exchange("*c\n");
  if (!variant_text) return fail(std::move(variant_text).error());
  auto variant = parse_variant(*variant_text);
  if (!variant) return fail(std::move(variant).error());
  found.info.hardware_variant = *variant;
  found.state = BootLoaderState{true, std::move(*type_text)};
  return found;
}

// Accepted only on the text "OK".
bool QoDevice::send_update_packet(const FirmwareUpdatePacket& packet) {
  const auto wire = serialize_update_packet(packet);
  VLOG_DEBUG("Firmware packet size: {}, address: {:08X}", wire.size(), packet.address);
  for (int attempt = 0; attempt < kUpdatePacketAttempts; ++attempt) {
    auto reply = boot_loader_exchange(as_text(wire));
    if (reply && *reply == "OK") return true;
  }
  return false;
}

Result<std::string> QoDevice::finish_update(const FirmwareImage& image) { return boot_loader_exchange(finish_line(image)); }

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
  return "Unknown";
}

void fmt_debug(util::DebugWriter& w, FirmwareUpdateNeed need) { w.raw(kind_name(need)); }

Result<std::string> QoDevice::boot_loader_exchange(std::string_view line) {
  auto reply = comms_.write_and_read_response(line);
  if (!reply) return fail(std::move(reply).error());
  if (reply->kind != ResponseKind::BootLoader) {
    VLOG_ERROR("QoSensor ({}) Invalid boot loader response {}", comms_.sensor_label(), line_text(*reply));
    return fail(VeskError::QoSensorDeviceError(wire::qo::QoSensorError::BootLoaderResponse("Invalid boot loader response")));
  }
  const std::string_view text = as_text(reply->bytes);
  if (text.size() <= 1) return std::string();
  return util::utf8_lossy(text.substr(1, text.size() - 2));
}

Result<DeviceVersions> QoDevice::read_versions() {
  // An application answers "?dev/type"; a boot loader refuses it (or stays silent).
  auto type_text = comms_.send_inquiry("?dev/type\n");
  if (type_text) return read_application_versions(std::move(*type_text));
  // A transfer that failed, or a sensor gone, tells nothing of the firmware that runs.
  if (type_text.error().kind() != wire::VeskErrorKind::QoSensorDeviceError) return fail(std::move(type_text).error());
  return read_boot_loader_versions();
}

FirmwareUpdateNeed check_firmware_version(const DeviceComms& comms, const devices::QoDeviceType& type,
                                          const wire::qo::QoSensorInfo& info) {
  VLOG_DEBUG("Current firmware version: {} (for hardware variant: '{}')", info.firmware_version,
             info.hardware_variant);
  // Built-in values while nothing is stored: no test update, updates on.
  const vesk::VeskSettings settings = vesk::vesk_settings();
  if (settings.test_fw_updates) return FirmwareUpdateNeed::UpdateTest;
  if (!settings.fw_updates) return FirmwareUpdateNeed::NotRequired;

  const std::string label = comms.sensor_label();
  const FirmwareImage* image = type.included_firmware();
  // A stand-in image is no image for a real sensor: it runs its own firmware.
  if (!image || !may_send_built_in_firmware(comms.transport().usb_product_string().value_or(""))) {
    VLOG_WARN("No included firmware for Qo Sensor ({}), with hardware revision: {}", label, info.hardware_variant);
    return FirmwareUpdateNeed::NoneAvailable;
  }
  VLOG_DEBUG("Qo Sensor application firmware image CRC32: {:08X}", image->crc32());
  if (image->header().variant_ver != info.hardware_variant) {
    VLOG_WARN("No included firmware for Qo Sensor ({}), with hardware revision: {}. Found firmware for hardware revision: {}",
              label, info.hardware_variant, image->header().variant_ver);
    return FirmwareUpdateNeed::NoneAvailable;
  }
  const wire::qo::FWVersion image_version = image->version();
  if (image_version == info.firmware_version) return FirmwareUpdateNeed::NotRequired;
  VLOG_INFO("QoSensor ({}) firmware version mismatch. Updating from {} to {}", label, info.firmware_version,
            image_version);
  return FirmwareUpdateNeed::Application;
}

Result<std::optional<std::string>> QoDevice::boot_application() {
  if (auto cleared = comms_.clear_leftovers(); !cleared) return fail(std::move(cleared).error());
  VLOG_INFO("QoSensor ({}) Jumping to application", comms_.sensor_label());
  auto booted = boot_loader_exchange("*b\n");
  if (!booted) return fail(std::move(booted).error());
  if (booted->starts_with("ERR")) {
    VLOG_WARN("QoSensor ({}) boot loader refused to start its application: {}", comms_.sensor_label(),
              util::dbg(*booted));
    return std::optional<std::string>(std::move(*booted));
  }
  return std::optional<std::string>{};
}

Result<void> QoDevice::jump_to_application() {
  if (auto cleared = comms_.clear_leftovers(); !cleared) return fail(std::move(cleared).error());
  VLOG_INFO("QoSensor ({}) Jumping to application", comms_.sensor_label());
  if (auto booted = boot_loader_exchange("*b\n"); !booted) return fail(std::move(booted).error());
  if (auto cleared = comms_.clear_leftovers(); !cleared) return fail(std::move(cleared).error());
  return {};
}

}  // namespace vesk_core::sensors::qo_sensor
