// A scripted USB library: capabilities and failures are set by the test, attached
// devices are listed and reported synchronously during a hot-plug registration, and
// every call is recorded in order. An opened device forwards its transfers to a
// FakeUsbFunction (a simulated sensor, for instance).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sensors/qo_sensor/libusb/usb_library.h"
#include "wire/qo/usb_ids.h"

namespace vesk_test {

// What a fake device answers once opened.
class FakeUsbFunction {
 public:
  virtual ~FakeUsbFunction() = default;
  virtual vesk_core::util::Expected<std::vector<std::uint8_t>, int> string_descriptor(std::uint8_t index,
                                                                                      std::uint16_t language) = 0;
  virtual vesk_core::sensors::qo_sensor::libusb::TransferResult bulk_in(std::uint8_t endpoint, std::span<std::uint8_t> buffer,
                                                          vesk_core::sensors::qo_sensor::libusb::Timeout timeout) = 0;
  virtual vesk_core::sensors::qo_sensor::libusb::TransferResult bulk_out(std::uint8_t endpoint,
                                                           std::span<const std::uint8_t> bytes,
                                                           vesk_core::sensors::qo_sensor::libusb::Timeout timeout) = 0;
  virtual vesk_core::util::Expected<std::size_t, int> control(std::uint8_t request_type, std::uint8_t request,
                                                              std::uint16_t value, std::uint16_t index,
                                                              std::span<std::uint8_t> data) = 0;
  // CLEAR_FEATURE(ENDPOINT_HALT) of a bulk endpoint.
  virtual vesk_core::util::Expected<void, int> clear_halt(std::uint8_t /*endpoint*/) { return {}; }
};

// Failures of the opening steps, each the library error code it gives.
struct FakeOpenFaults {
  std::optional<int> open;
  std::optional<int> kernel_driver_query;
  std::optional<int> detach;
  std::optional<int> claim;
  std::optional<int> release;
};

class FakeUsbDevice final : public vesk_core::sensors::qo_sensor::libusb::UsbDevice,
                            public std::enable_shared_from_this<FakeUsbDevice> {
 public:
  explicit FakeUsbDevice(vesk_core::util::Expected<vesk_core::sensors::qo_sensor::libusb::DeviceDescription, int> description)
      : description_(std::move(description)) {}

  std::vector<std::uint8_t> ports;
  vesk_core::util::Expected<vesk_core::sensors::qo_sensor::libusb::ConfigDescription, int> config =
      vesk_core::util::unexpected(vesk_core::sensors::qo_sensor::libusb::usb_error::NotFound);
  std::optional<std::string> serial;  // what the system kept
  bool kernel_driver_bound = false;
  FakeOpenFaults faults;
  std::shared_ptr<FakeUsbFunction> function;  // null: every transfer fails with Io

  // "open", "kernel-driver? 0", "detach 0", "claim 0", "clear-halt 0x81", "release 0",
  // "close", in order.
  std::vector<std::string> calls() const;
  // Handles open now; interfaces claimed now.
  int open_handles() const;
  int claimed_interfaces() const;

  vesk_core::util::Expected<vesk_core::sensors::qo_sensor::libusb::DeviceDescription, int> describe() const override {
    return description_;
  }
  std::vector<std::uint8_t> port_numbers() const override { return ports; }
  vesk_core::util::Expected<vesk_core::sensors::qo_sensor::libusb::ConfigDescription, int> active_config() const override {
    return config;
  }
  std::optional<std::string> system_serial() const override { return serial; }
  vesk_core::util::Expected<std::unique_ptr<vesk_core::sensors::qo_sensor::libusb::UsbDeviceHandle>, int> open() override;

 private:
  friend class FakeUsbDeviceHandle;
  void record(std::string call);

  vesk_core::util::Expected<vesk_core::sensors::qo_sensor::libusb::DeviceDescription, int> description_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  int open_handles_ = 0;
  int claimed_ = 0;
};

// The configuration of a Qo sensor: interface 0 with bulk IN 0x81 and bulk OUT 0x02
// of 64-byte packets.
vesk_core::sensors::qo_sensor::libusb::ConfigDescription qo_config_description();

class FakeUsbLibrary final : public vesk_core::sensors::qo_sensor::libusb::UsbLibrary {
 public:
  bool detach_supported = true;
  bool hotplug_supported = true;
  std::optional<int> open_error;
  std::optional<int> register_error;
  std::optional<int> list_error;
  // The devices attached now: listed by device_list and reported as arrivals during
  // each successful registration.
  std::vector<vesk_core::sensors::qo_sensor::libusb::UsbDevicePtr> attached;
  // When set, device_list asks it instead of using `attached`.
  std::function<std::vector<vesk_core::sensors::qo_sensor::libusb::UsbDevicePtr>()> list_devices;
  // Runs inside deregister_hotplug, before it returns.
  std::function<void()> on_deregister;

  // "open", "register 06ec:0001", "deregister 1", "list", "close", in call order.
  std::vector<std::string> calls;
  // Callbacks of live registrations, to deliver later events by hand.
  std::vector<vesk_core::sensors::qo_sensor::libusb::HotplugCallbacks*> live_callbacks;

  bool can_detach_kernel_driver() const override { return detach_supported; }
  bool has_hotplug() const override { return hotplug_supported; }
  vesk_core::util::Expected<std::shared_ptr<vesk_core::sensors::qo_sensor::libusb::UsbContext>, int> open_context() override;

  // Devices with the given bus, address and ids, or an unreadable descriptor.
  static vesk_core::sensors::qo_sensor::libusb::UsbDevicePtr device(std::uint8_t bus, std::uint8_t address,
                                                      std::uint16_t vendor = vesk_core::wire::qo::kQoVendorId,
                                                      std::uint16_t product = vesk_core::wire::qo::kQoProductId);
  static vesk_core::sensors::qo_sensor::libusb::UsbDevicePtr unreadable_device(int error);
  // A Qo sensor at bus/ports with the given system serial and the Qo configuration.
  static std::shared_ptr<FakeUsbDevice> qo_device(std::uint8_t bus, std::vector<std::uint8_t> ports,
                                                  std::optional<std::string> serial, std::uint8_t address = 1);
};

}  // namespace vesk_test
