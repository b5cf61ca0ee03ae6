#include "server/command_handler/sensor_backend.h"

namespace vesk_core::server::command_handler {

// TEMPORARY until the backend is on main.
BackendStarter sensor_backend_starter() {
  return [](BackendEnds) -> vesk::Result<BackendPtr> { return vesk::fail(vesk::VeskError::BackendFailed("none")); };
}

}  // namespace vesk_core::server::command_handler
