/*
 * Wraps libusb contexts, devices and hot-plug registrations in objects whose lifetimes follow the
 * library's rules. real_usb_library hands out the library object, whose open_context creates a
 * SystemContext; register_hotplug there ties a heap-allocated Target to each libusb registration.
 * libusb calls on_event with that Target, and on_event wraps the raw device in a SystemDevice and
 * passes it to the caller's callbacks. Devices hold their context strongly while Targets hold it
 * weakly, so the context closes once its users and devices are gone.
 */
#include "vesk/libusb/usb_library.h"

#include <libusb.h>

#include <map>
#include <mutex>

namespace vesk_core::vesk::libusb {

// Success and codes without a case of their own also print as Other, so the text cannot be turned
// back into a code.
void fmt_debug(util::DebugWriter& w, const LibusbErrorCode& error) {
  switch (error.code) {
    case LIBUSB_ERROR_IO: w.raw("Io"); return;
    case LIBUSB_ERROR_INVALID_PARAM: w.raw("InvalidParam"); return;
    case LIBUSB_ERROR_ACCESS: w.raw("Access"); return;
    case LIBUSB_ERROR_NO_DEVICE: w.raw("NoDevice"); return;
    case LIBUSB_ERROR_NOT_FOUND: w.raw("NotFound"); return;
    case LIBUSB_ERROR_BUSY: w.raw("Busy"); return;
    case LIBUSB_ERROR_TIMEOUT: w.raw("Timeout"); return;
    case LIBUSB_ERROR_OVERFLOW: w.raw("Overflow"); return;
    case LIBUSB_ERROR_PIPE: w.raw("Pipe"); return;
    case LIBUSB_ERROR_INTERRUPTED: w.raw("Interrupted"); return;
    case LIBUSB_ERROR_NO_MEM: w.raw("NoMem"); return;
    case LIBUSB_ERROR_NOT_SUPPORTED: w.raw("NotSupported"); return;
    default: w.raw("Other"); return;
  }
}

namespace {

// Declared ahead because the two classes need each other: a device holds its context, and the
// context's callback creates devices.
class SystemContext;

class SystemDevice final : public UsbDevice {
 public:
  // Devices keep their context open: the library must outlive every device reference.
  SystemDevice(std::shared_ptr<const SystemContext> context, libusb_device* device)
      : context_(std::move(context)), device_(libusb_ref_device(device)) {}
  // The destructor body runs before context_ is released, so the device reference is returned
  // before libusb_exit can run.
  ~SystemDevice() override { libusb_unref_device(device_); }

  util::Expected<DeviceDescription, int> describe() const override {
    libusb_device_descriptor descriptor;
    if (const int rc = libusb_get_device_descriptor(device_, &descriptor); rc != 0) return util::unexpected(rc);
    return DeviceDescription{libusb_get_bus_number(device_), libusb_get_device_address(device_),
                             descriptor.idVendor, descriptor.idProduct};
  }

 private:
  std::shared_ptr<const SystemContext> context_;
  libusb_device* device_;
};

// Must be owned by a shared_ptr, as open_context arranges; otherwise weak_from_this yields an
// empty pointer.
class SystemContext final : public UsbContext, public std::enable_shared_from_this<SystemContext> {
 public:
  explicit SystemContext(libusb_context* context) : context_(context) {}
  // targets_ is destroyed after this body, so the pointers libusb holds stay valid until
  // libusb_exit returns.
  ~SystemContext() override { libusb_exit(context_); }

  bool has_hotplug() const override { return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0; }

  util::Expected<HotplugHandle, int> register_hotplug(std::uint16_t vendor_id, std::uint16_t product_id,
                                                      HotplugCallbacks& callbacks) override {
    // On the heap, so the address given to libusb stays the same when ownership moves into
    // targets_.
    auto target = std::make_unique<Target>(Target{weak_from_this(), &callbacks});
    libusb_hotplug_callback_handle handle = 0;
    // Enumeration runs on_event inside this call, before the handle is stored. The mutex is
    // therefore taken only afterwards, and callbacks for attached devices do not run under it.
    const int rc = libusb_hotplug_register_callback(
        context_,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_ENUMERATE, vendor_id, product_id, LIBUSB_HOTPLUG_MATCH_ANY, &SystemContext::on_event,
        target.get(), &handle);
    if (rc != LIBUSB_SUCCESS) return util::unexpected(rc);
    std::lock_guard lock(mutex_);
    targets_.emplace(handle, std::move(target));
    return handle;
  }

  void deregister_hotplug(HotplugHandle handle) override {
    // Deregistered before the Target is erased; the reverse order would leave libusb with a
    // pointer to freed memory.
    libusb_hotplug_deregister_callback(context_, handle);
    std::lock_guard lock(mutex_);
    targets_.erase(handle);
  }

 private:
  struct Target {
    // Weak because the context owns its Targets: a strong reference would form a cycle and keep
    // the context open for good.
    std::weak_ptr<const SystemContext> context;
    HotplugCallbacks* callbacks;
  };

  static int LIBUSB_CALL on_event(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                                  void* user_data) {
    const auto* target = static_cast<const Target*>(user_data);
    try {
      // The wrapper takes its own device reference, so the receiver may keep it after the callback
      // returns.
      auto ref = std::make_shared<SystemDevice>(target->context.lock(), device);
      // Only arrivals and departures are registered for, so the other branch is a departure.
      if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        target->callbacks->device_arrived(std::move(ref));
      } else {
        target->callbacks->device_left(std::move(ref));
      }
    } catch (...) {
      // Nothing may unwind through the library; the event is lost.
    }
    return 0;  // stay registered
  }

  libusb_context* context_;
  std::mutex mutex_;
  std::map<HotplugHandle, std::unique_ptr<Target>> targets_;
};

class SystemLibrary final : public UsbLibrary {
 public:
  bool can_detach_kernel_driver() const override {
    return libusb_has_capability(LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER) != 0;
  }
  bool has_hotplug() const override { return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0; }
  util::Expected<std::shared_ptr<UsbContext>, int> open_context() override {
    libusb_context* context = nullptr;
    if (const int rc = libusb_init(&context); rc != 0) return util::unexpected(rc);
    return std::shared_ptr<UsbContext>(std::make_shared<SystemContext>(context));
  }
};

}  // namespace

UsbLibrary& real_usb_library() {
  // Built on first use; C++ makes this initialisation thread-safe.
  static SystemLibrary library;
  return library;
}

}  // namespace vesk_core::vesk::libusb
