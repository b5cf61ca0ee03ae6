// Transport contexts for backend tests: the devices they list are set by the test,
// opening a device makes a FakeSensor the test can reach, and failures are scripted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.h"
#include "backend/transport_context.h"
#include "support/fake_sensor.h"

namespace vesk_test {

// One device a fake context lists.
struct FakeDevice {
  vesk_core::backend::SensorId id;  // usually pending: its facts are learned at opening
  vesk_core::backend::UniqueId facts;
  bool complete_at_open = true;  // false: the test completes the identity itself
  FakeSensorBehaviour behaviour;
  std::optional<vesk_core::wire::VeskError> open_error;
};

// A Qo sensor on the Tindrake driver with a pending identity.
FakeDevice tindrake_device(std::string instance_id, std::string serial_number);
// A Ze Rezedi sensor on USB HID with a pending identity.
FakeDevice hid_device(std::string instance_id, std::string serial_number);

// What both fake contexts share: the listed devices and the sensors opened from them.
class FakeDeviceList {
 public:
  std::vector<FakeDevice> devices;
  std::optional<vesk_core::wire::VeskError> scan_error;
  int scans = 0;
  // Every sensor opened, in order.
  std::vector<std::shared_ptr<FakeSensor>> opened;

  void add(FakeDevice device) { devices.push_back(std::move(device)); }
  void remove(std::string_view instance_id);
  // The latest sensor opened with that instance id, or null.
  std::shared_ptr<FakeSensor> sensor(std::string_view instance_id) const;
  // Pumps every opened sensor, first waiting (real time, bounded) for its thread to
  // have started, so that what the backend sent is there to take.
  void pump_all() const;

 protected:
  const FakeDevice* find(std::string_view instance_id) const;
  vesk_core::wire::Result<vesk_core::backend::SensorHandlerBody> open(const FakeDevice& device,
                                                                   vesk_core::backend::SensorId sensor);
};

class FakeTindrakeContext final : public vesk_core::backend::TransportContext, public FakeDeviceList {
 public:
  vesk_core::wire::SensorTransport transport() const override { return vesk_core::wire::SensorTransport::UsbTindrake; }
  bool found_sensor_proves_driver() const override { return true; }
  vesk_core::wire::Result<std::vector<vesk_core::backend::SensorId>> scan_devices() override;
  vesk_core::wire::Result<vesk_core::backend::SensorHandlerBody> start_sensor_handler(
      vesk_core::backend::SensorId sensor) override;
  vesk_core::wire::Result<void> set_scanning(bool on) override {
    scanning_ = on;
    return {};
  }
  bool scanning() const override { return scanning_; }

 private:
  bool scanning_ = true;
};

class FakeUsbHidContext final : public vesk_core::backend::TransportContext, public FakeDeviceList {
 public:
  std::optional<vesk_core::wire::VeskError> set_scanning_error;

  vesk_core::wire::SensorTransport transport() const override { return vesk_core::wire::SensorTransport::UsbHidApi; }
  // New devices become known only while scanning; known ones stay while listed.
  vesk_core::wire::Result<std::vector<vesk_core::backend::SensorId>> scan_devices() override;
  vesk_core::wire::Result<vesk_core::backend::SensorHandlerBody> start_sensor_handler(
      vesk_core::backend::SensorId sensor) override;
  vesk_core::wire::Result<void> set_scanning(bool on) override;
  bool scanning() const override { return scanning_; }

 private:
  bool scanning_ = true;
  std::vector<vesk_core::backend::SensorId> known_;
};

// A maker of a fresh Fake context when `enabled` is on; it points `kept` (if given) at
// what it made.
template <class Fake>
vesk_core::backend::TransportMaker fake_maker(bool vesk_core::backend::VeskSettings::*enabled, Fake** kept = nullptr) {
  return {enabled, [kept](const vesk_core::device_sync::UsbSofBarrier&)
                       -> vesk_core::wire::Result<std::unique_ptr<vesk_core::backend::TransportContext>> {
            auto context = std::make_unique<Fake>();
            if (kept) *kept = context.get();
            return context;
          }};
}

}  // namespace vesk_test
