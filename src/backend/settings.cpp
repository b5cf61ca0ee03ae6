/*
 * Holds one process-wide settings value that is written once under a mutex and then read without
 * it. While nothing is stored, vesk_settings falls back to the built-in values.
 */
#include "backend/settings.h"

#include <atomic>
#include <mutex>

namespace vesk_core::backend {

namespace {
std::mutex store_mutex;
VeskSettings stored_value;
std::atomic<bool> stored{false};
}  // namespace

void fmt_debug(util::DebugWriter& w, const VeskSettings& s) {
  w.record("VeskSettings")
      .field("use_bluetooth", s.use_bluetooth)
      .field("fw_updates", s.fw_updates)
      .field("auto_fw_update", s.auto_fw_update)
      .field("test_fw_updates", s.test_fw_updates)
      .field("use_tindrake", s.use_tindrake)
      .field("use_libusb", s.use_libusb)
      .field("use_usbhid", s.use_usbhid)
      .field("use_rozarorura", s.use_rozarorura)
      .finish();
}

bool store_vesk_settings(const VeskSettings& settings) {
  std::lock_guard lock(store_mutex);
  if (stored.load(std::memory_order_acquire)) return false;
  stored_value = settings;
  // The flag is raised after the value is complete; a reader that sees it with acquire therefore
  // also sees the whole value.
  stored.store(true, std::memory_order_release);
  return true;
}

std::optional<VeskSettings> stored_vesk_settings() {
  if (!stored.load(std::memory_order_acquire)) return std::nullopt;
  return stored_value;
}

VeskSettings vesk_settings() { return stored_vesk_settings().value_or(kBuiltInSettings); }

namespace testing {
// Lowers the flag but leaves the old value; the next store overwrites it, so no reader may still
// be copying then.
void reset_vesk_settings() {
  std::lock_guard lock(store_mutex);
  stored.store(false, std::memory_order_release);
}
}  // namespace testing

}  // namespace vesk_core::backend
