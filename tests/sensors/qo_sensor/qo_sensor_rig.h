// Qo sensor records on simulated sensors, with one fake clock, one barrier and a
// device-labels store of their own, and a stand-in for the device loop's round.
#pragma once

#include <memory>
#include <vector>

#include "device_sync/usb_sof_barrier.h"
#include "sensors/qo_sensor/qo_sensor.h"
#include "support/fake_clock.h"
#include "support/simulators/qo_simulator.h"

namespace vesk_test {

struct RiggedSensor {
  simulators::SimulatedQoSensor& device;
  vesk_core::util::Sender<vesk_core::vesk::SensorMessage> commands;
  vesk_core::util::Receiver<vesk_core::vesk::SensorResponse> responses;
  vesk_core::util::Receiver<vesk_core::server::ServerEvent> events;
  std::unique_ptr<vesk_core::sensors::qo_sensor::QoSensor> sensor;

  void send(vesk_core::vesk::SensorMessage message) { (void)commands.send(std::move(message)); }
  // One round of the device loop: the command pass, then while sampling every read
  // that brings bytes, each followed by the data-line processing; then `pause` passes
  // on the sensor's clock.
  void round(vesk_core::util::Duration pause = std::chrono::milliseconds(10));
  // Every read that brings bytes, each followed by the data-line processing; errors
  // are reported as the device loop does.
  void read_burst();
  std::vector<vesk_core::vesk::SensorResponse> take_responses();
  std::vector<vesk_core::server::ServerEvent> take_events();
};

class QoRig {
 public:
  FakeClock clock;
  // The store's back-off pauses in real time: with sensor threads side by side, the
  // thread holding it must get to let go before the tries run out.
  FakeTimeRealPauses labels_clock{clock};
  vesk_core::vesk::DeviceLabels labels{labels_clock};
  vesk_core::device_sync::UsbSofBarrier barrier{clock};
  // Sensors added from now on wait this long at the barrier (real time).
  vesk_core::util::Duration sof_barrier_timeout = vesk_core::sensors::qo_sensor::kSofBarrierTimeout;

  // A bus whose frame counter stands at `first_frame` now.
  simulators::SimulatedUsbBus& add_bus(std::uint8_t bus_number, std::uint16_t first_frame = 0);
  RiggedSensor& add_sensor(simulators::SimulatedUsbBus& bus, simulators::QoSensorConfig config, std::uint8_t hub);
  // The sensor's commands end once `after` has passed on the clock (seen at a sleep), so
  // that a whole run() returns; clock.on_sleep(nullptr) undoes it.
  void end_commands_after(RiggedSensor& sensor, vesk_core::util::Duration after);

 private:
  std::vector<std::unique_ptr<simulators::SimulatedUsbBus>> buses_;
  std::vector<std::unique_ptr<RiggedSensor>> sensors_;
};

// The StartSampling entry of one sensor.
vesk_core::server::SensorStartCommand start_entry(const std::string& serial, std::uint32_t period_us = 1000);

}  // namespace vesk_test
