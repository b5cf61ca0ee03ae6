// The little of the USB library that the service uses: two capability queries, a
// library context of its own, and hot-plug callbacks registered with enumeration.
// Tests substitute a scripted library.
#pragma once

#include <cstdint>
#include <memory>

#include "util/debug_text.h"
#include "util/expected.h"

namespace vesk_core::vesk::libusb {

// A library error code in log lines, by the name of its kind: Io, NotFound, ...
struct LibusbErrorCode {
  int code;
};
void fmt_debug(util::DebugWriter& w, const LibusbErrorCode& error);

struct DeviceDescription {
  std::uint8_t bus_number = 0;
  std::uint8_t address = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

// A device as the library reports it; keeps the library's reference while it lives.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  // Bus, address and ids; the library's error code when the descriptor cannot be read.
  virtual util::Expected<DeviceDescription, int> describe() const = 0;
};
using UsbDevicePtr = std::shared_ptr<UsbDevice>;

// What the library calls for hot-plug events, on the thread that registers (for the
// devices already attached) or that runs the library's event handling.
class HotplugCallbacks {
 public:
  virtual ~HotplugCallbacks() = default;
  virtual void device_arrived(UsbDevicePtr device) = 0;
  virtual void device_left(UsbDevicePtr device) = 0;
};

using HotplugHandle = int;

// One library context; closed when the last reference goes.
class UsbContext {
 public:
  virtual ~UsbContext() = default;
  virtual bool has_hotplug() const = 0;
  // Registers for arrival and departure of vendor:product devices of any class, with
  // enumeration: devices already attached are reported as arrivals before this
  // returns. The callbacks must outlive the registration. The library's error code on
  // failure.
  virtual util::Expected<HotplugHandle, int> register_hotplug(std::uint16_t vendor_id, std::uint16_t product_id,
                                                              HotplugCallbacks& callbacks) = 0;
  virtual void deregister_hotplug(HotplugHandle handle) = 0;
};

class UsbLibrary {
 public:
  virtual ~UsbLibrary() = default;
  virtual bool can_detach_kernel_driver() const = 0;
  virtual bool has_hotplug() const = 0;
  virtual util::Expected<std::shared_ptr<UsbContext>, int> open_context() = 0;
};

// The system's libusb-1.0.
UsbLibrary& real_usb_library();

}  // namespace vesk_core::vesk::libusb
