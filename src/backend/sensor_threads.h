// The sensor threads of one backend loop: the scope that starts and joins them, the
// thread body around a sensor's handler, and the start of one admitted sensor.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "backend/backend.h"
#include "backend/messages.h"
#include "backend/sensor_handler.h"
#include "util/channel.h"
#include "util/debug_text.h"
#include "util/expected.h"
#include "util/thread_scope.h"
#include "wire/error.h"
#include "wire/events.h"

namespace vesk_core::backend {

// A sensor thread that could not be started; the backend loop cannot go on.
struct ThreadStartFailed {
  wire::VeskError error;
};

// The sensor threads of one backend loop (a util::ThreadScope): every thread started
// here is joined by join_all or, at the latest, by the destructor.
class SensorThreadScope {
 public:
  // Starts `body` (a callable without arguments) on a new thread, known by `name` (its
  // sensor's instance id).
  template <class F>
  util::Expected<void, ThreadStartFailed> spawn(std::string name, F body) {
    try {
      forget_ended();
      auto handle = scope_.spawn(std::move(body));
      running_.push_back({std::move(name), std::move(handle)});
    } catch (const std::system_error& e) {
      return util::unexpected(ThreadStartFailed{wire::VeskError::BackendFailed(e.what())});
    }
    return {};
  }

  // The names of the threads that have not ended, in the order they started.
  std::vector<std::string> running();

  // Waits for every thread started here.
  void join_all() { scope_.join(); }
  // Threads started and not yet joined.
  std::size_t size() const { return scope_.size(); }

 private:
  struct Named {
    std::string name;
    util::ThreadScope::Handle handle;
  };
  void forget_ended();
  util::ThreadScope scope_;
  std::vector<Named> running_;
};

// The body of every sensor thread: runs the handler once, whatever it throws, then
// reports the sensor's end on sensor_disconnects.
void run_device_thread(util::Receiver<SensorMessage> sensor_commands, util::Sender<SensorResponse> sensor_responses,
                       util::Sender<wire::ServerEvent> server_events, util::Sender<std::string> sensor_disconnects,
                       std::string instance_id, SensorHandlerBody handler);

// The outer error: the thread could not be started. The inner result: the
// registration's (see register_sensor).
using SensorThreadStart = util::Expected<wire::Result<void>, ThreadStartFailed>;

// Starts the admitted sensor's thread in `scope` and registers it; a sensor whose
// instance id is active already is not started (a Warn line).
SensorThreadStart start_sensor_thread(VeskBackend& backend, SensorThreadScope& scope, SensorId sensor,
                                      SensorHandlerBody handler, StartedBy started_by = StartedBy::ConnectionPass);

}  // namespace vesk_core::backend
