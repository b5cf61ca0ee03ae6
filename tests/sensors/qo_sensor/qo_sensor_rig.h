// Qo sensor records on simulated sensors, with one fake clock, one barrier and a
// device-labels store of their own.
#pragma once

#include <atomic>
#include <barrier>
#include <memory>
#include <vector>

#include "device_sync/usb_sof_barrier.h"
#include "sensors/qo_sensor/qo_sensor.h"
#include "support/fake_clock.h"
#include "support/simulators/qo_simulator.h"

namespace vesk_test {

struct RiggedSensor {
  simulators::SimulatedQoSensor& device;
  vesk_core::util::Sender<vesk_core::backend::SensorMessage> commands;
  vesk_core::util::Receiver<vesk_core::backend::SensorResponse> responses;
  vesk_core::util::Receiver<vesk_core::wire::ServerEvent> events;
  std::unique_ptr<vesk_core::sensors::qo_sensor::QoSensor> sensor;

  void send(vesk_core::backend::SensorMessage message) { (void)commands.send(std::move(message)); }
  // One pass of the sensor's device loop, pause included; a failing pass fails the
  // test. False once the loop is over.
  bool pass();
  std::vector<vesk_core::backend::SensorResponse> take_responses();
  std::vector<vesk_core::wire::ServerEvent> take_events();
};

// The rig's sensors' clock: the rig's time. While sensors run together, a sensor's
// pause instead waits for the others', and the time moves 10 ms once all have paused,
// so that no thread runs ahead in time.
class LockstepClock final : public vesk_core::util::Clock {
 public:
  explicit LockstepClock(FakeClock& time) : time_(time) {}
  vesk_core::util::Instant now() const override { return time_.now(); }
  vesk_core::util::WallTime wall_now() const override { return time_.wall_now(); }
  void sleep(vesk_core::util::Duration duration) const override;
  // Each sensor's `passes` passes on a thread of its own, as the service runs them.
  void run_together(const std::vector<RiggedSensor*>& sensors, int passes);

 private:
  struct Advance {
    FakeClock* time;
    void operator()() const noexcept;
  };
  FakeClock& time_;
  std::atomic<std::barrier<Advance>*> lockstep_{nullptr};
};

class QoRig {
 public:
  FakeClock clock;
  LockstepClock sensor_clock{clock};
  // The store's back-off pauses in real time: with sensor threads side by side, the
  // thread holding it must get to let go before the tries run out.
  FakeTimeRealPauses labels_clock{clock};
  vesk_core::backend::DeviceLabels labels{labels_clock};
  vesk_core::device_sync::UsbSofBarrier barrier{clock};
  // Sensors added from now on wait this long at the barrier (real time).
  vesk_core::util::Duration sof_barrier_timeout = vesk_core::sensors::qo_sensor::kSofBarrierTimeout;

  // A bus whose frame counter stands at `first_frame` now.
  simulators::SimulatedUsbBus& add_bus(std::uint8_t bus_number, std::uint16_t first_frame = 0);
  // `type`: the record's model type (none: chosen at start-up, the default type before).
  RiggedSensor& add_sensor(simulators::SimulatedUsbBus& bus, simulators::QoSensorConfig config, std::uint8_t hub,
                           std::unique_ptr<vesk_core::sensors::qo_sensor::devices::QoDeviceType> type = nullptr);
  // The same on the sensor's real transport, through the fake USB library: the
  // simulated link's faults reach the record as the library reports them. A read that
  // finds nothing waits on the rig's time.
  RiggedSensor& add_sensor_on_usb(simulators::SimulatedUsbBus& bus, simulators::QoSensorConfig config,
                                  std::uint8_t hub);
  // The sensor's commands end once `after` has passed on the clock (seen at a sleep), so
  // that a whole run() returns; clock.on_sleep(nullptr) undoes it.
  void end_commands_after(RiggedSensor& sensor, vesk_core::util::Duration after);
  // A record on a transport of the test's own onto `device`.
  RiggedSensor& add_record(simulators::SimulatedQoSensor& device, std::unique_ptr<vesk_core::backend::SensorHandle> transport,
                           std::uint8_t hub,
                           std::unique_ptr<vesk_core::sensors::qo_sensor::devices::QoDeviceType> type = nullptr);

 private:
  std::vector<std::unique_ptr<simulators::SimulatedUsbBus>> buses_;
  std::vector<std::unique_ptr<RiggedSensor>> sensors_;
};

// The values of every text sample event, in order.
std::vector<std::uint64_t> text_sample_values(const std::vector<vesk_core::wire::ServerEvent>& events);
// The samples of every binary sample event, in order.
std::vector<std::uint16_t> binary_sample_values(const std::vector<vesk_core::wire::ServerEvent>& events);

// A streaming sensor's configuration: its serial, sample format and samples a binary frame.
simulators::QoSensorConfig streaming_sensor(std::string serial,
                                            simulators::SampleFormat format = simulators::SampleFormat::Text,
                                            std::uint16_t per_frame = 10);

// The StartSampling entry of one sensor.
vesk_core::wire::SensorStartCommand start_entry(const std::string& serial, std::uint32_t period_us = 1000);

}  // namespace vesk_test
