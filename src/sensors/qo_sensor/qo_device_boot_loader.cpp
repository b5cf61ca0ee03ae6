// QoDevice's exchanges with a sensor's boot loader: its versions, the update's packets
// and close, and the start of the application.
#include <optional>
#include <utility>

#include "log/log.h"
#include "sensors/qo_sensor/qo_device.h"
#include "util/byte_text.h"
#include "util/debug_text.h"
#include "util/try.h"
#include "util/utf8.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

// The boot loader's lines are told apart in the log from the application's.
constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor::boot_loader";

constexpr std::string_view kBootApplication = "*b\n";

using wire::fail;
using wire::Result;
using wire::VeskError;

using util::as_text;

// "*f 1000     0x1234\n": the CRC as "0x" and lower-case hex, right-aligned to 10.
std::string finish_line(const FirmwareImage& image) {
  // Leading zeros are not printed: a CRC of eight hex digits fills the ten columns exactly, a
  // shorter one is padded with spaces.
  return fmt::format("*f {} {:>10}\n", image.total_length(), fmt::format("0x{:x}", image.crc32()));
}

}  // namespace

// Every other exchange here goes through this, so the check of the reply's kind and the stripping
// of its frame happen in one place.
Result<std::string> QoDevice::boot_loader_exchange(std::string_view line) {
  VESK_TRY_BIND(auto reply, comms_.write_and_read_response(line));
  if (reply.kind != ResponseKind::BootLoader) {
    VLOG_ERROR("QoSensor ({}) Invalid boot loader response {}", comms_.sensor_label(), line_text(reply));
    return fail(VeskError::QoSensorDeviceError(wire::qo::QoSensorError::BootLoaderResponse("Invalid boot loader response")));
  }
  const std::string_view text = as_text(reply.bytes);
  // An empty text would make substr(1) throw. The cut below takes the last byte to be the newline:
  // "*OK\n" has 4 bytes, and substr(1, 2) gives "OK".
  if (text.size() <= 1) return std::string();
  return util::utf8_lossy(text.substr(1, text.size() - 2));
}

// The first exchange that fails ends the read, so a caller gets all the versions or none.
Result<DeviceVersions> QoDevice::read_boot_loader_versions() {
  VESK_TRY_BIND(auto type_text, boot_loader_exchange("*t\n"));
  VESK_TRY_BIND(auto version, boot_loader_exchange("*v\n"));
  VESK_TRY_BIND(auto pack_time, boot_loader_exchange("*p\n"));
  DeviceVersions found;
  found.info.firmware_version = wire::qo::FirmwareVersion::parse(version, std::string_view(pack_time));
  VESK_TRY_BIND(auto boot_loader_version, boot_loader_exchange("*i\n"));
  found.info.bootloader_version = wire::qo::FirmwareVersion::parse(boot_loader_version, std::nullopt);
  VESK_TRY_BIND(auto variant_text, boot_loader_exchange("*c\n"));
  // No default here: the application's read takes "0" for an unanswered variant, while a missing
  // answer to "*c" has already failed the read.
  VESK_TRY_BIND(auto variant, parse_hardware_variant(variant_text));
  found.info.hardware_variant = variant;
  // The flag tells this state from the application's, which read_application_versions builds with
  // false.
  found.state = BootLoaderState{true, std::move(type_text)};
  return found;
}

// Accepted only on the text "OK".
bool QoDevice::send_update_packet(const FirmwareUpdatePacket& packet) {
  // Serialized once, so that each attempt sends the same bytes; the view passed below points into
  // this buffer.
  const auto wire = serialize_update_packet(packet);
  VLOG_DEBUG("Firmware packet size: {}, address: {:08X}", wire.size(), packet.address);
  for (int attempt = 0; attempt < kUpdatePacketAttempts; ++attempt) {
    auto reply = boot_loader_exchange(as_text(wire));
    // A failed exchange and an answer other than "OK" both lead to the next attempt. The error
    // itself is dropped: the caller learns only that no attempt was taken.
    if (reply && *reply == "OK") return true;
  }
  return false;
}

Result<std::string> QoDevice::finish_update(const FirmwareImage& image) { return boot_loader_exchange(finish_line(image)); }

Result<std::string> QoDevice::send_boot_application() {
  // Emptied first, so that an old line is not read as the answer to "*b". Whether the drained
  // lines asked for a restart is ignored.
  VESK_TRY(comms_.clear_leftovers());
  VLOG_INFO("QoSensor ({}) Jumping to application", comms_.sensor_label());
  return boot_loader_exchange(kBootApplication);
}

Result<std::optional<std::string>> QoDevice::boot_application() {
  VESK_TRY_BIND(auto booted, send_boot_application());
  // A refusal is a successful result that carries the text; an error result means that the
  // exchange itself failed.
  if (booted.starts_with("ERR")) {
    VLOG_WARN("QoSensor ({}) boot loader refused to start its application: {}", comms_.sensor_label(),
              util::dbg(booted));
    return std::optional<std::string>(std::move(booted));
  }
  return std::optional<std::string>{};
}

Result<void> QoDevice::jump_to_application() {
  // The answer's text is dropped here; boot_application is the variant that hands a refusal to its
  // caller.
  VESK_TRY(send_boot_application());
  VESK_TRY(comms_.clear_leftovers());
  return {};
}

}  // namespace vesk_core::sensors::qo_sensor
