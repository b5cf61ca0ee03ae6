/*
 * Imitates a USB library in memory on three levels: the library makes contexts, a context lists
 * and announces the attached devices, and a device opens handles that claim interfaces and pass
 * transfers to its FakeUsbFunction. Contexts refer to the library and write its public fields
 * without a lock, so the library must outlive them. Handles share ownership of their device and
 * guard its call log and counters with its mutex. Steps that are logged are logged before their
 * scripted fault is looked at, so failed attempts show up too.
 */
#include "support/fake_usb_library.h"

#include <algorithm>

#include <fmt/format.h>

namespace vesk_test {

using namespace vesk_core::sensors::qo_sensor::libusb;
using vesk_core::util::Expected;
using vesk_core::util::unexpected;

namespace {

class FakeUsbContext final : public UsbContext {
 public:
  explicit FakeUsbContext(FakeUsbLibrary& library) : library_(library) {}
  ~FakeUsbContext() override { library_.calls.push_back("close"); }

  bool has_hotplug() const override { return library_.hotplug_supported; }

  Expected<HotplugHandle, int> register_hotplug(std::uint16_t vendor, std::uint16_t product,
                                                HotplugCallbacks& callbacks) override {
    library_.calls.push_back(fmt::format("register {:04x}:{:04x}", vendor, product));
    // A failed registration announces no device and leaves no live callback.
    if (library_.register_error) return unexpected(*library_.register_error);
    // Arrivals come before the caller has its handle, so the callbacks must be ready for them by
    // then. They must not change attached, which this loop is walking.
    for (const auto& device : library_.attached) callbacks.device_arrived(device);
    library_.live_callbacks.push_back(&callbacks);
    // Incremented first, so the first handle of each context is 1.
    return ++next_handle_;
  }

  void deregister_hotplug(HotplugHandle handle) override {
    library_.calls.push_back(fmt::format("deregister {}", handle));
    // Runs while live_callbacks is still filled, so the hook can deliver a last event in the
    // middle of deregistration.
    if (library_.on_deregister) library_.on_deregister();
    library_.live_callbacks.clear();
  }

  Expected<std::vector<UsbDevicePtr>, int> device_list() override {
    library_.calls.push_back("list");
    // The scripted error wins over list_devices, which in turn wins over attached.
    if (library_.list_error) return unexpected(*library_.list_error);
    if (library_.list_devices) return library_.list_devices();
    return library_.attached;
  }

 private:
  FakeUsbLibrary& library_;
  HotplugHandle next_handle_ = 0;
};

}  // namespace

// One open handle on a fake device. It keeps its own list of claims, while the device counts those
// of its handles together. It stands outside the unnamed namespace because the header befriends it
// by name; inside, it would be a different class without access to the device's private members.
class FakeUsbDeviceHandle final : public UsbDeviceHandle {
 public:
  explicit FakeUsbDeviceHandle(std::shared_ptr<FakeUsbDevice> device) : device_(std::move(device)) {}
  ~FakeUsbDeviceHandle() override {
    std::lock_guard lock(device_->mutex_);
    // Appended directly, since record() would lock the mutex already held here.
    device_->calls_.push_back("close");
    --device_->open_handles_;
    device_->claimed_ -= static_cast<int>(claimed_.size());  // closing gives claims back, as usbfs does
  }

