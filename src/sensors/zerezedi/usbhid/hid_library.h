// The little of the HID library that the service uses: enumeration by vendor and
// product, opening a device by its path, one report written, one report read with a
// time-out. Failures carry the library's own text. Tests substitute a fake library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/debug_text.h"
#include "util/expected.h"

namespace vesk_core::sensors::zerezedi::usbhid {

enum class HidBusType : std::uint8_t { Unknown, Usb, Bluetooth, I2c, Spi };

void fmt_debug(util::DebugWriter& w, HidBusType bus);

// The library's record of one present HID device interface.
struct HidDeviceInfo {
  std::vector<std::uint8_t> path;            // without the terminating NUL
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;  // absent when the device gives none as text
  std::uint16_t release_number = 0;
  std::string manufacturer;
  std::string product;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  int interface_number = -1;
  HidBusType bus_type = HidBusType::Unknown;

  bool operator==(const HidDeviceInfo&) const = default;
};

// The vendor and product id, which is all the log lines show of a device.
void fmt_debug(util::DebugWriter& w, const HidDeviceInfo& info);

// The library's error text.
struct HidError {
  std::string text;
  bool operator==(const HidError&) const = default;
};

template <class T>
using HidResult = util::Expected<T, HidError>;

// One open device; closed when destroyed (never fails, unplugged too). Used by one
// thread at a time. A stalled or failed input transfer is handled by the kernel's HID
// driver and only leaves a report missing; an unplugged device fails every call.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Writes one output report, its first byte the report id; the byte count written.
  // An error (unplugged, a stalled or timed-out output report) carries the system's
  // text of it.
  virtual HidResult<std::size_t> write(std::span<const std::uint8_t> report) = 0;
  // Reads one input report into `buffer`, waiting at most `timeout_ms`; 0 bytes when
  // none arrived in time (a lost report too). Unplugged: an error with the library's text.
  virtual HidResult<std::size_t> read_timeout(std::span<std::uint8_t> buffer, int timeout_ms) = 0;
};
using HidDevicePtr = std::unique_ptr<HidDevice>;

class HidLibrary {
 public:
  virtual ~HidLibrary() = default;
  // Initialises the library for the process; repeated calls are harmless.
  virtual HidResult<void> init() = 0;
  // The present devices with these ids, in the library's order (0: any); none present
  // is an empty list, not an error. A device unplugged meanwhile is just not listed.
  virtual HidResult<std::vector<HidDeviceInfo>> enumerate(std::uint16_t vendor_id, std::uint16_t product_id) = 0;
  // Opens the device at the path enumerate gave; a node gone since (unplugged) or one
  // that cannot be opened: an error with the library's text.
  virtual HidResult<HidDevicePtr> open_path(std::span<const std::uint8_t> path) = 0;
};

// The system's hidapi (hidraw backend). Initialised once per process; it is shut
// down only once nothing uses it, never under an open device.
HidLibrary& real_hid_library();

}  // namespace vesk_core::sensors::zerezedi::usbhid
