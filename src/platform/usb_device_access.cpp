/*
 * Answers two questions from the file system: whether a named udev rule file is installed, and
 * whether a matching attached device has a node this user can read and write. Both checks take
 * their folders from `paths_` and use error codes, so a missing folder counts as a no. No device
 * is opened.
 */
#include "platform/usb_device_access.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace vesk_core::platform {

namespace {

// The number in a one-line sysfs attribute, read in `base`.
std::optional<unsigned> read_attribute(const std::filesystem::path& file, int base) {
  std::ifstream in(file);
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Text after the number is tolerated; an empty line, one with no leading digit or a number too
  // large for `unsigned` gives nothing.
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

}  // namespace

bool SystemUsbDeviceAccess::udev_rule_installed(std::string_view file_name) const {
  std::error_code error;
  for (const auto& folder : paths_.rule_folders) {
    if (std::filesystem::is_regular_file(folder / file_name, error)) return true;
  }
  return false;
}

bool SystemUsbDeviceAccess::attached_device_accessible(std::uint16_t vendor_id, std::uint16_t product_id) const {
  std::error_code error;
  for (std::filesystem::directory_iterator it(paths_.sysfs_devices, error), end; !error && it != end;
       it.increment(error)) {
    const auto& device = it->path();
    // USB interfaces are listed beside the devices and have no idVendor; an empty optional differs
    // from any number, so they are passed over.
    if (read_attribute(device / "idVendor", 16) != vendor_id ||
        read_attribute(device / "idProduct", 16) != product_id) {
      continue;
    }
    const auto bus = read_attribute(device / "busnum", 10);
    const auto address = read_attribute(device / "devnum", 10);
    if (!bus || !address) continue;
    // Bus 1 and address 12 give 001/012 below `device_nodes`.
    const auto node = paths_.device_nodes / fmt::format("{:03}", *bus) / fmt::format("{:03}", *address);
    if (::access(node.c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

const UsbDeviceAccess& system_usb_device_access() {
  static const SystemUsbDeviceAccess access;
  return access;
}

}  // namespace vesk_core::platform
