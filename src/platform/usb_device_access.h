// Whether this user can open USB devices of one kind: a udev rule of the project that
// grants access is installed, or an attached device's node is readable and writable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace vesk_core::platform {

class UsbDeviceAccess {
 public:
  virtual ~UsbDeviceAccess() = default;
  // A rule file of this name is in one of the system's udev rule folders.
  virtual bool udev_rule_installed(std::string_view file_name) const = 0;
  // An attached vendor:product device has a node this user can read and write.
  virtual bool attached_device_accessible(std::uint16_t vendor_id, std::uint16_t product_id) const = 0;
};

// Where the system keeps what the checks read.
struct UsbSystemPaths {
  std::vector<std::filesystem::path> rule_folders{"/etc/udev/rules.d", "/run/udev/rules.d",
                                                  "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                                                  "/lib/udev/rules.d"};
  std::filesystem::path sysfs_devices{"/sys/bus/usb/devices"};
  std::filesystem::path device_nodes{"/dev/bus/usb"};
};

class SystemUsbDeviceAccess final : public UsbDeviceAccess {
 public:
  explicit SystemUsbDeviceAccess(UsbSystemPaths paths = {}) : paths_(std::move(paths)) {}
  bool udev_rule_installed(std::string_view file_name) const override;
  bool attached_device_accessible(std::uint16_t vendor_id, std::uint16_t product_id) const override;

 private:
  UsbSystemPaths paths_;
};

const UsbDeviceAccess& system_usb_device_access();

}  // namespace vesk_core::platform
