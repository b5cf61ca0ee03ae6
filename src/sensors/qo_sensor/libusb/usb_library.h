// The little of the USB library that the service uses: two capability queries, a
// library context of its own, hot-plug callbacks registered with enumeration, and
// for Qo sensors the device list, descriptors and synchronous transfers.
// Tests substitute a scripted library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/debug_text.h"
#include "util/expected.h"
#include "wire/error.h"

namespace vesk_core::sensors::qo_sensor::libusb {

// A library error code in log lines, by the name of its kind: Io, NotFound, ...
struct LibusbErrorCode {
  int code;
};
void fmt_debug(util::DebugWriter& w, const LibusbErrorCode& error);

// The library's error codes that callers tell apart.
namespace usb_error {
inline constexpr int Io = -1;
inline constexpr int InvalidParam = -2;
inline constexpr int Access = -3;
inline constexpr int NoDevice = -4;
inline constexpr int NotFound = -5;
inline constexpr int Busy = -6;
inline constexpr int Timeout = -7;
inline constexpr int Overflow = -8;
inline constexpr int Pipe = -9;
inline constexpr int NotSupported = -12;
inline constexpr int Other = -99;
}  // namespace usb_error

struct DeviceDescription {
  std::uint8_t bus_number = 0;
  std::uint8_t address = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t serial_index = 0;  // iSerialNumber; 0: the device has no serial string
  std::uint8_t product_index = 0;  // iProduct; 0: the device has no product string
};

struct EndpointDescription {
  std::uint8_t address = 0;     // bit 7 set: IN
  std::uint8_t attributes = 0;  // bits 0-1: transfer type (2 = bulk)
  std::uint16_t max_packet_size = 0;

  bool is_bulk() const { return (attributes & 0x03) == 0x02; }
  bool is_in() const { return (address & 0x80) != 0; }
};

struct InterfaceDescription {
  std::uint8_t number = 0;
  std::uint8_t alternate_setting = 0;
  std::vector<EndpointDescription> endpoints;
};

// The active configuration, from the descriptors the system keeps (no device I/O).
struct ConfigDescription {
  std::uint8_t configuration_value = 0;
  std::vector<InterfaceDescription> interfaces;
};

// What a bulk transfer moved before it ended; `error` 0 when it completed. A
// time-out (Timeout) can still have moved some bytes. The faults of a link: Pipe, a
// stall, until clear_halt; Io or Overflow, a transfer lost on the link (a transaction
// error, babble); NoDevice, unplugged (every later call fails so too).
struct TransferResult {
  int error = 0;
  std::size_t transferred = 0;
};

using Timeout = std::chrono::milliseconds;

// An open device. Closing (the destructor) releases nothing claimed: the owner
// releases its interface first.
class UsbDeviceHandle {
 public:
  virtual ~UsbDeviceHandle() = default;
  virtual util::Expected<bool, int> kernel_driver_active(std::uint8_t interface_number) = 0;
  virtual util::Expected<void, int> detach_kernel_driver(std::uint8_t interface_number) = 0;
  // Exclusive: fails with Busy while another handle or process holds the interface.
  virtual util::Expected<void, int> claim_interface(std::uint8_t interface_number) = 0;
  virtual util::Expected<void, int> release_interface(std::uint8_t interface_number) = 0;
  // A string descriptor as the device sends it, its 2-byte header included.
  virtual util::Expected<std::vector<std::uint8_t>, int> string_descriptor(std::uint8_t index,
                                                                           std::uint16_t language) = 0;
  virtual TransferResult bulk_in(std::uint8_t endpoint, std::span<std::uint8_t> buffer, Timeout timeout) = 0;
  virtual TransferResult bulk_out(std::uint8_t endpoint, std::span<const std::uint8_t> bytes, Timeout timeout) = 0;
  // Ends a stall (halt) of a bulk endpoint: every transfer on it fails with Pipe until then.
  virtual util::Expected<void, int> clear_halt(std::uint8_t endpoint) = 0;
  // A control request on endpoint 0; the bytes moved in the data stage.
  virtual util::Expected<std::size_t, int> control(std::uint8_t request_type, std::uint8_t request,
                                                   std::uint16_t value, std::uint16_t index,
                                                   std::span<std::uint8_t> data, Timeout timeout) = 0;
};

// A device as the library reports it; keeps the library's reference while it lives.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  // Bus, address and ids; the library's error code when the descriptor cannot be read.
  virtual util::Expected<DeviceDescription, int> describe() const = 0;
  // Port numbers from the root hub down; empty for a root hub.
  virtual std::vector<std::uint8_t> port_numbers() const = 0;
  virtual util::Expected<ConfigDescription, int> active_config() const = 0;
  // The serial number the system read when the device arrived, when it keeps one.
  virtual std::optional<std::string> system_serial() const = 0;
  virtual util::Expected<std::unique_ptr<UsbDeviceHandle>, int> open() = 0;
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
  // Every device attached now.
  virtual util::Expected<std::vector<UsbDevicePtr>, int> device_list() = 0;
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

// The library's text of an error code.
std::string libusb_error_text(int libusb_error);

// A libusb error code: invalid parameter and time-out keep their meaning, the rest
// become UsbLibusbError with the library's text.
wire::VeskError from_libusb_error(int libusb_error);

}  // namespace vesk_core::sensors::qo_sensor::libusb
