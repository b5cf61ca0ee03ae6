// The HID library binding: the one file that sees hidapi.
#include <hidapi/hidapi.h>

#include <memory>
#include <mutex>

#include "sensors/zerezedi/usbhid/hid_library.h"
#include "util/byte_text.h"
#include "util/try.h"
#include "util/utf8.h"

namespace vesk_core::sensors::zerezedi::usbhid {

namespace {

// The library's texts are wide strings (code points on this system).
std::string utf8_from_wide(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != L'\0'; ++text) util::append_utf8(out, static_cast<char32_t>(*text));
  return out;
}

HidError error_of(hid_device* device, const char* fallback) {
  std::string text = utf8_from_wide(hid_error(device));
  return HidError{text.empty() ? std::string(fallback) : std::move(text)};
}

HidBusType bus_type_of(hid_bus_type bus) {
  switch (bus) {
    case HID_API_BUS_USB: return HidBusType::Usb;
    case HID_API_BUS_BLUETOOTH: return HidBusType::Bluetooth;
    case HID_API_BUS_I2C: return HidBusType::I2c;
    case HID_API_BUS_SPI: return HidBusType::Spi;
    default: return HidBusType::Unknown;
  }
}

HidDeviceInfo info_of(const hid_device_info& raw) {
  HidDeviceInfo info;
  if (raw.path != nullptr) {
    const auto bytes = util::as_bytes(raw.path);
    info.path.assign(bytes.begin(), bytes.end());
  }
  info.vendor_id = raw.vendor_id;
  info.product_id = raw.product_id;
  if (raw.serial_number != nullptr) info.serial_number = utf8_from_wide(raw.serial_number);
  info.release_number = raw.release_number;
  info.manufacturer = utf8_from_wide(raw.manufacturer_string);
  info.product = utf8_from_wide(raw.product_string);
  info.usage_page = raw.usage_page;
  info.usage = raw.usage;
  info.interface_number = raw.interface_number;
  info.bus_type = bus_type_of(raw.bus_type);
  return info;
}

// The initialised library. Every open device keeps it alive, so it is shut down only
// after the last device has closed, however the process ends.
class LibrarySession {
 public:
  LibrarySession() = default;
  LibrarySession(const LibrarySession&) = delete;
  LibrarySession& operator=(const LibrarySession&) = delete;
  ~LibrarySession() { hid_exit(); }
};

// The library keeps its last error text in one shared place for calls without a
// device, so those calls take turns.
std::mutex& library_mutex() {
  static std::mutex mutex;
  return mutex;
}

class HidapiDevice final : public HidDevice {
 public:
  HidapiDevice(hid_device* device, std::shared_ptr<LibrarySession> session)
      : device_(device), session_(std::move(session)) {}
  HidapiDevice(const HidapiDevice&) = delete;
  HidapiDevice& operator=(const HidapiDevice&) = delete;
  ~HidapiDevice() override { hid_close(device_); }

  HidResult<std::size_t> write(std::span<const std::uint8_t> report) override {
    const int n = hid_write(device_, report.data(), report.size());
    if (n < 0) return util::unexpected(error_of(device_, "hid_write failed"));
    return static_cast<std::size_t>(n);
  }

  HidResult<std::size_t> read_timeout(std::span<std::uint8_t> buffer, int timeout_ms) override {
    const int n = hid_read_timeout(device_, buffer.data(), buffer.size(), timeout_ms);
    if (n < 0) return util::unexpected(error_of(device_, "hid_read_timeout failed"));
    return static_cast<std::size_t>(n);
  }

 private:
  hid_device* device_;
  std::shared_ptr<LibrarySession> session_;
};

class HidapiLibrary final : public HidLibrary {
 public:
  HidResult<void> init() override {
    std::lock_guard lock(library_mutex());
    return init_locked();
  }

  HidResult<std::vector<HidDeviceInfo>> enumerate(std::uint16_t vendor_id, std::uint16_t product_id) override {
    std::lock_guard lock(library_mutex());
    VESK_TRY(init_locked());
    // Every device is listed and the ids are compared here, on the ids the records
    // carry, so what is kept always agrees with what the records say.
    hid_device_info* list = hid_enumerate(0, 0);
    // No list means no device or a failure; only the error text tells them apart.
    if (list == nullptr) {
      std::string text = utf8_from_wide(hid_error(nullptr));
      if (text.empty() || text == "Success" || text.starts_with("No HID devices")) return std::vector<HidDeviceInfo>{};
      return util::unexpected(HidError{std::move(text)});
    }
    std::vector<HidDeviceInfo> out;
    for (const hid_device_info* at = list; at != nullptr; at = at->next) {
      if ((vendor_id == 0 || at->vendor_id == vendor_id) && (product_id == 0 || at->product_id == product_id)) {
        out.push_back(info_of(*at));
      }
    }
    hid_free_enumeration(list);
    return out;
  }

  HidResult<HidDevicePtr> open_path(std::span<const std::uint8_t> path) override {
    std::lock_guard lock(library_mutex());
    VESK_TRY(init_locked());
    const std::string text(path.begin(), path.end());
    hid_device* device = hid_open_path(text.c_str());
    if (device == nullptr) return util::unexpected(error_of(nullptr, "hid_open_path failed"));
    return HidDevicePtr(std::make_unique<HidapiDevice>(device, session_));
  }

 private:
  HidResult<void> init_locked() {
    if (session_) return {};
    if (hid_init() != 0) return util::unexpected(error_of(nullptr, "hid_init failed"));
    session_ = std::make_shared<LibrarySession>();
    return {};
  }

  std::shared_ptr<LibrarySession> session_;
};

}  // namespace

HidLibrary& real_hid_library() {
  static HidapiLibrary library;
  return library;
}

}  // namespace vesk_core::sensors::zerezedi::usbhid
