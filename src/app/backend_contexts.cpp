#include "app/backend_contexts.h"

#include "backend/libusb/context.h"
#include "backend/tindrake/context.h"
#include "backend/usbhid/hid_context.h"
#include "backend/usbhid/hid_library.h"

namespace vesk_core {

backend::BackendContextFactory system_context_factory() {
  using wire::Result;
  using backend::TransportContext;
  using backend::VeskSettings;
  using Barrier = device_sync::UsbSofBarrier;
  // In this order: the libusb hot-plug registration is switched first, and the scans
  // list Ze Rezedi sensors before Qo sensors.
  return {
      {&VeskSettings::use_libusb,
       [](const Barrier& barrier) { return backend::as_transport(backend::libusb::LibusbContext::create(barrier)); }},
      {&VeskSettings::use_usbhid,
       [](const Barrier&) {
         return backend::as_transport(backend::usbhid::HidContext::create(backend::usbhid::real_hid_library()));
       }},
      {&VeskSettings::use_tindrake,
       [](const Barrier& barrier) -> Result<std::unique_ptr<TransportContext>> {
         return std::make_unique<backend::tindrake::TindrakeUsbContext>(barrier);
       }},
  };
}

}  // namespace vesk_core
