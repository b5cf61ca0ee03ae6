// What the service knows of the Qo sensors' driver: on this system "installed" means
// this user can open the sensors, through the project's udev rule or because an
// attached sensor's device node is open to the user. The knowledge is process-wide;
// once the driver is known to be installed it stays so.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/ui_event.h"
#include "platform/usb_device_access.h"
#include "wire/qo/usb_ids.h"
#include "wire/records.h"

namespace vesk_core::backend {


// Shipped in packaging/udev/.
inline constexpr std::string_view kQoUdevRuleFile = "70-vesk-qo-sensor.rules";

// The Windows version clients are told of: the major version below 10, otherwise 11
// from build 22000 on and 10 before.
std::uint32_t windows_version_from(std::uint32_t major, std::uint32_t build);

// The driver install state and the Windows version clients are told of. Reads and
// writes never wait.
class DriverStatus {
 public:
  wire::DriverInstallState driver_install_state() const { return state_.load(std::memory_order_acquire); }
  void set_driver_install_state(wire::DriverInstallState state) { state_.store(state, std::memory_order_release); }
  // 0 on this system, which has no Windows version.
  std::uint32_t windows_version() const { return windows_version_.load(std::memory_order_acquire); }

  // Installed or NotInstalled, stored. Once Installed, answers so without looking.
  wire::DriverInstallState detect_driver_installed(const platform::UsbDeviceAccess& access);

 private:
  std::atomic<wire::DriverInstallState> state_{wire::DriverInstallState::NotChecked};
  std::atomic<std::uint32_t> windows_version_{0};
};

// The process-wide driver status.
DriverStatus& driver_status();

wire::DriverInstallState driver_install_state();
void set_driver_install_state(wire::DriverInstallState state);
std::uint32_t windows_version();
wire::DriverInstallState detect_driver_installed(
    const platform::UsbDeviceAccess& access = platform::system_usb_device_access());

// Tells the tray: NotInstalled shows the driver problem, Installed clears it, the
// other states post nothing. A failed post is logged.
void post_driver_status_to_ui(const UiEventProxy& ui_events, wire::DriverInstallState state);

}  // namespace vesk_core::backend
