#include "tray/tray_texts.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/app_info.h"

namespace vesk_core::tray {

std::string tray_error_text(UiErrorKind kind, const ServerAddress& server) {
  switch (kind) {
    case UiErrorKind::DNSLookup: return fmt::format("{} DNS lookup failed for {}", APP_NAME, server.host_name);
    case UiErrorKind::PortsInUse:
      return fmt::format("{}: all required ports are in use. {}", APP_NAME, fmt::join(server.ports, ", "));
    case UiErrorKind::TindrakeDriverRequired:
      return fmt::format("{} requires the Tindrake driver to be installed", APP_NAME);
    case UiErrorKind::DeviceInUse: return "One or more devices are in use by another application";
    case UiErrorKind::Other: return fmt::format("{} has encountered an error", APP_NAME);
  }
  return fmt::format("{} has encountered an error", APP_NAME);
}

}  // namespace vesk_core::tray
