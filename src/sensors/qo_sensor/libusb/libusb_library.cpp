/*
 * Implements the service's USB interfaces on libusb-1.0, turning C return codes into expected
 * values and raw pointers into owning objects. The library object opens contexts, a context lists
 * devices or delivers them through hot-plug callbacks, a device opens handles, and a handle does
 * the transfers. Devices and handles share ownership of their context, so libusb_exit runs after
 * they have given back what they hold. Failures travel as plain libusb codes until
 * from_libusb_error turns one into a service error.
 */
#include "sensors/qo_sensor/libusb/usb_library.h"

// The one binding to libusb-1.0: the only file that includes its header.
#include <libusb.h>

#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace vesk_core::sensors::qo_sensor::libusb {

// Codes without a case of their own, 0 among them, come out as Other.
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

std::string libusb_error_text(int libusb_error) { return libusb_strerror(libusb_error); }

namespace {

// Ties the numbers written in the header to libusb's own, so callers can compare codes without
// including libusb.h; a difference stops the build.
static_assert(usb_error::Io == LIBUSB_ERROR_IO && usb_error::InvalidParam == LIBUSB_ERROR_INVALID_PARAM &&
              usb_error::Access == LIBUSB_ERROR_ACCESS && usb_error::NoDevice == LIBUSB_ERROR_NO_DEVICE &&
              usb_error::NotFound == LIBUSB_ERROR_NOT_FOUND && usb_error::Busy == LIBUSB_ERROR_BUSY &&
              usb_error::Timeout == LIBUSB_ERROR_TIMEOUT && usb_error::Overflow == LIBUSB_ERROR_OVERFLOW &&
              usb_error::Pipe == LIBUSB_ERROR_PIPE && usb_error::NotSupported == LIBUSB_ERROR_NOT_SUPPORTED &&
              usb_error::Other == LIBUSB_ERROR_OTHER);

// Time-outs are whole milliseconds of at least 1: libusb takes 0 as "no time-out".
unsigned int timeout_ms(Timeout timeout) {
  // Both limits are checked before the cast, since a negative count would wrap to a huge unsigned
  // wait: -5 becomes 1, 250 stays 250.
  const auto ms = timeout.count();
  if (ms < 1) return 1;
  if (ms > 0x7FFFFFFF) return 0x7FFFFFFF;
  return static_cast<unsigned int>(ms);
}

// libusb takes lengths as int, so a larger buffer is cut to 0x7FFFFFFF bytes and the transferred
// count tells the caller how far it got.
int length_of(std::size_t size) { return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size); }

// Owns one open libusb handle. The owner is held as a pointer to const void because the context
// class is defined further down; it still destroys the right type. The destructor body closes the
// handle before the members go, so the context is still open at that moment.
class SystemHandle final : public UsbDeviceHandle {
 public:
  SystemHandle(std::shared_ptr<const void> owner, libusb_device_handle* handle)
      : owner_(std::move(owner)), handle_(handle) {}
  ~SystemHandle() override { libusb_close(handle_); }

  util::Expected<bool, int> kernel_driver_active(std::uint8_t interface_number) override {
    const int rc = libusb_kernel_driver_active(handle_, interface_number);
    // libusb answers 1 for an active driver, 0 for none and a negative code for a failure.
    if (rc < 0) return util::unexpected(rc);
    return rc == 1;
  }
  util::Expected<void, int> detach_kernel_driver(std::uint8_t interface_number) override {
    return done(libusb_detach_kernel_driver(handle_, interface_number));
  }
  util::Expected<void, int> claim_interface(std::uint8_t interface_number) override {
    return done(libusb_claim_interface(handle_, interface_number));
  }
  util::Expected<void, int> release_interface(std::uint8_t interface_number) override {
    return done(libusb_release_interface(handle_, interface_number));
  }
  util::Expected<std::vector<std::uint8_t>, int> string_descriptor(std::uint8_t index,
                                                                   std::uint16_t language) override {
    // A descriptor states its length in one byte, so 255 bytes hold the longest one.
    std::vector<std::uint8_t> bytes(255);
    const int rc = libusb_get_string_descriptor(handle_, index, language, bytes.data(), length_of(bytes.size()));
    if (rc < 0) return util::unexpected(rc);
    bytes.resize(static_cast<std::size_t>(rc));
    return bytes;
  }
  TransferResult bulk_in(std::uint8_t endpoint, std::span<std::uint8_t> buffer, Timeout timeout) override {
    return bulk(endpoint, buffer.data(), buffer.size(), timeout);
  }
  TransferResult bulk_out(std::uint8_t endpoint, std::span<const std::uint8_t> bytes, Timeout timeout) override {
    // libusb does not write through the pointer of an OUT transfer.
    return bulk(endpoint, const_cast<std::uint8_t*>(bytes.data()), bytes.size(), timeout);
  }
  util::Expected<void, int> clear_halt(std::uint8_t endpoint) override {
    return done(libusb_clear_halt(handle_, endpoint));
  }
  util::Expected<std::size_t, int> control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                           std::uint16_t index, std::span<std::uint8_t> data,
                                           Timeout timeout) override {
    // The length field of a control request has 16 bits: 70000 bytes of data are cut to 65535 here
    // instead of wrapping to 4464.
    const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(data.size(), 0xFFFF));
    const int rc = libusb_control_transfer(handle_, request_type, request, value, index, data.data(), length,
                                           timeout_ms(timeout));
    if (rc < 0) return util::unexpected(rc);
    return static_cast<std::size_t>(rc);
  }

 private:
  // For calls whose only success value is 0.
  static util::Expected<void, int> done(int rc) {
    if (rc != 0) return util::unexpected(rc);
    return {};
  }
  TransferResult bulk(std::uint8_t endpoint, std::uint8_t* data, std::size_t size, Timeout timeout) {
    int transferred = 0;
    const int rc = libusb_bulk_transfer(handle_, endpoint, data, length_of(size), &transferred, timeout_ms(timeout));
    // The count is passed on even with an error, because a transfer that timed out may have moved
    // part of its data.
    return TransferResult{rc, transferred > 0 ? static_cast<std::size_t>(transferred) : 0};
  }

  std::shared_ptr<const void> owner_;  // keeps the library context open
  libusb_device_handle* handle_;
};

