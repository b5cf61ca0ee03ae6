/*
 * Adapts backend::VeskBackend to the SupervisedBackend interface, so that the supervisor can
 * build, run and replace a backend through a BackendStarter without knowing its type.
 */
#include "server/command_handler/sensor_backend.h"

#include <utility>

#include "backend/scanning.h"
#include "util/try.h"

namespace vesk_core::server::command_handler {

namespace {

class SensorBackend final : public SupervisedBackend {
 public:
  explicit SensorBackend(backend::VeskBackend backend) : backend_(std::move(backend)) {}

  wire::Result<void> set_scanning(bool on) override { return backend::set_scanning(backend_, on); }
  wire::Result<void> run(const UiEventProxy& ui_events) override { return backend::run_backend(backend_, ui_events); }

 private:
  backend::VeskBackend backend_;
};

}  // namespace

BackendStarter sensor_backend_starter(backend::BackendContextFactory factory, backend::BackendEnvironment env) {
  // The factory and environment are kept in the closure because the supervisor calls the starter
  // again for each respawned BACKEND. The channel ends are moved into the backend, so each call
  // needs a new set.
  return [factory = std::move(factory), env = std::move(env)](BackendEnds ends) -> wire::Result<BackendPtr> {
    VESK_TRY_BIND(auto backend,
                  backend::start_backend(std::move(ends.server_events), std::move(ends.sensor_disconnects),
                                      std::move(ends.backend_commands), std::move(ends.backend_responses), factory,
                                      env));
    return BackendPtr(std::make_unique<SensorBackend>(std::move(backend)));
  };
}

}  // namespace vesk_core::server::command_handler
