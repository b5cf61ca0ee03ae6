/*
 * Keeps the identity of a sensor and completes it once the device has told its facts. A pending
 * identity and its copies share one cell: whoever learns the facts publishes them there through
 * set_sensor_info, and each copy takes them over with its own update_sensor_info call. Until that
 * call a copy still shows the blank facts it was made with, even if the cell is already filled.
 */
#include "backend/sensor.h"

#include "log/log.h"
#include "wire/records.h"

namespace vesk_core::backend {

namespace {
constexpr std::string_view log_target = "vesk_core::backend::sensor";
}

PendingIdentity::~PendingIdentity() { delete value_.load(std::memory_order_acquire); }

bool PendingIdentity::try_store(UniqueId id) {
  auto* candidate = new UniqueId(std::move(id));
  const UniqueId* expected = nullptr;
  // The first store wins and is never replaced, so a pointer from get() stays valid as long as the
  // cell lives. The release half of the exchange makes the finished UniqueId visible to readers
  // that load with acquire; a losing candidate was never shared and can be deleted at once.
  if (value_.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
    return true;
  }
  delete candidate;
  return false;
}

void fmt_debug(util::DebugWriter& w, const UniqueId& id) {
  w.record("UniqueId")
      .field("product_name", id.product_name)
      .field("device_number", id.device_number)
      .field("serial_number", id.serial_number)
      .finish();
}

void fmt_debug(util::DebugWriter& w, const PendingIdentity& cell) {
  if (const UniqueId* id = cell.get()) {
    w.tuple("PendingIdentity").field(*id).finish();
  } else {
    w.raw("PendingIdentity(<uninit>)");
  }
}

void fmt_debug(util::DebugWriter& w, const SensorId& id) {
  w.record("SensorId")
      .field("instance_id", id.instance_id)
      .field("transport", id.transport)
      .field("product_name", id.product_name)
      .field("device_number", id.device_number)
      .field("serial_number", id.serial_number)
      .field("vendor_id", id.vendor_id)
      .field("product_id", id.product_id)
      .field("incomplete", id.incomplete)
      .finish();
}

SensorId SensorId::pending(std::string instance_id, wire::SensorTransport transport,
                           std::uint16_t vendor_id, std::uint16_t product_id) {
  SensorId id;
  id.instance_id = std::move(instance_id);
  id.transport = transport;
  id.vendor_id = vendor_id;
  id.product_id = product_id;
  id.incomplete = std::make_shared<PendingIdentity>();
  return id;
}

void SensorId::update_sensor_info() {
  const UniqueId* learned = incomplete ? incomplete->get() : nullptr;
  if (learned == nullptr) {
    VLOG_TRACE("No new sensor info for: {}", instance_id);
    return;
  }
  VLOG_DEBUG("Updating sensor info for: {}", instance_id);
  product_name = learned->product_name;
  device_number = learned->device_number;
  serial_number = learned->serial_number;
  // Comes last because learned points into the cell, which is destroyed here if this was its final
  // owner. Other copies keep their own reference.
  incomplete.reset();
}

void SensorId::set_sensor_info(const SensorId& other) {
  using util::dbg;
  // Instance ids are not compared: only transport, vendor id and product id have to agree.
  if (transport != other.transport || vendor_id != other.vendor_id ||
      product_id != other.product_id) {
    VLOG_ERROR("Attempt to set incorrect sensor info, orig: {}, other: {}", dbg(*this), dbg(other));
    VLOG_INFO("Sensor-update request ignored. orig {}", dbg(*this));
    return;
  }
  if (!incomplete || other.incomplete) {
    VLOG_ERROR("Incomplete sensor info given: {}", dbg(other));
    return;
  }
  UniqueId facts{other.product_name, other.device_number, other.serial_number};
  if (!incomplete->try_store(facts)) {
    VLOG_ERROR("SensorId contents already set ('{}') for: {}", dbg(facts), dbg(*this));
  }
  // Runs even when the store was refused, so this copy ends with the facts stored first: if the
  // cell holds serial number 100 and other says 200, it becomes 100.
  update_sensor_info();
}

wire::DeviceInfo device_info_of(const SensorId& id) {
  wire::DeviceInfo info;
  info.device_instance_id = id.instance_id;
  info.serial_number = id.serial_number;
  info.device_name = id.product_name;
  info.device_number = id.device_number;
  return info;
}

}  // namespace vesk_core::backend