// The text of a sysfs attribute file, without its line end.
std::optional<std::string> read_attribute(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  // An empty file sets the end and fail bits but not the bad bit, so it gives an empty string, not
  // nullopt.
  if (in.bad()) return std::nullopt;
  return text;
}

class SystemContext;

// Takes its own libusb reference and drops it in the destructor, so a device stays valid after the
// list or callback it came from has released it. That happens before the context member is let go.
class SystemDevice final : public UsbDevice {
 public:
  // Devices keep their context open: the library must outlive every device reference.
  SystemDevice(std::shared_ptr<const SystemContext> context, libusb_device* device)
      : context_(std::move(context)), device_(libusb_ref_device(device)) {}
  ~SystemDevice() override { libusb_unref_device(device_); }

  util::Expected<DeviceDescription, int> describe() const override {
    libusb_device_descriptor descriptor;
    if (const int rc = libusb_get_device_descriptor(device_, &descriptor); rc != 0) return util::unexpected(rc);
    return DeviceDescription{libusb_get_bus_number(device_), libusb_get_device_address(device_),
                             descriptor.idVendor, descriptor.idProduct, descriptor.iSerialNumber,
                             descriptor.iProduct};
  }

  std::vector<std::uint8_t> port_numbers() const override {
    std::uint8_t ports[8] = {};  // USB allows at most 7 tiers below the root
    const int count = libusb_get_port_numbers(device_, ports, static_cast<int>(sizeof ports));
    // Zero is a root hub and a negative count is an error; both give an empty list.
    if (count <= 0) return {};
    return {ports, ports + count};
  }

  util::Expected<ConfigDescription, int> active_config() const override {
    libusb_config_descriptor* config = nullptr;
    if (const int rc = libusb_get_active_config_descriptor(device_, &config); rc != 0) return util::unexpected(rc);
    // Everything is copied out of libusb's tree, so the result stays valid once the tree is freed
    // below.
    ConfigDescription description{config->bConfigurationValue, {}};
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface& interface = config->interface[i];
      for (int a = 0; a < interface.num_altsetting; ++a) {
        const libusb_interface_descriptor& setting = interface.altsetting[a];
        // Alternate settings are flattened: an interface 0 with two settings gives two entries,
        // both numbered 0.
        InterfaceDescription entry{setting.bInterfaceNumber, setting.bAlternateSetting, {}};
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
          entry.endpoints.push_back({endpoint.bEndpointAddress, endpoint.bmAttributes, endpoint.wMaxPacketSize});
        }
        description.interfaces.push_back(std::move(entry));
      }
    }
    libusb_free_config_descriptor(config);
    return description;
  }

  // The kernel's copy of the serial string, read when the device was enumerated.
  std::optional<std::string> system_serial() const override {
    const auto ports = port_numbers();
    if (ports.empty()) return std::nullopt;
    // Follows the kernel's naming of bus, dash, then ports joined by dots: bus 1 with ports 2 and
    // 4 gives 1-2.4, read from /sys/bus/usb/devices/1-2.4/serial.
    std::string name = fmt::format("{}-{}", libusb_get_bus_number(device_), ports.front());
    for (std::size_t i = 1; i < ports.size(); ++i) name += fmt::format(".{}", ports[i]);
    return read_attribute("/sys/bus/usb/devices/" + name + "/serial");
  }

  util::Expected<std::unique_ptr<UsbDeviceHandle>, int> open() override {
    libusb_device_handle* handle = nullptr;
    if (const int rc = libusb_open(device_, &handle); rc != 0) return util::unexpected(rc);
    // The handle gets its own share of the context and so may outlive this device object.
    return std::unique_ptr<UsbDeviceHandle>(std::make_unique<SystemHandle>(context_, handle));
  }

 private:
  std::shared_ptr<const SystemContext> context_;
  libusb_device* device_;
};

