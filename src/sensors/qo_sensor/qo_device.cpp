#include "sensors/qo_sensor/qo_device.h"

#include <chrono>
#include <utility>

#include "log/log.h"
#include "sensors/qo_sensor/usbsync_reply.h"
#include "util/try.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor";

constexpr std::string_view kTypeInquiry = "?dev/type\n";
constexpr std::string_view kStopSampler = ">in/sampler/stop\n";

using wire::fail;
using wire::Result;

std::uint32_t whole_micros_u32(util::Duration d) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// A command whose reply text, if any, is not used.
Result<void> send_plain_command(DeviceComms& comms, std::string_view line) {
  VESK_TRY(comms.send_command(line));
  return {};
}

}  // namespace

QoDevice::QoDevice(std::unique_ptr<backend::SensorHandle> transport, const util::Clock& clock)
    : comms_(std::move(transport), kLineReaderCapacity, clock) {}

Result<wire::qo::QoSync> QoDevice::usb_sync() {
  const std::string label = comms_.sensor_label();
  struct Answer {
    util::Instant written_at{};
    util::Duration round_trip{};
    std::string text;
  };
  std::optional<Answer> quickest;  // of the slow answers to requests of their own
  for (int reading = 0; reading < kSyncReadings; ++reading) {
    Answer answer;
    VESK_TRY_BIND(auto reply, comms_.send_inquiry("?dev/usbsync\n", &answer.written_at));
    // The round trip of the attempt that was answered, not of the retries before it.
    answer.round_trip = comms_.clock().now() - answer.written_at;
    answer.text = std::move(reply);
    VLOG_DEBUG("For QoSensor ({}), command '?dev/usbsync', response: '{}'", label, answer.text);
    if (comms_.written_while_reply_owed()) {
      // The answer may be the given-up request's, read when it was: its own may follow.
      VLOG_WARN("QoSensor ({}) '?dev/usbsync' reading refused: asked while an earlier reply could still come", label);
      VESK_TRY(comms_.absorb_owed_reply());
      continue;
    }
    if (answer.round_trip <= kMaxSyncRoundTrip) {
      quickest = std::move(answer);
      break;
    }
    VLOG_WARN("QoSensor ({}) '?dev/usbsync' reading refused: its round trip took {} us", label,
              whole_micros_u32(answer.round_trip));
    if (!quickest || answer.round_trip < quickest->round_trip) quickest = std::move(answer);
  }
  // A link slow at every reading gives its quickest one: its middle is the best estimate.
  if (!quickest) {
    return fail(wire::VeskError::QoSensorDeviceError(wire::qo::QoSensorError::InquiryResponse(
        fmt::format("QoSensor ({}) gave no '?dev/usbsync' reading of its own in {} attempts", label, kSyncReadings))));
  }
  VESK_TRY_BIND(auto parsed, parse_usbsync_reply(label, quickest->text));
  VLOG_DEBUG("QoSensor ({}), USB SOF = {}, Up-time = {} (us)", label, parsed.sof_count, parsed.uptime_us);
  return wire::qo::QoSync{quickest->written_at, whole_micros_u32(quickest->round_trip), parsed.uptime_us,
                          parsed.sof_count};
}

Result<std::string> QoDevice::read_serial_number() {
  VESK_TRY(comms_.send_inquiry(kTypeInquiry));
  return comms_.send_inquiry("?dev/serialnum\n");
}

Result<void> QoDevice::stop_sampler() {
  auto sent = comms_.send_repeatable_command(kStopSampler);
  if (sent) return {};
  // Both replies lost: a sensor that still samples would have sent its stream meanwhile.
  const auto last = comms_.last_bytes_at();
  const bool quiet = !last || util::saturating_elapsed(*last, comms_.clock().now()) >= kQuietLink;
  if (sent.error().kind() != wire::VeskErrorKind::SensorReadTimeout) return fail(std::move(sent).error());
  if (!quiet) {
    VLOG_ERROR("QoSensor ({}) did not answer its stop, sent twice, and still sends", comms_.sensor_label());
    return fail(std::move(sent).error());
  }
  VLOG_WARN("QoSensor ({}) did not answer its stop, and sends nothing: taken as stopped", comms_.sensor_label());
  return {};
}

Result<bool> QoDevice::stop_unframed_sampler() { return comms_.write_until_quiet(kStopSampler); }

Result<void> QoDevice::set_interval(std::uint32_t us) {
  return send_plain_command(comms_, fmt::format(">in/sampler/setinterval {}\n", us));
}

Result<void> QoDevice::set_gain(std::uint8_t channel, std::string_view gain_id) {
  return send_plain_command(comms_, fmt::format(">in/cha{}/setgainid {}\n", channel, gain_id));
}

Result<void> QoDevice::set_ac_coupling(std::uint8_t channel, std::string_view coupling) {
  return send_plain_command(comms_, fmt::format(">in/cha{}/setaccoupling {}\n", channel, coupling));
}

Result<std::optional<std::string>> QoDevice::prepare_sampler() { return comms_.send_command(">in/sampler/prepare\n"); }

Result<void> QoDevice::start_sampler(std::uint16_t target_sof) {
  return send_plain_command(comms_, fmt::format(">in/sampler/start {}\n", target_sof));
}

Result<void> QoDevice::zero_inputs() { return send_plain_command(comms_, ">in/sampler/doadcoffsetcal\n"); }

Result<void> QoDevice::restart() {
  for (std::string_view line : {">dev/restart\n", "*q\n"}) {
    if (auto sent = send_plain_command(comms_, line); !sent) return sent;
  }
  return {};
}

Result<void> QoDevice::jump_to_boot_loader() { return send_plain_command(comms_, ">dev/jumptobootloader\n"); }

Result<DeviceVersions> QoDevice::read_versions() {
  // An application answers "?dev/type"; a boot loader refuses it (or stays silent).
  auto type_text = comms_.send_inquiry(kTypeInquiry);
  if (type_text) return read_application_versions(std::move(*type_text));
  // A transfer that failed, or a sensor gone, tells nothing of the firmware that runs.
  if (type_text.error().kind() != wire::VeskErrorKind::QoSensorDeviceError) return fail(std::move(type_text).error());
  return read_boot_loader_versions();
}

Result<DeviceVersions> QoDevice::read_application_versions(std::string type_text) {
  VESK_TRY_BIND(auto version, comms_.send_inquiry("?dev/version\n"));
  // Neither is known to every sensor: one unanswered attempt makes them absent.
  VESK_TRY_BIND(auto pack_time, comms_.send_optional_inquiry("?dev/packtime\n"));
  DeviceVersions found;
  found.info.firmware_version =
      wire::qo::FirmwareVersion::parse(version, pack_time ? std::optional<std::string_view>(*pack_time) : std::nullopt);
  VESK_TRY_BIND(auto boot_loader_version, comms_.send_inquiry("?dev/bootloaderversion\n"));
  found.info.bootloader_version = wire::qo::FirmwareVersion::parse(boot_loader_version, std::nullopt);
  VESK_TRY_BIND(auto variant_text, comms_.send_optional_inquiry("?dev/variant\n"));
  VESK_TRY_BIND(auto variant,
                parse_hardware_variant(variant_text ? std::string_view(*variant_text) : std::string_view("0")));
  found.info.hardware_variant = variant;
  found.state = BootLoaderState{false, std::move(type_text)};
  return found;
}

}  // namespace vesk_core::sensors::qo_sensor
