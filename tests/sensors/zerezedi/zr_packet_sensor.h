// A Ze Rezedi sensor at the packet level, under a ZRDevice in the device task's tests:
// it answers the command packets from a fixed description, records them, and returns
// the measurement packets a test queues, so a test decides exactly what waits at a read.
// One queue in arrival order, as a HID queue is: a reply comes behind the measurement
// packets already waiting, and packets a test names as still in flight at STOP arrive
// behind it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/sensor.h"
#include "sensors/zerezedi/zr_device_records.h"
#include "util/clock.h"

namespace vesk_test {

class ZrPacketSensor {
 public:
  struct Config {
    std::string device_name = "ZRX-VOLT 012345";
    std::string instance_id = "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0";
    std::vector<vesk_core::sensors::zerezedi::ZRSensorInfo> sensors;
    std::uint8_t default_mask = 0;
  };
  using Bytes = std::vector<std::uint8_t>;

  // One sensor channel with a range, an uncertainty and periods.
  static vesk_core::sensors::zerezedi::ZRSensorInfo sensor(std::uint8_t number, double uncertainty = 0.01,
                                                           double min = -100.0, double max = 100.0,
                                                           std::uint32_t min_period_us = 1'000,
                                                           std::uint32_t typ_period_us = 20'000);

  // `clock` (when given) advances by `empty_read_cost` at every read that finds nothing.
  explicit ZrPacketSensor(Config config, const vesk_core::util::Clock* clock = nullptr,
                          vesk_core::util::Duration empty_read_cost = {});

  // The transport to hand to ZRDevice::open; it shares this sensor's state.
  std::unique_ptr<vesk_core::backend::SensorHandle> handle();

  // Measurement packets waiting to be read, in order.
  void push_packet(Bytes packet);
  // A float packet of one sensor (SingleChannelReal32).
  static Bytes single_real32(std::uint8_t sensor, const std::vector<float>& values);
  void push_single_real32(std::uint8_t sensor, const std::vector<float>& values);
  // An integer packet of one sensor (SingleChannelInt32).
  void push_single_int32(std::uint8_t sensor, const std::vector<std::int32_t>& values);
  // The sensor saying it lost `lost` samples of one sensor (Dropped).
  static Bytes dropped(std::uint8_t sensor, std::uint8_t lost);
  // A float packet of every sensor of `mask` (NormalReal32): per sample, one value per
  // sensor in ascending order.
  static Bytes normal_real32(std::uint16_t mask, const std::vector<std::vector<float>>& samples);
  // Packets the sensor still sends after the next STOP, queued once it arrives.
  void in_flight_after_stop(std::vector<Bytes> packets);
  // The next read fails with this error.
  void push_read_error(vesk_core::wire::VeskError error);
  // Writes of this command code fail with this error.
  void fail_writes_of(std::uint8_t code, vesk_core::wire::VeskError error);
  std::size_t waiting_packets() const;

  // The payloads of every command received, in order.
  std::vector<Bytes> commands() const;
  std::vector<std::uint8_t> command_codes() const;
  // The periods of the SET_MEASUREMENT_PERIOD commands, in order.
  std::vector<std::uint32_t> periods_set() const;
  vesk_core::backend::SensorId sensor_id() const;

 private:
  struct State;
  class Handle;
  std::shared_ptr<State> state_;
};

}  // namespace vesk_test