// Owns the libusb context and the records its hot-plug callbacks point to. It must be held by a
// shared_ptr, because devices take their share through shared_from_this.
class SystemContext final : public UsbContext, public std::enable_shared_from_this<SystemContext> {
 public:
  explicit SystemContext(libusb_context* context) : context_(context) {}
  ~SystemContext() override { libusb_exit(context_); }

  bool has_hotplug() const override { return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0; }

  util::Expected<HotplugHandle, int> register_hotplug(std::uint16_t vendor_id, std::uint16_t product_id,
                                                      HotplugCallbacks& callbacks) override {
    // The reference is weak because the context stores this record itself: a strong one would form
    // a cycle and the context would never close.
    auto target = std::make_unique<Target>(Target{weak_from_this(), &callbacks});
    libusb_hotplug_callback_handle handle = 0;
    // With the enumerate flag, on_event runs inside this call for devices already attached, so the
    // record must be complete beforehand.
    const int rc = libusb_hotplug_register_callback(
        context_,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_ENUMERATE, vendor_id, product_id, LIBUSB_HOTPLUG_MATCH_ANY, &SystemContext::on_event,
        target.get(), &handle);
    if (rc != LIBUSB_SUCCESS) return util::unexpected(rc);
    std::lock_guard lock(mutex_);
    // Moving the unique_ptr leaves the record at the address libusb was given.
    targets_.emplace(handle, std::move(target));
    return handle;
  }

  void deregister_hotplug(HotplugHandle handle) override {
    // The library lets go of the callback before the record is erased, since on_event reads the
    // record through user_data.
    libusb_hotplug_deregister_callback(context_, handle);
    std::lock_guard lock(mutex_);
    targets_.erase(handle);
  }

  util::Expected<std::vector<UsbDevicePtr>, int> device_list() override {
    libusb_device** list = nullptr;
    const auto count = libusb_get_device_list(context_, &list);
    if (count < 0) return util::unexpected(static_cast<int>(count));
    std::vector<UsbDevicePtr> devices;
    devices.reserve(static_cast<std::size_t>(count));
    for (ssize_t i = 0; i < count; ++i) devices.push_back(std::make_shared<SystemDevice>(shared_from_this(), list[i]));
    // The 1 drops the list's reference on each device; the SystemDevice objects above have taken
    // their own.
    libusb_free_device_list(list, 1);
    return devices;
  }

 private:
  struct Target {
    std::weak_ptr<const SystemContext> context;
    HotplugCallbacks* callbacks;
  };

  static int LIBUSB_CALL on_event(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                                  void* user_data) {
    const auto* target = static_cast<const Target*>(user_data);
    try {
      // Takes a strong reference to the context, so a device waiting in a channel keeps it open.
      auto ref = std::make_shared<SystemDevice>(target->context.lock(), device);
      // Only arrival and departure were registered for, so anything else here is a departure.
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
  // Guards targets_ alone and is not held during calls into libusb, which can run callbacks.
  std::mutex mutex_;
  std::map<HotplugHandle, std::unique_ptr<Target>> targets_;
};

// Has no state of its own: capabilities are asked of libusb at each call, and each open_context
// makes a separate context.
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
  // Built on the first call, which C++ makes safe between threads, and shared by all callers.
  static SystemLibrary library;
  return library;
}

// Codes such as Busy and NoDevice can be told apart only by their text afterwards, so a caller
// that must react to them compares the raw code first.
wire::VeskError from_libusb_error(int code) {
  switch (code) {
    case LIBUSB_ERROR_INVALID_PARAM:
      return wire::VeskError::InvalidParameters();
    case LIBUSB_ERROR_TIMEOUT:
      return wire::VeskError::SensorReadTimeout(std::nullopt);
    default:
      return wire::VeskError::UsbLibusbError(libusb_strerror(code));
  }
}

}  // namespace vesk_core::sensors::qo_sensor::libusb
