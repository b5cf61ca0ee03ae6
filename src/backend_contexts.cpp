/*
 * Builds the factory that creates the USB contexts: three lambdas without captures, each making
 * one kind of context when it is called, so that no context exists yet when the factory is
 * returned.
 */
#include "backend_contexts.h"

#include "vesk/tindrake/context.h"
#include "vesk/usbhid/hid_context.h"
#include "vesk/usbhid/hid_library.h"

namespace vesk_core {

vesk::BackendContextFactory system_context_factory() {
  vesk::BackendContextFactory factory;
  factory.make_tindrake = [](const device_sync::UsbSofBarrier& barrier) -> std::unique_ptr<vesk::TindrakeContext> {
    return std::make_unique<vesk::tindrake::TindrakeUsbContext>(barrier);
  };
  factory.make_libusb = [](const device_sync::UsbSofBarrier& barrier) {
    return vesk::libusb::LibusbContext::create(barrier);
  };
  factory.make_usbhid = []() -> vesk::Result<std::unique_ptr<vesk::UsbHidContext>> {
    auto context = vesk::usbhid::HidContext::create(vesk::usbhid::real_hid_library());
    if (!context) return vesk::fail(std::move(context).error());
    // Moves the created context into a pointer to the interface type, which the lambda's declared
    // result needs.
    return std::unique_ptr<vesk::UsbHidContext>(std::move(*context));
  };
  return factory;
}

}  // namespace vesk_core
