#include "support/fake_usb_library.h"

#include <algorithm>

#include <fmt/format.h>

namespace vesk_test {

using namespace vesk_core::vesk::libusb;

namespace {

class FakeUsbContext final : public UsbContext {
 public:
  explicit FakeUsbContext(FakeUsbLibrary& library) : library_(library) {}
  ~FakeUsbContext() override { library_.calls.push_back("close"); }

  bool has_hotplug() const override { return library_.hotplug_supported; }

  vesk_core::util::Expected<HotplugHandle, int> register_hotplug(std::uint16_t vendor, std::uint16_t product,
                                                                 HotplugCallbacks& callbacks) override {
    library_.calls.push_back(fmt::format("register {:04x}:{:04x}", vendor, product));
    if (library_.register_error) return vesk_core::util::unexpected(*library_.register_error);
    for (const auto& device : library_.attached) callbacks.device_arrived(device);
    library_.live_callbacks.push_back(&callbacks);
    return ++next_handle_;
  }

  void deregister_hotplug(HotplugHandle handle) override {
    library_.calls.push_back(fmt::format("deregister {}", handle));
    if (library_.on_deregister) library_.on_deregister();
    library_.live_callbacks.clear();
  }

 private:
  FakeUsbLibrary& library_;
  HotplugHandle next_handle_ = 0;
};

}  // namespace

vesk_core::util::Expected<std::shared_ptr<UsbContext>, int> FakeUsbLibrary::open_context() {
  calls.push_back("open");
  if (open_error) return vesk_core::util::unexpected(*open_error);
  return std::shared_ptr<UsbContext>(std::make_shared<FakeUsbContext>(*this));
}

UsbDevicePtr FakeUsbLibrary::device(std::uint8_t bus, std::uint8_t address, std::uint16_t vendor,
                                    std::uint16_t product) {
  return std::make_shared<FakeUsbDevice>(DeviceDescription{bus, address, vendor, product});
}

UsbDevicePtr FakeUsbLibrary::unreadable_device(int error) {
  return std::make_shared<FakeUsbDevice>(vesk_core::util::unexpected(error));
}

}  // namespace vesk_test
