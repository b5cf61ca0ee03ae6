// A sensor transport straight onto a simulated Qo sensor's bulk endpoints, for the
// sensor record's tests: no USB library in between.
#pragma once

#include <memory>

#include "backend/sensor.h"
#include "support/fake_clock.h"
#include "support/simulators/qo_simulator.h"

namespace vesk_test::simulators {

class QoSimSensorHandle final : public vesk_core::backend::SensorHandle {
 public:
  // A complete identity: the simulated sensor's serial number, its model code as the
  // product name, device number 1.
  static vesk_core::backend::SensorId identity_of(const SimulatedQoSensor& sensor);

  explicit QoSimSensorHandle(SimulatedQoSensor& sensor);
  QoSimSensorHandle(SimulatedQoSensor& sensor, vesk_core::backend::SensorId id);

  // What is ready now, at most one bulk transfer's worth; nothing when nothing is.
  vesk_core::wire::Result<std::vector<std::uint8_t>> read(
      std::optional<vesk_core::util::Duration> timeout) override;
  vesk_core::wire::Result<std::uint64_t> write(std::span<const std::uint8_t> bytes) override;
  vesk_core::backend::SensorId get_sensor_id() const override { return id_; }
  vesk_core::wire::Result<void> refresh_sensor_info(vesk_core::backend::SensorId id) override;
  bool is_connected() override { return sensor_.connected(); }
  std::optional<std::string> usb_product_string() const override { return sensor_.config().product; }
  vesk_core::util::Duration io_timeout() const override { return std::chrono::milliseconds(50); }

  // The first read at or after `from` that finds nothing leaves its caller away for
  // `away` on `clock` before it returns, as a loaded host may: what the sensor sends
  // meanwhile waits for the next read.
  void away_after_empty_read(FakeClock& clock, vesk_core::util::Instant from, vesk_core::util::Duration away);

 private:
  struct Away {
    FakeClock* clock;
    vesk_core::util::Instant from;
    vesk_core::util::Duration away;
  };
  SimulatedQoSensor& sensor_;
  vesk_core::backend::SensorId id_;
  std::optional<Away> away_;
};

}  // namespace vesk_test::simulators
