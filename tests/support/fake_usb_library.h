// A scripted USB library: capabilities and failures are set by the test, attached
// devices are reported synchronously during a hot-plug registration, and every call
// is recorded in order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/libusb/usb_library.h"

namespace vesk_test {

class FakeUsbDevice final : public vesk_core::vesk::libusb::UsbDevice {
 public:
  explicit FakeUsbDevice(vesk_core::util::Expected<vesk_core::vesk::libusb::DeviceDescription, int> description)
      : description_(std::move(description)) {}
  vesk_core::util::Expected<vesk_core::vesk::libusb::DeviceDescription, int> describe() const override {
    return description_;
  }

 private:
  vesk_core::util::Expected<vesk_core::vesk::libusb::DeviceDescription, int> description_;
};

class FakeUsbLibrary final : public vesk_core::vesk::libusb::UsbLibrary {
 public:
  bool detach_supported = true;
  bool hotplug_supported = true;
  std::optional<int> open_error;
  std::optional<int> register_error;
  // Reported as arrivals during each successful registration.
  std::vector<vesk_core::vesk::libusb::UsbDevicePtr> attached;
  // Runs inside deregister_hotplug, before it returns.
  std::function<void()> on_deregister;

  // "open", "register 06ec:0001", "deregister 1", "close", in call order.
  std::vector<std::string> calls;
  // Callbacks of live registrations, to deliver later events by hand.
  std::vector<vesk_core::vesk::libusb::HotplugCallbacks*> live_callbacks;

  bool can_detach_kernel_driver() const override { return detach_supported; }
  bool has_hotplug() const override { return hotplug_supported; }
  vesk_core::util::Expected<std::shared_ptr<vesk_core::vesk::libusb::UsbContext>, int> open_context() override;

  // Devices with the given bus, address and ids, or an unreadable descriptor.
  static vesk_core::vesk::libusb::UsbDevicePtr device(std::uint8_t bus, std::uint8_t address,
                                                      std::uint16_t vendor = 0x06EC, std::uint16_t product = 0x0001);
  static vesk_core::vesk::libusb::UsbDevicePtr unreadable_device(int error);
};

}  // namespace vesk_test
