// The HID library (hidapi), initialised once per process before any HID context.
#pragma once

#include "vesk/error.h"

namespace vesk_core::vesk {

// Initialises the library; HidApiErrorString with the library's text when it cannot.
// Repeated calls are harmless.
Result<void> init_hid_library();

}  // namespace vesk_core::vesk
