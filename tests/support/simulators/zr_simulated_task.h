// A Ze Rezedi device task over a simulated sensor, on the path the service takes: the
// simulator behind the fake HID library, the real HID transport, ZRDevice and the
// task, all on one fake clock. It keeps what a client would see, in order: every
// sample value with the instant it was handed on, the start reports, the device and
// modes records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sensors/zerezedi/zr_device_task.h"
#include "support/fake_clock.h"
#include "support/fake_hid_library.h"
#include "support/simulators/zr_simulator.h"

namespace vesk_test::simulators {

class ZrSimulatedTask {
 public:
  struct Sample {
    std::int8_t channel = 0;
    double value = 0;
    vesk_core::util::Instant at{};  // when the task handed it on
  };

  explicit ZrSimulatedTask(ZrSimulatorConfig config);

  bool opened() const { return task_.has_value(); }
  bool start_up() { return task_->start_up(); }
  std::string serial() const { return serial_; }
  void send(vesk_core::wire::Command command);
  void send_message(vesk_core::backend::SensorMessage message);
  void start(std::uint32_t period_us);
  // One pass; false once the task has ended (its error, if any, in `ended_with`).
  bool pass();
  // Passes until `d` of sensor time has gone by or the task ended; false if it ended.
  bool run_for(vesk_core::util::Duration d);

  // The values of one channel, in the order they went out.
  std::vector<double> values_of(std::int8_t channel) const;
  // Each sample's index in the current stream, for the samples from `first` (their
  // index in `samples`) on: its count on its channel, moved on to the index its known
  // value gives (values repeat every 1000 samples), so losses do not shift it.
  std::vector<std::uint64_t> stream_indices(std::size_t first = 0) const;
  // The longest time from a sample's packet leaving the device to its event, over the
  // samples of the current stream from `first` on.
  vesk_core::util::Duration largest_lag(std::size_t first = 0) const;

  FakeClock clock;
  ZrSimulator simulator;
  FakeHidLibrary library;
  std::optional<vesk_core::sensors::zerezedi::ZeRezediDevice> task_;
  std::optional<vesk_core::wire::VeskError> open_error;
  std::optional<vesk_core::wire::VeskError> ended_with;

  std::vector<Sample> samples;
  std::vector<vesk_core::backend::sensor_response::StartedAt> starts;
  std::vector<vesk_core::wire::DeviceInfo> device_infos;
  std::vector<vesk_core::wire::zerezedi::ZeRezediModesInfo> modes;
  std::size_t acks = 0;

 private:
  void take(vesk_core::util::Instant at);

  vesk_core::util::Sender<vesk_core::backend::SensorMessage> commands_;
  vesk_core::util::Receiver<vesk_core::backend::SensorResponse> responses_;
  vesk_core::util::Receiver<vesk_core::wire::ServerEvent> events_;
  std::string serial_;
};

}  // namespace vesk_test::simulators
