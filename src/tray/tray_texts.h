// What the tray's tooltip says.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/ui_event.h"

namespace vesk_core::tray {

// Where the client server listens, named in two of the problem texts.
struct ServerAddress {
  std::string_view host_name;
  std::span<const std::uint16_t> ports;
};

// The tooltip of a problem.
std::string tray_error_text(UiErrorKind kind, const ServerAddress& server);

}  // namespace vesk_core::tray
