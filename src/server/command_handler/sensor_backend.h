// The service's sensor backend (vesk::VeskBackend) behind the command handler's
// SupervisedBackend.
#pragma once

#include "server/command_handler/supervised_backend.h"

namespace vesk_core::server::command_handler {

// Builds the backend with start_backend from the stored settings.
BackendStarter sensor_backend_starter();

}  // namespace vesk_core::server::command_handler
