#include "sensors/qo_sensor/launch.h"

#include <utility>

#include "sensors/qo_sensor/qo_sensor.h"

namespace vesk_core::sensors::qo_sensor {

wire::Result<void> run_qo_sensor(QoSensorLaunch launch, util::Receiver<backend::SensorMessage> sensor_commands,
                                 util::Sender<backend::SensorResponse> sensor_responses,
                                 util::Sender<wire::ServerEvent> server_events) {
  // The record closes a sensor that still runs when it goes, and the transport with it.
  QoSensor sensor(std::move(launch.transport), std::move(sensor_commands), std::move(sensor_responses),
                  std::move(server_events), launch.usb_root_hub, std::move(launch.sof_barrier));
  return sensor.run();
}

}  // namespace vesk_core::sensors::qo_sensor
