// USB device access as the test sets it, counting how often it is asked.
#pragma once

#include <atomic>
#include <string>

#include "platform/usb_device_access.h"
#include "wire/qo/usb_ids.h"

namespace vesk_test {

class FakeUsbDeviceAccess final : public vesk_core::platform::UsbDeviceAccess {
 public:
  bool rule_installed = false;
  bool device_accessible = false;
  mutable std::atomic<int> questions{0};
  mutable std::string asked_rule;

  bool udev_rule_installed(std::string_view file_name) const override {
    ++questions;
    asked_rule = file_name;
    return rule_installed;
  }
  bool attached_device_accessible(std::uint16_t vendor_id, std::uint16_t product_id) const override {
    ++questions;
    return device_accessible && vendor_id == vesk_core::wire::qo::kQoVendorId && product_id == vesk_core::wire::qo::kQoProductId;
  }
};

}  // namespace vesk_test
