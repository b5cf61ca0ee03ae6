#include "app/backend_contexts.h"

#include "vesk/libusb/context.h"
#include "vesk/tindrake/context.h"
#include "vesk/usbhid/hid_context.h"
#include "vesk/usbhid/hid_library.h"

namespace vesk_core {

vesk::BackendContextFactory system_context_factory() {
  using wire::Result;
  using vesk::TransportContext;
  using vesk::VeskSettings;
  using Barrier = device_sync::UsbSofBarrier;
  // In this order: the libusb hot-plug registration is switched first, and the scans
  // list Ze Rezedi sensors before Qo sensors.
  return {
      {&VeskSettings::use_libusb,
       [](const Barrier& barrier) { return vesk::as_transport(vesk::libusb::LibusbContext::create(barrier)); }},
      {&VeskSettings::use_usbhid,
       [](const Barrier&) {
         return vesk::as_transport(vesk::usbhid::HidContext::create(vesk::usbhid::real_hid_library()));
       }},
      {&VeskSettings::use_tindrake,
       [](const Barrier& barrier) -> Result<std::unique_ptr<TransportContext>> {
         return std::make_unique<vesk::tindrake::TindrakeUsbContext>(barrier);
       }},
  };
}

}  // namespace vesk_core
