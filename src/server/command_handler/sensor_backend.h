// The service's sensor backend (vesk::VeskBackend) behind the command handler's
// SupervisedBackend.
#pragma once

#include "server/command_handler/supervised_backend.h"
#include "vesk/backend.h"

namespace vesk_core::server::command_handler {

// Builds the backend with start_backend from the stored settings; each backend gets its
// own transport contexts from the factory.
BackendStarter sensor_backend_starter(vesk::BackendContextFactory factory, vesk::BackendEnvironment env = {});

}  // namespace vesk_core::server::command_handler
