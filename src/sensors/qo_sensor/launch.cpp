#include "sensors/qo_sensor/launch.h"

#include <type_traits>
#include <variant>

#include "logger/log.h"
#include "util/debug_text.h"

namespace vesk_core::sensors::qo_sensor {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor::handler";
}  // namespace

vesk::Result<void> run_qo_sensor(QoSensorLaunch launch, util::Receiver<vesk::SensorMessage> sensor_commands,
                                 util::Sender<vesk::SensorResponse> sensor_responses,
                                 util::Sender<server::ServerEvent>) {
  // The serial comes from the device: shown escaped.
  const std::string serial = util::escape_debug(launch.transport->get_sensor_id().serial_number);
  while (auto message = sensor_commands.recv()) {
    if (std::holds_alternative<vesk::sensor_message::StatusCheck>(*message)) {
      if (!sensor_responses.send(vesk::sensor_response::Ack{})) {
        return vesk::fail(vesk::VeskError::BackendFailed(std::string(util::kSendErrorText)));
      }
    } else if (std::holds_alternative<vesk::sensor_message::FailedStatusCheck>(*message)) {
      VLOG_INFO("Closing QoSensor ({}) that has failed a status-check", serial);
      return {};
    }
  }
  return {};
}

}  // namespace vesk_core::sensors::qo_sensor
