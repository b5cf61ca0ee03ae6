/*
 * Writes a bus type as its bare enumerator name and a device as a named record, both into the
 * debug writer the caller passes.
 */
#include "sensors/zerezedi/usbhid/hid_library.h"

namespace vesk_core::sensors::zerezedi::usbhid {

void fmt_debug(util::DebugWriter& w, HidBusType bus) {
  switch (bus) {
    case HidBusType::Unknown: w.raw("Unknown"); return;
    case HidBusType::Usb: w.raw("Usb"); return;
    case HidBusType::Bluetooth: w.raw("Bluetooth"); return;
    case HidBusType::I2c: w.raw("I2c"); return;
    case HidBusType::Spi: w.raw("Spi"); return;
  }
  // Every case above returns, so this is reached only by a value outside the enumerators.
  w.raw("Unknown");
}

void fmt_debug(util::DebugWriter& w, const HidDeviceInfo& info) {
  w.record("HidDeviceInfo").field("vendor_id", info.vendor_id).field("product_id", info.product_id).finish();
}

}  // namespace vesk_core::sensors::zerezedi::usbhid
