/*
 * Turns the text of one reply into a frame counter and an up-time. The parts are parsed in order
 * and the first failure decides the error; the counter's range is checked only after both have
 * parsed.
 */
#include "sensors/qo_sensor/usbsync_reply.h"

#include <string>
#include <vector>

#include "log/log.h"
#include "util/parse_decimal.h"
#include "util/split.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor";

constexpr std::uint16_t kLastFrame = 2047;  // the bus counts frames 0 to 2047

// Logs and wraps in one step. Number parsing failures do not come through here, so this code
// writes no log line for them.
wire::VeskError invalid_reply(std::string message) {
  wire::qo::QoSensorError error = wire::qo::QoSensorError::InquiryResponse(std::move(message));
  VLOG_ERROR("{}", util::dbg(error));
  return wire::VeskError::QoSensorDeviceError(std::move(error));
}

}  // namespace

wire::Result<UsbSyncAnswer> parse_usbsync_reply(std::string_view label, std::string_view reply) {
  // "1024, 5000000" and "1024,5000000" both give "1024" and "5000000"; splitting the first at the
  // bare comma would leave a space before the second number.
  const std::vector<std::string_view> parts =
      util::split(reply, reply.find(", ") != std::string_view::npos ? ", " : ",");
  if (parts.size() < 2) {
    const std::vector<std::string> shown(parts.begin(), parts.end());
    return wire::fail(
        invalid_reply(fmt::format("QoSensor ({}) unexpected '?dev/usbsync' response: {}", label, util::dbg(shown))));
  }
  auto sof = util::parse_decimal_as<std::uint16_t>(parts[0]);
  if (!sof) return wire::fail(wire::VeskError::SensorDataParseIntError(std::move(sof).error()));
  auto uptime = util::parse_decimal_as<std::uint64_t>(parts[1]);
  if (!uptime) return wire::fail(wire::VeskError::SensorDataParseIntError(std::move(uptime).error()));
  // A counter the bus cannot show would poison every start frame computed from it.
  if (*sof > kLastFrame) {
    // 2047 still passes; 2048 is the first value refused.
    return wire::fail(invalid_reply(
        fmt::format("QoSensor ({}) '?dev/usbsync' frame counter out of range: {}", label, *sof)));
  }
  return UsbSyncAnswer{*sof, *uptime};
}

}  // namespace vesk_core::sensors::qo_sensor
