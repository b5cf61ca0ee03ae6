/*
 * Stands in for two USB transports, each with a device list the test edits. A scan turns the list
 * into ids; start_sensor_handler checks the transport, looks the device up again and has open()
 * build a FakeSensor, which stays in opened for the test to reach and pump. With scanning off, the
 * Tindrake context reports nothing, whereas the HID context goes on reporting the devices it
 * already knew.
 */
#include "support/fake_transport_contexts.h"

#include <algorithm>

#include "wire/qo/usb_ids.h"
#include "wire/zerezedi/usb_ids.h"

namespace vesk_test {

using namespace vesk_core;
using wire::Result;
using backend::SensorId;
using wire::SensorTransport;
using wire::VeskError;

FakeDevice tindrake_device(std::string instance_id, std::string serial_number) {
  FakeDevice device;
  device.id = SensorId::pending(std::move(instance_id), SensorTransport::UsbTindrake, vesk_core::wire::qo::kQoVendorId,
                                 vesk_core::wire::qo::kQoProductId);
  device.facts = backend::UniqueId{"QO-KOR sensor", 1, std::move(serial_number)};
  return device;
}

FakeDevice hid_device(std::string instance_id, std::string serial_number) {
  FakeDevice device;
  device.id = SensorId::pending(std::move(instance_id), SensorTransport::UsbHidApi, vesk_core::wire::zerezedi::kZeRezediVendorId,
                                 vesk_core::wire::zerezedi::kZeRezediProductId);
  device.facts = backend::UniqueId{"Rezedi sensor", 1, std::move(serial_number)};
  return device;
}

void FakeDeviceList::remove(std::string_view instance_id) {
  // Only the listing goes: a sensor already opened from the device stays in opened, and sensor()
  // still finds it.
  std::erase_if(devices, [&](const FakeDevice& d) { return d.id.instance_id == instance_id; });
}

std::shared_ptr<FakeSensor> FakeDeviceList::sensor(std::string_view instance_id) const {
  // Searched from the back, because opening the same instance id again appends another sensor.
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
    if ((*it)->id().instance_id == instance_id) return *it;
  }
  return nullptr;
}

void FakeDeviceList::pump_all() const {
  for (const auto& s : opened) {
    s->wait_started(std::chrono::seconds(10));
    s->pump();
  }
}

const FakeDevice* FakeDeviceList::find(std::string_view instance_id) const {
  for (const auto& d : devices) {
    if (d.id.instance_id == instance_id) return &d;
  }
  return nullptr;
}

Result<backend::SensorHandlerBody> FakeDeviceList::open(const FakeDevice& device, SensorId sensor) {
  // A scripted failure adds nothing to opened, so sensor() gives null or an earlier sensor for
  // this id.
  if (device.open_error) return wire::fail(*device.open_error);
  auto fake = std::make_shared<FakeSensor>(std::move(sensor), device.behaviour);
  if (device.complete_at_open) fake->complete_identity(device.facts);
  opened.push_back(fake);
  return fake->handler_body();
}

Result<std::vector<SensorId>> FakeTindrakeContext::scan_devices() {
  // Counted before the error check, so failed scans count too.
  ++scans;
  if (scan_error) return wire::fail(*scan_error);
  if (!scanning_) return std::vector<SensorId>{};
  std::vector<SensorId> ids;
  for (const auto& d : devices) ids.push_back(d.id);
  return ids;
}

Result<backend::SensorHandlerBody> FakeTindrakeContext::start_sensor_handler(SensorId sensor) {
  if (sensor.transport != SensorTransport::UsbTindrake) return wire::fail(VeskError::InvalidSensorBackend());
  // The pointer leads into devices and holds only until that list changes, so it is used up within
  // this call.
  const FakeDevice* device = find(sensor.instance_id);
  if (device == nullptr) return wire::fail(VeskError::NotFound());
  return open(*device, std::move(sensor));
}

Result<std::vector<SensorId>> FakeUsbHidContext::scan_devices() {
  ++scans;
  if (scan_error) return wire::fail(*scan_error);
  // Unlisted devices are dropped even with scanning off. If A and B are known, B is removed and C
  // is added while off, the result is A alone.
  std::erase_if(known_, [&](const SensorId& k) { return find(k.instance_id) == nullptr; });
  if (scanning_) {
    for (const auto& d : devices) {
      const bool known = std::any_of(known_.begin(), known_.end(),
                                     [&](const SensorId& k) { return k.instance_id == d.id.instance_id; });
      // A device listed again under a known instance id keeps its first entry instead of gaining a
      // second.
      if (!known) known_.push_back(d.id);
    }
  }
  // Works on the stored ids and not on the returned copy, so a change carries over to the next
  // scan.
  for (auto& k : known_) k.update_sensor_info();
  return known_;
}

Result<backend::SensorHandlerBody> FakeUsbHidContext::start_sensor_handler(SensorId sensor) {
  if (sensor.transport != SensorTransport::UsbHidApi) return wire::fail(VeskError::InvalidSensorBackend());
  const FakeDevice* device = find(sensor.instance_id);
  if (device == nullptr) return wire::fail(VeskError::SensorHasDisconnected(sensor.instance_id));
  return open(*device, std::move(sensor));
}

Result<void> FakeUsbHidContext::set_scanning(bool on) {
  // On failure scanning_ keeps its value, so scans go on as before.
  if (set_scanning_error) return wire::fail(*set_scanning_error);
  scanning_ = on;
  return {};
}

}  // namespace vesk_test