  Expected<bool, int> kernel_driver_active(std::uint8_t interface) override {
    device_->record(fmt::format("kernel-driver? {}", interface));
    if (device_->faults.kernel_driver_query) return unexpected(*device_->faults.kernel_driver_query);
    return device_->kernel_driver_bound;
  }
  Expected<void, int> detach_kernel_driver(std::uint8_t interface) override {
    device_->record(fmt::format("detach {}", interface));
    if (device_->faults.detach) return unexpected(*device_->faults.detach);
    // Later queries then report no driver, while a scripted detach fault leaves it bound.
    device_->kernel_driver_bound = false;
    return {};
  }
  Expected<void, int> claim_interface(std::uint8_t interface) override {
    device_->record(fmt::format("claim {}", interface));
    if (device_->faults.claim) return unexpected(*device_->faults.claim);
    // Locked only after record(), which takes the same mutex for itself.
    std::lock_guard lock(device_->mutex_);
    // The device's count does not tell whose claim it is, so the handle's own list decides. After
    // handle A claims interface 0 the count is 1; handle B has an empty list and gets Busy.
    if (device_->claimed_ > 0 && std::find(claimed_.begin(), claimed_.end(), interface) == claimed_.end()) {
      return unexpected(usb_error::Busy);
    }
    claimed_.push_back(interface);
    ++device_->claimed_;
    return {};
  }
  Expected<void, int> release_interface(std::uint8_t interface) override {
    device_->record(fmt::format("release {}", interface));
    if (device_->faults.release) return unexpected(*device_->faults.release);
    std::lock_guard lock(device_->mutex_);
    // Releasing an interface this handle does not hold succeeds and leaves the count alone.
    if (auto it = std::find(claimed_.begin(), claimed_.end(), interface); it != claimed_.end()) {
      claimed_.erase(it);
      --device_->claimed_;
    }
    return {};
  }
  Expected<std::vector<std::uint8_t>, int> string_descriptor(std::uint8_t index, std::uint16_t language) override {
    if (!device_->function) return unexpected(usb_error::Io);
    return device_->function->string_descriptor(index, language);
  }
  TransferResult bulk_in(std::uint8_t endpoint, std::span<std::uint8_t> buffer, Timeout timeout) override {
    if (!device_->function) return {usb_error::Io, 0};
    return device_->function->bulk_in(endpoint, buffer, timeout);
  }
  TransferResult bulk_out(std::uint8_t endpoint, std::span<const std::uint8_t> bytes, Timeout timeout) override {
    if (!device_->function) return {usb_error::Io, 0};
    return device_->function->bulk_out(endpoint, bytes, timeout);
  }
  Expected<void, int> clear_halt(std::uint8_t endpoint) override {
    device_->record(fmt::format("clear-halt 0x{:02x}", endpoint));
    if (!device_->function) return unexpected(usb_error::Io);
    return device_->function->clear_halt(endpoint);
  }
  // The time-out is dropped, as FakeUsbFunction::control takes none.
  Expected<std::size_t, int> control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                     std::uint16_t index, std::span<std::uint8_t> data, Timeout) override {
    if (!device_->function) return unexpected(usb_error::Io);
    return device_->function->control(request_type, request, value, index, data);
  }

 private:
  std::shared_ptr<FakeUsbDevice> device_;
  std::vector<std::uint8_t> claimed_;
};

// Locks for the one append, so it must not be called with mutex_ held.
void FakeUsbDevice::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeUsbDevice::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeUsbDevice::open_handles() const {
  std::lock_guard lock(mutex_);
  return open_handles_;
}

int FakeUsbDevice::claimed_interfaces() const {
  std::lock_guard lock(mutex_);
  return claimed_;
}

Expected<std::unique_ptr<UsbDeviceHandle>, int> FakeUsbDevice::open() {
  record("open");
  // A failed open is logged but not counted, and with no handle made no "close" follows it.
  if (faults.open) return unexpected(*faults.open);
  {
    std::lock_guard lock(mutex_);
    ++open_handles_;
  }
  // shared_from_this needs a device already owned by a shared_ptr; on one that is not, it throws
  // std::bad_weak_ptr.
  return std::unique_ptr<UsbDeviceHandle>(std::make_unique<FakeUsbDeviceHandle>(shared_from_this()));
}

ConfigDescription qo_config_description() {
  // Each endpoint gives its address, its transfer type (0x02 is bulk) and its packet size. The
  // high bit of 0x81 marks the IN direction.
  return ConfigDescription{1, {InterfaceDescription{0, 0, {{0x81, 0x02, 64}, {0x02, 0x02, 64}}}}};
}

Expected<std::shared_ptr<UsbContext>, int> FakeUsbLibrary::open_context() {
  calls.push_back("open");
  if (open_error) return unexpected(*open_error);
  return std::shared_ptr<UsbContext>(std::make_shared<FakeUsbContext>(*this));
}

UsbDevicePtr FakeUsbLibrary::device(std::uint8_t bus, std::uint8_t address, std::uint16_t vendor,
                                    std::uint16_t product) {
  // Ports, serial and configuration keep their defaults, so active_config gives NotFound for such
  // a device.
  return std::make_shared<FakeUsbDevice>(DeviceDescription{bus, address, vendor, product});
}

UsbDevicePtr FakeUsbLibrary::unreadable_device(int error) {
  // The error takes the place of the description, so describe() returns it each time.
  return std::make_shared<FakeUsbDevice>(unexpected(error));
}

std::shared_ptr<FakeUsbDevice> FakeUsbLibrary::qo_device(std::uint8_t bus, std::vector<std::uint8_t> ports,
                                                         std::optional<std::string> serial, std::uint8_t address) {
  // The function member stays null, so a test that needs transfers must set it on the returned
  // device.
  auto device = std::make_shared<FakeUsbDevice>(DeviceDescription{
      bus, address, vesk_core::wire::qo::kQoVendorId, vesk_core::wire::qo::kQoProductId, 3, 2});
  device->ports = std::move(ports);
  device->config = qo_config_description();
  device->serial = std::move(serial);
  return device;
}

}  // namespace vesk_test
