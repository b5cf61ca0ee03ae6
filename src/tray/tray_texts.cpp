/*
 * Composes the sentence for each kind of problem, used both as tooltip and as log line; the result
 * owns its text, though ServerAddress holds only views.
 */
#include "tray/tray_texts.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/app_info.h"

namespace vesk_core::tray {

std::string tray_error_text(UiErrorKind kind, const ServerAddress& server) {
  switch (kind) {
    case UiErrorKind::DNSLookup: return fmt::format("{} DNS lookup failed for {}", kAppName, server.host_name);
    case UiErrorKind::PortsInUse:
      // Ports 8080 and 8443 would end the text with "8080, 8443".
      return fmt::format("{}: all required ports are in use. {}", kAppName, fmt::join(server.ports, ", "));
    case UiErrorKind::TindrakeDriverRequired:
      return fmt::format("{} requires the Tindrake driver to be installed", kAppName);
    case UiErrorKind::DeviceInUse: return "One or more devices are in use by another application";
    case UiErrorKind::Other: return fmt::format("{} has encountered an error", kAppName);
  }
  // Reached only by a value outside the kinds listed above.
  return fmt::format("{} has encountered an error", kAppName);
}

}  // namespace vesk_core::tray
