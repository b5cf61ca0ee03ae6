#include "sensors/qo_sensor/qo_device.h"

#include <chrono>
#include <utility>

#include "log/log.h"
#include "sensors/qo_sensor/usbsync_reply.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor";

using wire::fail;
using wire::Result;

std::uint32_t whole_micros_u32(util::Duration d) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// A command whose reply text, if any, is not used.
Result<void> send_plain_command(DeviceComms& comms, std::string_view line) {
  if (auto sent = comms.send_command(line); !sent) return fail(std::move(sent).error());
  return {};
}

}  // namespace

QoDevice::QoDevice(std::unique_ptr<vesk::SensorHandle> transport, const util::Clock& clock)
    : comms_(std::move(transport), kLineReaderCapacity, clock) {}

Result<wire::qo::QoSync> QoDevice::usb_sync() {
  util::Instant written_at{};
  auto reply = comms_.send_inquiry("?dev/usbsync\n", &written_at);
  if (!reply) return fail(std::move(reply).error());
  // The round trip of the attempt that was answered, not of the retries before it.
  const util::Duration round_trip = comms_.clock().now() - written_at;
  const std::string label = comms_.sensor_label();
  VLOG_DEBUG("For QoSensor ({}), command '?dev/usbsync', response: '{}'", label, *reply);
  auto answer = parse_usbsync_reply(label, *reply);
  if (!answer) return fail(std::move(answer).error());
  VLOG_DEBUG("QoSensor ({}), USB SOF = {}, Up-time = {} (us)", label, answer->sof_count, answer->uptime_us);
  return wire::qo::QoSync{written_at, whole_micros_u32(round_trip), answer->uptime_us, answer->sof_count};
}

Result<std::string> QoDevice::read_serial_number() {
  if (auto type = comms_.send_inquiry("?dev/type\n"); !type) return fail(std::move(type).error());
  return comms_.send_inquiry("?dev/serialnum\n");
}

Result<void> QoDevice::stop_sampler() {
  auto sent = comms_.send_repeatable_command(">in/sampler/stop\n");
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

}  // namespace vesk_core::sensors::qo_sensor
