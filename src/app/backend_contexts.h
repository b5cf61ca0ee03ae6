// The transport contexts of the running service: the one place that names the
// concrete Qo (Tindrake, libusb) and Ze Rezedi (HID) contexts.
#pragma once

#include "backend/backend.h"

namespace vesk_core {

// Qo sensors through libusb (Tindrake) and, when use_usbhid is on, Ze Rezedi sensors
// through the HID library, whose failure to initialise fails the backend's start.
backend::BackendContextFactory system_context_factory();

}  // namespace vesk_core
