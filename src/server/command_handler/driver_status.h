// Moved to vesk/driver_status.h; this header stays for one transition.
#pragma once

#include "vesk/driver_status.h"

namespace vesk_core::server::command_handler {
using vesk::detect_driver_installed;
using vesk::driver_install_state;
using vesk::driver_status;
using vesk::DriverStatus;
using vesk::kQoProductId;
using vesk::kQoUdevRuleFile;
using vesk::kQoVendorId;
using vesk::post_driver_status_to_ui;
using vesk::set_driver_install_state;
using vesk::windows_version;
using vesk::windows_version_from;
}  // namespace vesk_core::server::command_handler
