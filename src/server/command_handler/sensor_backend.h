// The service's sensor backend (backend::VeskBackend) behind the command handler's
// SupervisedBackend.
#pragma once

#include "backend/backend.h"
#include "server/command_handler/supervised_backend.h"

namespace vesk_core::server::command_handler {

// Builds the backend with start_backend from the stored settings; each backend gets its
// own transport contexts from the factory.
BackendStarter sensor_backend_starter(backend::BackendContextFactory factory, backend::BackendEnvironment env = {});

}  // namespace vesk_core::server::command_handler
