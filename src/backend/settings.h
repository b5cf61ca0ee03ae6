// The service's whole configuration: eight switches fixed in the program.
#pragma once

#include <optional>

#include "util/debug_text.h"

namespace vesk_core::backend {

struct VeskSettings {
  bool use_bluetooth = false;
  bool fw_updates = true;
  bool auto_fw_update = false;
  bool test_fw_updates = false;
  bool use_tindrake = true;
  bool use_libusb = true;
  bool use_usbhid = false;
  bool use_rozarorura = false;

  bool operator==(const VeskSettings&) const = default;
};

// The values the program fixes at start-up. use_usbhid is false unless the build
// was configured with VESK_USE_USBHID=ON.
extern const VeskSettings kBuiltInSettings;

void fmt_debug(util::DebugWriter& w, const VeskSettings& settings);

// The stored settings (vesk_settings()): filled once at start-up, never changed afterwards.
// Stores `settings` if nothing is stored yet; false when a value is already there.
bool store_vesk_settings(const VeskSettings& settings);
// The stored settings, or nothing before start-up stored them. Lock-free.
std::optional<VeskSettings> stored_vesk_settings();
// What every reader acts on: the stored settings, or the built-in values while
// nothing is stored (so an empty store never means anything the built-in values don't).
VeskSettings vesk_settings();

namespace testing {
// Empties the stored settings again; for tests only.
void reset_vesk_settings();
}  // namespace testing

}  // namespace vesk_core::backend
