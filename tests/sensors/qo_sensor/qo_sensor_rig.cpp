/*
 * Builds sensor records around simulated devices and drives them, one pass at a time or several in
 * step on threads of their own. Adding a sensor puts a device on a bus, wraps it in a transport
 * and goes through add_record, which makes three channels, gives the record one end of each and
 * keeps the other in a RiggedSensor. Buses and sensors sit behind unique_ptr, so references handed
 * out stay good as more are added. During run_together a sleep on the sensor clock becomes an
 * arrival at a barrier whose completion moves the shared fake clock.
 */
#include "qo_sensor_rig.h"

#include <gtest/gtest.h>

#include <thread>

#include "sensors/qo_sensor/tindrake/driver.h"
#include "support/drain.h"
#include "support/simulators/qo_fake_usb.h"
#include "support/simulators/qo_sim_sensor_handle.h"
#include "wire/command.h"

namespace vesk_test {

namespace {

using namespace std::chrono_literals;
using namespace vesk_core;

using vesk_test::drain;

}  // namespace

// False stands for a failed pass as well as for an ended loop; the recorded failure tells them
// apart. It is non-fatal, so the caller goes on.
bool RiggedSensor::pass() {
  auto go_on = sensor->pass();
  if (!go_on) {
    ADD_FAILURE() << "the pass failed: " << fmt::format("{}", go_on.error());
    return false;
  }
  return *go_on;
}

// Runs once per round as the barrier's completion step, while the waiting threads are still
// blocked, so time moves 10 ms per round however many sensors take part. The barrier requires it
// to be noexcept.
void LockstepClock::Advance::operator()() const noexcept { time->advance(10ms); }

void LockstepClock::sleep(util::Duration duration) const {
  // In lockstep the requested duration is ignored: a 20 ms pause still counts as one 10 ms round.
  if (auto* lockstep = lockstep_.load()) {
    lockstep->arrive_and_wait();
  } else {
    time_.sleep(duration);
  }
}

void LockstepClock::run_together(const std::vector<RiggedSensor*>& sensors, int passes) {
  std::barrier<Advance> lockstep(static_cast<std::ptrdiff_t>(sensors.size()), Advance{&time_});
  // Set before the first thread starts, or an early pause would move the clock alone.
  lockstep_ = &lockstep;
  std::vector<std::thread> threads;
  for (RiggedSensor* s : sensors) {
    threads.emplace_back([s, passes, &lockstep] {
      for (int i = 0; i < passes; ++i) s->pass();
      lockstep.arrive_and_drop();  // the others go on without this one
    });
  }
  // The barrier is a local that the threads use through lockstep_, so they must be finished before
  // the pointer is cleared and the barrier goes out of scope.
  for (auto& t : threads) t.join();
  lockstep_ = nullptr;
}

std::vector<backend::SensorResponse> RiggedSensor::take_responses() { return drain(responses); }
std::vector<wire::ServerEvent> RiggedSensor::take_events() { return drain(events); }

simulators::SimulatedUsbBus& QoRig::add_bus(std::uint8_t bus_number, std::uint16_t first_frame) {
  buses_.push_back(std::make_unique<simulators::SimulatedUsbBus>(clock, bus_number, first_frame));
  return *buses_.back();
}

RiggedSensor& QoRig::add_sensor(simulators::SimulatedUsbBus& bus, simulators::QoSensorConfig config,
                                std::uint8_t hub, std::unique_ptr<sensors::qo_sensor::devices::QoDeviceType> type) {
  simulators::SimulatedQoSensor& device = bus.add_sensor(std::move(config));
  return add_record(device, std::make_unique<simulators::QoSimSensorHandle>(device), hub, std::move(type));
}

RiggedSensor& QoRig::add_sensor_on_usb(simulators::SimulatedUsbBus& bus, simulators::QoSensorConfig config,
                                       std::uint8_t hub) {
  simulators::SimulatedQoSensor& device = bus.add_sensor(std::move(config));
  auto pending = backend::SensorId::pending("usb-sim-" + device.config().serial, wire::SensorTransport::UsbTindrake,
                                         wire::qo::kQoVendorId, wire::qo::kQoProductId);
  auto transport = sensors::qo_sensor::tindrake::TindrakeDriverTransport::open(simulators::fake_usb_device(device, &clock), pending);
  EXPECT_TRUE(transport);
  return add_record(device, std::move(*transport), hub);
}

RiggedSensor& QoRig::add_record(simulators::SimulatedQoSensor& device, std::unique_ptr<backend::SensorHandle> transport,
                                std::uint8_t hub, std::unique_ptr<sensors::qo_sensor::devices::QoDeviceType> type) {
  auto [commands_tx, commands_rx] = util::channel<backend::SensorMessage>();
  auto [responses_tx, responses_rx] = util::channel<backend::SensorResponse>();
  auto [events_tx, events_rx] = util::channel<wire::ServerEvent>();
  // The record gets sensor_clock rather than clock, or its pauses would bypass the lockstep.
  // Labels and barrier are shared by the rig's sensors.
  auto sensor = std::make_unique<sensors::qo_sensor::QoSensor>(
      std::move(transport), std::move(commands_rx), std::move(responses_tx),
      std::move(events_tx), hub, barrier,
      sensors::qo_sensor::QoSensorEnvironment{&sensor_clock, &labels, sof_barrier_timeout}, std::move(type));
  sensors_.push_back(std::make_unique<RiggedSensor>(RiggedSensor{device, std::move(commands_tx),
                                                                 std::move(responses_rx), std::move(events_rx),
                                                                 std::move(sensor)}));
  return *sensors_.back();
}

// Works through the clock's sleep hook: the first sleep that finds the time past the end replaces
// the sender, which drops the old one. The comparison is strict: with `after` at 100 ms, a sleep
// seen at exactly 100 ms changes nothing and one at 110 ms ends the commands. `ended` makes it
// happen once, so a sender assigned later is left alone.
void QoRig::end_commands_after(RiggedSensor& sensor, util::Duration after) {
  const util::Instant end = clock.now() + after;
  clock.on_sleep([this, &sensor, end, ended = false](util::Duration) mutable {
    if (ended || clock.now() <= end) return;
    ended = true;
    sensor.commands = {};
  });
}

std::vector<std::uint64_t> text_sample_values(const std::vector<wire::ServerEvent>& events) {
  std::vector<std::uint64_t> values;
  for (const auto& e : events) {
    const auto* ok = e.ok_event();
    const auto* data = ok ? std::get_if<wire::event::EncodedTimeSeriesData>(ok) : nullptr;
    if (!data) continue;
    std::string text(data->values().begin(), data->values().end());
    EXPECT_EQ(text.back(), '\n');
    // stoull stops at the newline, so "12\n" gives 12; text that doesn't start with a number
    // throws.
    values.push_back(std::stoull(text));
  }
  return values;
}

std::vector<std::uint16_t> binary_sample_values(const std::vector<wire::ServerEvent>& events) {
  std::vector<std::uint16_t> values;
  for (const auto& e : events) {
    const auto* ok = e.ok_event();
    const auto* data = ok ? std::get_if<wire::event::BinTimeSeriesDataInternal>(ok) : nullptr;
    if (!data) continue;
    const auto& bytes = data->samples.bytes;
    // Samples are little-endian pairs: bytes 0x34, 0x12 give 0x1234. Testing i + 1 leaves out an
    // odd last byte and avoids the unsigned wrap that size() - 1 would have on empty data.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      values.push_back(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
  }
  return values;
}

simulators::QoSensorConfig streaming_sensor(std::string serial, simulators::SampleFormat format,
                                            std::uint16_t per_frame) {
  simulators::QoSensorConfig config;
  config.serial = std::move(serial);
  config.format = format;
  config.samples_per_frame = per_frame;
  return config;
}

// The other fields keep their defaults; a test that wants analog output sets it on the entry
// afterwards.
wire::SensorStartCommand start_entry(const std::string& serial, std::uint32_t period_us) {
  wire::SensorStartCommand entry;
  entry.serial_number = serial;
  entry.sample_period_us = period_us;
  return entry;
}

}  // namespace vesk_test
