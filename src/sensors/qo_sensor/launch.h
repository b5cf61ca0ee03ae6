// What a Qo sensor's thread starts from: the open transport, the root hub it hangs
// on and the backend's synchronised-start barrier, handed over by the Tindrake
// context once the thread holds the device lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "backend/messages.h"
#include "backend/sensor.h"
#include "device_sync/usb_sof_barrier.h"
#include "util/channel.h"
#include "wire/error.h"
#include "wire/events.h"

namespace vesk_core::sensors::qo_sensor {

struct QoSensorLaunch {
  std::unique_ptr<backend::SensorHandle> transport;
  std::uint8_t usb_root_hub = 255;
  device_sync::UsbSofBarrier sof_barrier;
};

// Builds the sensor record on the transport and runs the sensor until it is closed,
// fails, restarts or its commands end. It owns the transport: when it returns, the
// transport is closed.
wire::Result<void> run_qo_sensor(QoSensorLaunch launch, util::Receiver<backend::SensorMessage> sensor_commands,
                                 util::Sender<backend::SensorResponse> sensor_responses,
                                 util::Sender<wire::ServerEvent> server_events);

// The signature of run_qo_sensor, so that tests can stand in for the sensor.
using QoSensorRunner = std::function<wire::Result<void>(
    QoSensorLaunch, util::Receiver<backend::SensorMessage>, util::Sender<backend::SensorResponse>,
    util::Sender<wire::ServerEvent>)>;

}  // namespace vesk_core::sensors::qo_sensor
