/*
 * Passes a sensor record's reads and writes straight to a simulated sensor's bulk endpoints and
 * turns a missing device into a disconnect error that names the handle's instance id. The handle
 * keeps only a reference to the simulated sensor, which must outlive it. An absence armed
 * beforehand moves a fake clock forward after one empty read.
 */
#include "support/simulators/qo_sim_sensor_handle.h"

namespace vesk_test::simulators {

namespace {

using vesk_core::wire::qo::kQoProductId;
using vesk_core::wire::qo::kQoVendorId;
using vesk_core::wire::VeskError;

// One read takes what a bulk transfer of the real transport would.
constexpr std::size_t kReadSize = 4096;

}  // namespace

vesk_core::backend::SensorId QoSimSensorHandle::identity_of(const SimulatedQoSensor& sensor) {
  vesk_core::backend::SensorId id;
  id.instance_id = "sim-" + sensor.config().serial;
  id.transport = vesk_core::wire::SensorTransport::UsbTindrake;
  id.product_name = sensor.config().device_type;
  id.device_number = 1;
  id.serial_number = sensor.config().serial;
  id.vendor_id = kQoVendorId;
  id.product_id = kQoProductId;
  return id;
}

QoSimSensorHandle::QoSimSensorHandle(SimulatedQoSensor& sensor) : QoSimSensorHandle(sensor, identity_of(sensor)) {}

QoSimSensorHandle::QoSimSensorHandle(SimulatedQoSensor& sensor, vesk_core::backend::SensorId id)
    : sensor_(sensor), id_(std::move(id)) {}

// The timeout is not used: the call returns at once, and an empty vector is a success meaning
// nothing was due.
vesk_core::wire::Result<std::vector<std::uint8_t>> QoSimSensorHandle::read(std::optional<vesk_core::util::Duration>) {
  BulkInResult in = sensor_.bulk_in(kReadSize);
  if (in.status == UsbStatus::NoDevice) return vesk_core::wire::fail(VeskError::SensorHasDisconnected(id_.instance_id));
  // The clock moves after bulk_in has run, so output falling due during the absence is not in this
  // result.
  if (away_ && in.bytes.empty() && away_->clock->now() >= away_->from) {
    away_->clock->advance(away_->away);
    away_.reset();
  }
  return std::move(in.bytes);
}

void QoSimSensorHandle::away_after_empty_read(FakeClock& clock, vesk_core::util::Instant from,
                                              vesk_core::util::Duration away) {
  away_ = Away{&clock, from, away};
}

vesk_core::wire::Result<std::uint64_t> QoSimSensorHandle::write(std::span<const std::uint8_t> bytes) {
  BulkOutResult out = sensor_.bulk_out(bytes);
  if (out.status == UsbStatus::NoDevice) return vesk_core::wire::fail(VeskError::SensorHasDisconnected(id_.instance_id));
  // May be less than was offered; the caller has to send the rest.
  return static_cast<std::uint64_t>(out.written);
}

vesk_core::wire::Result<void> QoSimSensorHandle::refresh_sensor_info(vesk_core::backend::SensorId id) {
  id_ = std::move(id);
  return {};
}

}  // namespace vesk_test::simulators
