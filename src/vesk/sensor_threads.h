// The sensor threads of one backend loop: the scope that starts and joins them, the
// thread body around a sensor's handler, and the start of one admitted sensor.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "server/events.h"
#include "util/channel.h"
#include "util/debug_text.h"
#include "util/expected.h"
#include "vesk/backend.h"
#include "vesk/error.h"
#include "vesk/messages.h"
#include "vesk/sensor_handler.h"

namespace vesk_core::vesk {

// A sensor thread that could not be started; the backend loop cannot go on.
struct ThreadStartFailed {
  VeskError error;
};

// Every thread started here is joined by join_all or, at the latest, by the destructor.
// Threads that have finished are joined as new ones start, so a long-running backend
// does not collect them.
class SensorThreadScope {
 public:
  SensorThreadScope() = default;
  SensorThreadScope(const SensorThreadScope&) = delete;
  SensorThreadScope& operator=(const SensorThreadScope&) = delete;
  ~SensorThreadScope() { join_all(); }

  // Starts `body` (a callable without arguments; it must not throw) on a new thread.
  template <class F>
  util::Expected<void, ThreadStartFailed> spawn(F body) {
    reap_finished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.reserve(threads_.size() + 1);  // no allocation once the thread runs
    std::thread thread;
    try {
      thread = std::thread([body = std::move(body), done]() mutable {
        body();
        done->store(true, std::memory_order_release);
      });
    } catch (const std::system_error& e) {
      return util::unexpected(ThreadStartFailed{VeskError::BackendFailed(e.what())});
    }
    threads_.push_back({std::move(thread), std::move(done)});
    return {};
  }

  // Waits for every thread started here.
  void join_all();
  // Threads started and not yet joined.
  std::size_t size() const { return threads_.size(); }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished();

  std::vector<Entry> threads_;
};

// The body of every sensor thread: runs the handler once, whatever it throws, then
// reports the sensor's end on sensor_disconnects.
void run_device_thread(util::Receiver<SensorMessage> sensor_commands, util::Sender<SensorResponse> sensor_responses,
                       util::Sender<server::ServerEvent> server_events, util::Sender<std::string> sensor_disconnects,
                       std::string instance_id, SensorHandlerBody handler);

// The outer error: the thread could not be started. The inner result: the
// registration's (see wait_for_sensor_ids).
using SensorThreadStart = util::Expected<Result<void>, ThreadStartFailed>;

// Starts the admitted sensor's thread in `scope` and registers it.
SensorThreadStart start_sensor_thread(VeskBackend& backend, SensorThreadScope& scope, SensorId sensor,
                                      SensorHandlerBody handler);

}  // namespace vesk_core::vesk
