/*
 * Works out whether this user can open the Qo sensors, keeps the answer in one process-wide atomic
 * state, and turns a state into a tray event. Detection writes the state, and the free functions
 * reach the same shared object through driver_status(). Posting is a separate step: the caller
 * passes the state to show, and detection by itself posts nothing.
 */
#include "backend/driver_status.h"

#include <optional>

#include "log/log.h"

namespace vesk_core::backend {

using wire::DriverInstallState;

namespace {
constexpr std::string_view log_target = "vesk_core::server::command_handler";
}  // namespace

std::uint32_t windows_version_from(std::uint32_t major, std::uint32_t build) {
  if (major < 10) return major;
  // Windows 11 still reports major version 10, so the build decides: 21999 gives 10 and 22000
  // gives 11.
  return build >= 22000 ? 11 : 10;
}

DriverInstallState DriverStatus::detect_driver_installed(const platform::UsbDeviceAccess& access) {
  windows_version_.store(0, std::memory_order_release);
  if (driver_install_state() == DriverInstallState::Installed) return DriverInstallState::Installed;

  using wire::qo::kQoProductId;
  using wire::qo::kQoVendorId;
  // Either sign is enough, and the attached devices are probed only when the rule file is not
  // found.
  if (access.udev_rule_installed(kQoUdevRuleFile) || access.attached_device_accessible(kQoVendorId, kQoProductId)) {
    set_driver_install_state(DriverInstallState::Installed);
    return DriverInstallState::Installed;
  }
  // Never replaces an Installed that another thread stored meanwhile.
  DriverInstallState seen = driver_install_state();
  // A failed exchange reloads seen with the current value, so if another thread has just stored
  // Installed the loop ends and that is returned. A spurious failure of the weak form goes round
  // again.
  while (seen != DriverInstallState::Installed &&
         !state_.compare_exchange_weak(seen, DriverInstallState::NotInstalled, std::memory_order_acq_rel)) {
  }
  return seen == DriverInstallState::Installed ? seen : DriverInstallState::NotInstalled;
}

DriverStatus& driver_status() {
  static DriverStatus status;
  return status;
}

DriverInstallState driver_install_state() { return driver_status().driver_install_state(); }
void set_driver_install_state(DriverInstallState state) { driver_status().set_driver_install_state(state); }
std::uint32_t windows_version() { return driver_status().windows_version(); }
DriverInstallState detect_driver_installed(const platform::UsbDeviceAccess& access) {
  return driver_status().detect_driver_installed(access);
}

namespace {
std::optional<UiEvent> tray_event_for(DriverInstallState state) {
  switch (state) {
    case DriverInstallState::NotInstalled: return UiEvent::HandlerError(UiErrorKind::TindrakeDriverRequired);
    case DriverInstallState::Installed: return UiEvent::HandlerErrorResolved(UiErrorKind::TindrakeDriverRequired);
    case DriverInstallState::NotChecked:
    case DriverInstallState::NotRequired: break;
  }
  return std::nullopt;
}
}  // namespace

void post_driver_status_to_ui(const UiEventProxy& ui_events, DriverInstallState state) {
  const auto event = tray_event_for(state);
  if (!event) return;
  if (auto posted = ui_events.post(*event); !posted) {
    VLOG_ERROR("Failed to send event to UI: {}", util::dbg(posted.error()));
  }
}

}  // namespace vesk_core::backend
