/*
 * Pairs each transport switch in the settings with a function that makes the matching context.
 * Building the table opens nothing: a context is made when its entry's function is called.
 */
#include "app/backend_contexts.h"

#include "sensors/qo_sensor/libusb/context.h"
#include "sensors/qo_sensor/tindrake/context.h"
#include "sensors/zerezedi/usbhid/hid_context.h"
#include "sensors/zerezedi/usbhid/hid_library.h"

namespace vesk_core {

backend::BackendContextFactory system_context_factory() {
  using wire::Result;
  using backend::TransportContext;
  using backend::VeskSettings;
  using Barrier = device_sync::UsbSofBarrier;
  namespace libusb = sensors::qo_sensor::libusb;
  namespace tindrake = sensors::qo_sensor::tindrake;
  namespace usbhid = sensors::zerezedi::usbhid;
  // In this order: the libusb hot-plug registration is switched first, and the scans
  // list Ze Rezedi sensors before Qo sensors.
  return {
      {&VeskSettings::use_libusb,
       [](const Barrier& barrier) { return backend::as_transport(libusb::LibusbContext::create(barrier)); }},
      {&VeskSettings::use_usbhid,
       [](const Barrier&) {
         // Made without the barrier; the unnamed parameter is there for the signature the entries
         // share.
         return backend::as_transport(usbhid::HidContext::create(usbhid::real_hid_library()));
       }},
      {&VeskSettings::use_tindrake,
       [](const Barrier& barrier) -> Result<std::unique_ptr<TransportContext>> {
         // Without the trailing return type the lambda would return a unique_ptr to the concrete
         // class instead of a Result.
         return std::make_unique<tindrake::TindrakeUsbContext>(barrier);
       }},
  };
}

}  // namespace vesk_core
